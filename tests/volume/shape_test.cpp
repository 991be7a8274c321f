#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <algorithm>
#include <limits>
#include <vector>

#include "quarn/volume/kernel.h"
#include "tests/volume/fixtures.h"

namespace {

using kubox_volume::ConvexBox;
using volume_fixtures::build;
using volume_fixtures::Mesh;

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

ConvexBox bbox(double x0, double y0, double z0, double x1, double y1, double z1,
               const double* rotation = kIdentity) {
  const double b[6] = {x0, y0, z0, x1, y1, z1};
  return kubox_volume::box_from_bounds(b, rotation);
}

// Equal up to the rounding of a sum over many pieces.
void expect_rounding(double got, double want, const char* what = "") {
  EXPECT_NEAR(got, want, 1e-14 * std::max(1.0, std::fabs(want))) << what;
}

double residual(const kubox_volume::Shape& s, std::vector<ConvexBox> boxes) {
  return kubox_volume::residual_volume(s, boxes);
}

TEST(VolumeShape, UnitCubeAgainstSimpleBoxesIsExact) {
  auto cube = build(volume_fixtures::box_mesh({0, 0, 0}, {1, 1, 1}));
  ASSERT_TRUE(cube);
  EXPECT_EQ(kubox_volume::shape_volume(*cube), 1.0);
  EXPECT_EQ(residual(*cube, {}), 1.0);
  EXPECT_EQ(residual(*cube, {bbox(0, 0, 0, 1, 1, 1)}), 0.0);
  EXPECT_EQ(residual(*cube, {bbox(-1, -1, -1, 2, 2, 2)}), 0.0);
  EXPECT_EQ(residual(*cube, {bbox(0, 0, 0, 0.5, 1, 1)}), 0.5);
  EXPECT_EQ(residual(*cube, {bbox(0, 0, 0.5, 1, 1, 3)}), 0.5);
  EXPECT_EQ(residual(*cube, {bbox(0, 0, 0, 0.5, 1, 1), bbox(0.5, 0, 0, 1, 1, 1)}), 0.0);
  EXPECT_EQ(residual(*cube, {bbox(2, 2, 2, 3, 3, 3)}), 1.0);
  EXPECT_EQ(kubox_volume::intersection_volume(*cube, bbox(0, 0, 0, 0.5, 1, 1)), 0.5);
}

TEST(VolumeShape, MirroredAndRotatedFramesCoverLikeTheirTwins) {
  auto cube = build(volume_fixtures::box_mesh({0, 0, 0}, {1, 1, 1}));
  ASSERT_TRUE(cube);
  const ConvexBox axis = bbox(0, 0, 0, 0.5, 1, 1);
  // Rows (x, y, -z): the same region with local z in [-1, 0].
  const double mirror[9] = {1, 0, 0, 0, 1, 0, 0, 0, -1};
  const ConvexBox mirrored = bbox(0, 0, -1, 0.5, 1, 0, mirror);
  // A quarter turn about z: local = R·world with rows (y, -x, z).
  const double quarter[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
  const ConvexBox turned = bbox(0, -0.5, 0, 1, 0, 1, quarter);
  const double expected = residual(*cube, {axis});
  EXPECT_EQ(expected, 0.5);
  EXPECT_EQ(residual(*cube, {mirrored}), expected);
  EXPECT_EQ(residual(*cube, {turned}), expected);
  // Corner sets built from either frame describe the same box.
  float corners[24];
  for (int c = 0; c < 8; ++c) {
    for (int j = 0; j < 3; ++j) corners[3 * c + j] = static_cast<float>(mirrored.corner[c][j]);
  }
  EXPECT_EQ(residual(*cube, {kubox_volume::box_from_corners(corners)}), expected);
}

TEST(VolumeShape, CubeMinusItsRotationIsTheAnalyticValue) {
  auto cube = build(volume_fixtures::box_mesh({-1, -1, -1}, {1, 1, 1}));
  ASSERT_TRUE(cube);
  const double c = std::sqrt(0.5);
  const double rot45[9] = {c, c, 0, -c, c, 0, 0, 0, 1};
  // The two squares overlap in a regular octagon of area 8(√2 − 1).
  const double expected = 2.0 * (4.0 - 8.0 * (std::sqrt(2.0) - 1.0));
  const double got = residual(*cube, {bbox(-1, -1, -1, 1, 1, 1, rot45)});
  EXPECT_NEAR(got, expected, 1e-14 * 8);
  EXPECT_NEAR(kubox_volume::intersection_volume(*cube, bbox(-1, -1, -1, 1, 1, 1, rot45)),
              8.0 - expected, 1e-14 * 8);
}

TEST(VolumeShape, TetrahedronCutByABoxFollowsTheFormula) {
  auto tet = build(volume_fixtures::unit_tetrahedron());
  ASSERT_TRUE(tet);
  expect_rounding(kubox_volume::shape_volume(*tet), 1.0 / 6.0);
  // vol(T ∩ {x <= a}) = (1 − (1 − a)³) / 6.
  for (double a : {0.0, 0.25, 0.5, 0.7, 0.9, 1.0}) {
    const double expected = (1.0 - (1.0 - a) * (1.0 - a) * (1.0 - a)) / 6.0;
    expect_rounding(kubox_volume::intersection_volume(*tet, bbox(-1, -1, -1, a, 2, 2)), expected);
    expect_rounding(residual(*tet, {bbox(-1, -1, -1, a, 2, 2)}), 1.0 / 6.0 - expected);
  }
  // The corner cube [0, a]³ lies inside T while 3a <= 1.
  expect_rounding(kubox_volume::intersection_volume(*tet, bbox(0, 0, 0, 0.25, 0.25, 0.25)),
                  0.25 * 0.25 * 0.25);
}

TEST(VolumeShape, NonConvexSolidsAndCavities) {
  // The reference points of some grid cells lie outside the material here
  // (the U's gap, the shell's cavity), so negative pieces must cancel.
  const struct {
    const char* name;
    Mesh mesh;
    double volume;
  } cases[] = {
      {"L", volume_fixtures::voxel_mesh({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {0, 2, 0}}), 5},
      {"U", volume_fixtures::voxel_mesh({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {0, 2, 0},
                                         {2, 1, 0}, {2, 2, 0}}, 0.5), 7 * 0.125},
      {"shell", volume_fixtures::combine(volume_fixtures::box_mesh({0, 0, 0}, {3, 3, 3}),
                                         volume_fixtures::inverted(
                                             volume_fixtures::box_mesh({1, 1, 1}, {2, 2, 2}))),
       26},
  };
  for (const auto& c : cases) {
    auto s = build(c.mesh);
    ASSERT_TRUE(s) << c.name;
    expect_rounding(kubox_volume::shape_volume(*s), c.volume, c.name);
  }
  auto shell = build(cases[2].mesh);
  // A box through the cavity removes only material around it.
  expect_rounding(residual(*shell, {bbox(1, 1, -1, 2, 2, 4)}), 24.0);
  expect_rounding(kubox_volume::intersection_volume(*shell, bbox(0.5, 0.5, 0.5, 2.5, 2.5, 2.5)), 7.0);
  auto u = build(cases[1].mesh);
  // Filling the U's gap covers nothing.
  expect_rounding(residual(*u, {bbox(0.5, 0.5, 0, 1, 1.5, 0.5)}), 7 * 0.125);
  expect_rounding(residual(*u, {bbox(0, 0.5, -1, 1.5, 1.5, 1)}), 3 * 0.125);
}

TEST(VolumeShape, RefusesBrokenMeshes) {
  const Mesh cube = volume_fixtures::box_mesh({0, 0, 0}, {1, 1, 1});
  Mesh out_of_range = cube;
  out_of_range.faces[4] = 8;
  Mesh nan_vertex = cube;
  nan_vertex.vertices[5] = std::numeric_limits<float>::quiet_NaN();
  Mesh flipped = cube;
  std::swap(flipped.faces[0], flipped.faces[1]);
  Mesh open = cube;
  open.faces.resize(open.faces.size() - 3);
  const struct {
    const char* name;
    const Mesh& mesh;
  } cases[] = {{"index out of range", out_of_range},
               {"NaN vertex", nan_vertex},
               {"one flipped face", flipped},
               {"open surface", open}};
  for (const auto& c : cases) EXPECT_FALSE(build(c.mesh)) << c.name;
}

TEST(VolumeShape, AcceptedMeshEdgeCases) {
  // No triangles: the empty solid.
  Mesh empty;
  empty.add(0, 0, 0);
  auto none = build(empty);
  ASSERT_TRUE(none);
  EXPECT_EQ(kubox_volume::shape_volume(*none), 0.0);
  EXPECT_EQ(residual(*none, {bbox(0, 0, 0, 1, 1, 1)}), 0.0);
  // Triangles repeating an index are ignored; unreferenced vertices are
  // not read.
  Mesh cube = volume_fixtures::box_mesh({0, 0, 0}, {1, 1, 1});
  cube.tri(0, 0, 5);
  cube.add(std::numeric_limits<double>::quiet_NaN(), 0, 0);
  auto with_extras = build(cube);
  ASSERT_TRUE(with_extras);
  EXPECT_EQ(kubox_volume::shape_volume(*with_extras), 1.0);
  // Inside out: the enclosed region.
  auto inverted = build(volume_fixtures::inverted(volume_fixtures::box_mesh({0, 0, 0}, {2, 1, 1})));
  ASSERT_TRUE(inverted);
  EXPECT_EQ(kubox_volume::shape_volume(*inverted), 2.0);
  EXPECT_EQ(residual(*inverted, {bbox(0, 0, 0, 1, 1, 1)}), 1.0);
}

TEST(VolumeShape, OverlappingSurfacesCountWithMultiplicity) {
  // Two cubes in one mesh that overlap in [1, 2] × [0, 1] × [0, 1].
  auto twice = build(volume_fixtures::combine(volume_fixtures::box_mesh({0, 0, 0}, {2, 1, 1}),
                                              volume_fixtures::box_mesh({1, 0, 0}, {3, 1, 1})));
  ASSERT_TRUE(twice);
  expect_rounding(kubox_volume::shape_volume(*twice), 4.0);
  expect_rounding(kubox_volume::intersection_volume(*twice, bbox(1, 0, 0, 2, 1, 1)), 2.0);
}

// Closed boxes far taller than wide: every column's vertical line runs
// along the tall side faces, and must still be found.
TEST(VolumeShape, TallBoxesBuildAndMeasure) {
  const double heights[] = {3e5, 1e6, 1e7};
  for (double h : heights) {
    for (int axis = 0; axis < 3; ++axis) {
      std::array<double, 3> hi{1, 1, 1};
      hi[axis] = h;
      auto shape = build(volume_fixtures::box_mesh({0, 0, 0}, hi));
      ASSERT_TRUE(shape) << h << " axis " << axis;
      EXPECT_EQ(kubox_volume::shape_volume(*shape), h) << h << " axis " << axis;
      // A box covering the middle half of every side: volume h / 8.
      double lo_b[3] = {0.25, 0.25, 0.25}, hi_b[3] = {0.75, 0.75, 0.75};
      lo_b[axis] = 0.25 * h;
      hi_b[axis] = 0.75 * h;
      const ConvexBox boxes[1] = {kubox_volume::axis_box(lo_b, hi_b)};
      expect_rounding(kubox_volume::residual_volume(*shape, boxes), 0.875 * h);
    }
  }
}

// Boxes so long that a snap distance relative to their diagonal would
// swallow their cross-section: the volume is that of the float corners.
TEST(VolumeShape, ExtremelyLongBoxesKeepTheirCrossSection) {
  const struct {
    std::array<double, 3> lo, hi;
  } cases[] = {{{-1, -1, -1}, {30, 1e15, 30}}, {{0, 0, 0}, {1, 1, 1e30}}, {{0, 0, 0}, {1e20, 2, 3}}};
  for (const auto& c : cases) {
    auto shape = build(volume_fixtures::box_mesh(c.lo, c.hi));
    ASSERT_TRUE(shape);
    double volume = 1.0;
    for (int a = 0; a < 3; ++a) {
      volume *= static_cast<double>(static_cast<float>(c.hi[a])) - static_cast<float>(c.lo[a]);
    }
    EXPECT_NEAR(kubox_volume::shape_volume(*shape), volume, 1e-12 * volume) << c.hi[1];
  }
}

// A mesh whose first trial line in a column runs exactly along a vertical
// edge and inside vertical faces: an 8 x 8 x 8 block of voxels with a
// square tunnel along z at x, y in [1, 2].  Its grid has 4 columns a side,
// so column (0, 0) is centred at x = y = 1, on the tunnel's edge.
TEST(VolumeShape, LinesAlongEdgesAndInsideVerticalFacesAreHandledExactly) {
  std::vector<std::array<int, 3>> cells;
  for (int x = 0; x < 8; ++x) {
    for (int y = 0; y < 8; ++y) {
      for (int z = 0; z < 8; ++z) {
        if (x != 1 || y != 1) cells.push_back({x, y, z});
      }
    }
  }
  const double volume = static_cast<double>(cells.size());
  auto shape = build(volume_fixtures::voxel_mesh(cells));
  ASSERT_TRUE(shape);
  expect_rounding(kubox_volume::shape_volume(*shape), volume);
  // A box around the tunnel, its faces on grid lines: 8 voxels less 2.
  const ConvexBox boxes[1] = {bbox(1, 1, 1, 3, 3, 3)};
  expect_rounding(kubox_volume::residual_volume(*shape, boxes), volume - 6.0);
}

}  // namespace
