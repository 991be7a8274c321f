// Mesh handles and the stateless volume functions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/bridge/bridge_fixtures.h"

namespace {

using namespace bridge_fixtures;

// Tests the bridge's volume functions and mesh handles. They measure cube volumes from three
// sizes, closed meshes through a handle or from raw arrays, the overlap of a mesh with an
// axis-aligned box, and the residual left after subtracting a union of corner sets. Most measures
// come as a mesh method, a properties method and a pair returning both, and the tests pin how
// these relate. Handles come from make_mesh_handle over fixture arrays from box_mesh, inside_out
// or torus_mesh. Refused meshes must give null handles and NaN, never a volume of zero.
const MeshArrays kCube2 = box_mesh({0, 0, 0}, {2, 2, 2});  // volume 8

// The cases require a product only when all three sizes are positive; (2, -3, -4) would multiply
// to 24 but must give 0, so two negative sizes never cancel.
TEST(CubeVolume, ProductOfPositiveSizesElseZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, y, z, expected;
  };
  // {0.5f, 4, 2, 4} traces 0.5 * 4 * 2 = 4. NaN appears only as an input, never as an expectation,
  // because EXPECT_EQ against NaN could never pass.
  const Case cases[] = {{1, 1, 1, 1},    {1, 2, 3, 6},     {0.5f, 4, 2, 4},
                        {0, 1, 1, 0},    {-1, 2, 3, 0},    {2, -3, -4, 0},
                        {nan, 1, 1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(kubox_manifold_cube_volume(c.x, c.y, c.z), c.expected)
        << c.x << " " << c.y << " " << c.z;
  }
}

TEST(MeshHandle, MeasuresClosedMeshesInEitherOrientation) {
  const MeshArrays box = box_mesh({0, 0, 0}, {2, 1, 3});
  // Both windings must give +6 (2 * 1 * 3), so reversing every triangle must not flip the sign to
  // -6.
  for (const MeshArrays& mesh : {box, inside_out(box)}) {
    MeshPtr handle = make_mesh_handle(mesh);
    ASSERT_NE(handle, nullptr);
    // Handle volumes are double; the raw-array function returns float, which is why
    // EXPECT_FLOAT_EQ is used for it.
    EXPECT_DOUBLE_EQ(kubox_manifold_handle_volume(handle.get()), 6.0);
    EXPECT_DOUBLE_EQ(kubox_manifold_handle_volume_properties(handle.get()), 6.0);
    EXPECT_FLOAT_EQ(kubox_manifold_mesh_volume(mesh.vertices.data(), mesh.n_vertices(),
                                               mesh.faces.data(), mesh.n_faces()),
                    6.0f);
  }
}

// A lone vertex with a null face pointer and zero faces is accepted and measures 0, unlike the
// defective meshes of the next test.
TEST(MeshHandle, MeshWithoutTrianglesHasVolumeZero) {
  const std::vector<float> vertices = {0, 0, 0};
  EXPECT_EQ(kubox_manifold_mesh_volume(vertices.data(), 1, nullptr, 0), 0.0f);
  MeshPtr handle(kubox_manifold_mesh_new(vertices.data(), 1, nullptr, 0));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(kubox_manifold_handle_volume(handle.get()), 0.0);
}

// A refused mesh must never be measured as an empty solid: that would score
// every box set as full coverage.
TEST(MeshHandle, RefusedMeshesFailInsteadOfMeasuringEmpty) {
  MeshArrays open = kCube2;
  open.faces.resize(open.faces.size() - 3);  // one triangle missing
  MeshArrays bad_index = kCube2;
  // Index 99 points past the box's vertices, so the face refers to no vertex.
  bad_index.faces[4] = 99;
  MeshArrays not_finite = kCube2;
  // One infinite coordinate is enough to refuse the whole mesh.
  not_finite.vertices[0] = std::numeric_limits<float>::infinity();
  const std::vector<double> bounds = {0, 0, 0, 1, 1, 1};
  const std::vector<double> rotations(kIdentity.begin(), kIdentity.end());
  // Each defect must fail at every entry point: no handle, NaN from both raw-array measures and no
  // state from make_state, so no path can fall back to measuring zero.
  for (const MeshArrays& mesh : {open, bad_index, not_finite}) {
    EXPECT_EQ(make_mesh_handle(mesh), nullptr);
    EXPECT_TRUE(std::isnan(kubox_manifold_mesh_volume(mesh.vertices.data(), mesh.n_vertices(),
                                                      mesh.faces.data(), mesh.n_faces())));
    EXPECT_TRUE(std::isnan(kubox_manifold_axis_box_intersection_volume(
        mesh.vertices.data(), mesh.n_vertices(), mesh.faces.data(), mesh.n_faces(), 0, 0, 0, 1,
        1, 1)));
    EXPECT_EQ(make_state(mesh, bounds, rotations, {.volume_sum = 8.0}), nullptr);
  }
}

// Deleting null must be harmless. Every measure reports failure on a null handle: NaN from the
// scalar functions and 0 from the pair function.
TEST(MeshHandle, NullHandlesGiveFailureValues) {
  kubox_manifold_delete(nullptr);
  const std::array<float, 24> corners = axis_corners({0, 0, 0, 1, 1, 1});
  double mesh_volume = -1, properties_volume = -1;
  EXPECT_TRUE(std::isnan(kubox_manifold_handle_volume(nullptr)));
  EXPECT_TRUE(std::isnan(kubox_manifold_handle_volume_properties(nullptr)));
  EXPECT_TRUE(std::isnan(kubox_manifold_residual_volume_for_boxes(nullptr, corners.data(), 1)));
  EXPECT_TRUE(std::isnan(
      kubox_manifold_residual_volume_for_boxes_properties(nullptr, corners.data(), 1)));
  EXPECT_EQ(kubox_manifold_residual_volume_for_boxes_pair(nullptr, corners.data(), 1,
                                                          &mesh_volume, &properties_volume),
            0);
}

// Each box (l, r) is clipped against kCube2 = [0,2]^3. For example, l (0.5,0,0) and r (1.5,2,0.5)
// overlap in 1 x 2 x 0.5 = 1.
TEST(AxisBoxIntersection, OverlapOfShapeAndBox) {
  struct Case {
    float l[3], r[3];
    float expected;
  };
  // Negative and zero extents must give 0 rather than a signed product, so an inverted box covers
  // nothing here, unlike an inverted corner set in the residual tests.
  const Case cases[] = {
      {{1, 1, 1}, {3, 3, 3}, 1.0f},         // one corner octant
      {{-1, -1, -1}, {3, 3, 3}, 8.0f},      // box holds the whole shape
      {{0.5f, 0, 0}, {1.5f, 2, 0.5f}, 1.0f},
      {{3, 3, 3}, {4, 4, 4}, 0.0f},         // disjoint
      {{1, 1, 1}, {0, 3, 3}, 0.0f},         // negative extent
      {{1, 1, 1}, {1, 3, 3}, 0.0f},         // zero extent
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(kubox_manifold_axis_box_intersection_volume(
                        kCube2.vertices.data(), kCube2.n_vertices(), kCube2.faces.data(),
                        kCube2.n_faces(), c.l[0], c.l[1], c.l[2], c.r[0], c.r[1], c.r[2]),
                    c.expected)
        << c.l[0] << " " << c.r[0];
  }
}

// Each residual is kCube2's volume 8 minus the part covered by the union of the boxes, each given
// as a corner set from axis_corners; all three methods must agree in every case.
TEST(ResidualForBoxes, ShapeMinusTheUnionOfCornerSets) {
  MeshPtr handle = make_mesh_handle(kCube2);
  ASSERT_NE(handle, nullptr);
  struct Case {
    const char* name;
    std::vector<std::array<double, 6>> boxes;
    double expected;
  };
  // The overlapping pair [0,1]^3 and [0.5,1.5]x[0,1]x[0,1] covers 1.5 together, not 2, so 8 - 1.5
  // = 6.5. The protruding box covers only the octant [1,2]^3 inside the shape, so 8 - 1 = 7.
  const Case cases[] = {
      {"no boxes", {}, 8.0},
      {"one octant", {{0, 0, 0, 1, 1, 1}}, 7.0},
      {"overlapping pair counted once", {{0, 0, 0, 1, 1, 1}, {0.5, 0, 0, 1.5, 1, 1}}, 6.5},
      // Corner sets carry no validity test: an inverted set is the same box...
      {"inverted corners", {{1, 1, 1, 0, 0, 0}}, 7.0},
      // ...and a flat one covers nothing.
      {"flat corners", {{0, 0, 0, 1, 1, 0}}, 8.0},
      {"box sticking out", {{1, 1, 1, 3, 3, 3}}, 7.0},
  };
  for (const Case& c : cases) {
    // Corner sets are concatenated in box order, 24 floats each, while n counts boxes and not
    // floats.
    std::vector<float> corners;
    for (const auto& box : c.boxes) {
      const auto set = axis_corners(box);
      corners.insert(corners.end(), set.begin(), set.end());
    }
    const std::size_t n = c.boxes.size();
    double mesh_volume = -1, properties_volume = -1;
    EXPECT_DOUBLE_EQ(kubox_manifold_residual_volume_for_boxes(handle.get(), corners.data(), n),
                     c.expected)
        << c.name;
    EXPECT_DOUBLE_EQ(
        kubox_manifold_residual_volume_for_boxes_properties(handle.get(), corners.data(), n),
        c.expected)
        << c.name;
    // The pair returns 1 on success and writes both residuals through the out-pointers; they start
    // at -1 so an untouched output fails the comparisons below.
    EXPECT_EQ(kubox_manifold_residual_volume_for_boxes_pair(handle.get(), corners.data(), n,
                                                            &mesh_volume, &properties_volume),
              1);
    EXPECT_DOUBLE_EQ(mesh_volume, c.expected) << c.name;
    EXPECT_DOUBLE_EQ(properties_volume, c.expected) << c.name;
  }
}

// Corner sets that are no box at all still give their hull's residual:
// far-flung, repeated points (the hull's part inside the unit cube is
// 0.4942028985507245 in exact arithmetic), never a failure value.
TEST(ResidualForBoxes, DegenerateFarFlungCornerSetGivesItsHullsResidual) {
  // The shape is the unit cube, so the residual is 1 minus the part of the set's hull that lies
  // inside it.
  MeshPtr handle = make_mesh_handle(box_mesh({0, 0, 0}, {1, 1, 1}));
  ASSERT_NE(handle, nullptr);
  // One 24-float corner set, passed with count 1; the residual must be finite and within 1e-14 of
  // the exact value.
  const float corners[24] = {1, 28.75f, 28.75f, 23.75f, 29, 28, 26.25f, 27.5f, 25.5f, 0, 1e15f, 1,
                             0, 1,      0,      1,      0,  0,  0,      0,     0,     0, 0,     0};
  const double expected = 1.0 - 0.4942028985507245;
  EXPECT_NEAR(kubox_manifold_residual_volume_for_boxes(handle.get(), corners, 1), expected, 1e-14);
  double mesh_volume = -1, properties_volume = -1;
  // The pair function must also succeed on this set and not return 0.
  EXPECT_EQ(kubox_manifold_residual_volume_for_boxes_pair(handle.get(), corners, 1, &mesh_volume,
                                                          &properties_volume),
            1);
  EXPECT_NEAR(mesh_volume, expected, 1e-14);
}

// A closed box far taller than wide is a valid solid like any other.
TEST(MeshHandle, TallBoxesAreAccepted) {
  // Both heights are integers below 2^24, so they are exact even in float, and the volume of a 1 x
  // 1 x height box must equal height exactly.
  for (double height : {1e6, 1e7}) {
    MeshPtr handle = make_mesh_handle(box_mesh({0, 0, 0}, {1, 1, height}));
    ASSERT_NE(handle, nullptr) << height;
    EXPECT_EQ(kubox_manifold_handle_volume(handle.get()), height);
  }
}

// The properties method is the mesh-method value rounded to single
// precision, and the pair reports both of the same residual.
TEST(ResidualForBoxes, PropertiesVolumeIsTheSinglePrecisionValue) {
  const MeshArrays torus = torus_mesh(1.0, 0.4, 24, 12);
  MeshPtr handle = make_mesh_handle(torus);
  ASSERT_NE(handle, nullptr);
  // The box cuts part of the torus, so the residual must lie strictly between 0 and the whole
  // torus volume, as the checks below require.
  const auto corners = axis_corners({0.1, 0.1, -0.3, 1.7, 0.9, 0.2});
  const double mesh_volume = kubox_manifold_residual_volume_for_boxes(handle.get(), corners.data(), 1);
  const double properties_volume =
      kubox_manifold_residual_volume_for_boxes_properties(handle.get(), corners.data(), 1);
  double pair_mesh = 0, pair_properties = 0;
  ASSERT_EQ(kubox_manifold_residual_volume_for_boxes_pair(handle.get(), corners.data(), 1,
                                                          &pair_mesh, &pair_properties),
            1);
  const double whole = kubox_manifold_handle_volume(handle.get());
  EXPECT_GT(mesh_volume, 0.0);
  EXPECT_LT(mesh_volume, whole);
  // Exact equality: the properties value is the mesh value rounded to float and widened back. The
  // same relation is required of the whole-shape volumes.
  EXPECT_EQ(properties_volume, static_cast<double>(static_cast<float>(mesh_volume)));
  EXPECT_EQ(pair_mesh, mesh_volume);
  EXPECT_EQ(pair_properties, properties_volume);
  EXPECT_EQ(kubox_manifold_handle_volume_properties(handle.get()),
            static_cast<double>(static_cast<float>(whole)));
}

}  // namespace
