/*
 * Checks the tetrahedral clipping state, built from the cube split into six tetrahedra with
 * surface volume 1, which reports ten named metrics for a box set given either as bounds with
 * rotations or as corner-point lists, plus a covered-only query. The cases trace metric values for
 * simple layouts, the switch in the TOV formula, the handling of inverted, flat and degenerate
 * pieces, and the exact error text for bad construction and query arguments. Each test builds its
 * own state and only calls const queries on it.
 */
#include "quarn/module/kernels/tet_clipping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include "tests/module/kernels/convex_fixtures.h"

namespace kubox_quarn {
namespace {

using kubox_quarn_test::cube_vertices;
using kubox_quarn_test::cube_voxels;
using kubox_quarn_test::identity_rotation;
using Rows = std::vector<std::vector<double>>;

// Returns the runtime_error message, or an empty string when call returns normally.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The six-tetrahedron cube with surface volume 1, the shape every metric below is measured
// against.
TetClippingStateQuarn unit_cube_state() {
    return TetClippingStateQuarn(cube_vertices(), cube_voxels(), 1.0);
}

TEST(TetClipping, MetricsOfTypicalBoxSets) {
    struct Case {
        const char* name;
        Rows bounds;
        double covered, tov, viou, mov, bvs, union_volume;
    };
    // The far box has volume 1 * 2 * 1 = 2 and covers nothing; the box [0, 0.5] x [0, 1] x [0, 2]
    // covers 0.5 with 0.5 outside, so vIoU is 0.5 / 1.5; two identical boxes add their volumes in
    // BVS but not in the union.
    const Case cases[] = {
        {"box equal to the cube", {{0, 0, 0, 1, 1, 1}}, 1.0, 0.0, 1.0, 0.0, 1.0, 1.0},
        {"box far away", {{5, 5, 5, 6, 7, 6}}, 0.0, 2.0, 0.0, 0.0, 2.0, 2.0},
        {"half of the shape", {{0, 0, 0, 0.5, 1, 1}}, 0.5, 0.0, 0.5, 0.0, 0.5, 0.5},
        {"twice the covered part", {{0, 0, 0, 0.5, 1, 2}}, 0.5, 0.5, 1.0 / 3.0, 1.0, 1.0, 1.0},
        {"two identical boxes", {{0, 0, 0, 0.5, 1, 1}, {0, 0, 0, 0.5, 1, 1}}, 0.5, 0.0, 0.5,
         0.0, 1.0, 0.5},
    };
    const TetClippingStateQuarn state = unit_cube_state();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rows rotations(c.bounds.size(), identity_rotation());
        // The last argument is max_boxes.
        const ClippingMetrics m = state.metrics_for_boxes(c.bounds, rotations, 10);
        // The map always holds ten keys.
        EXPECT_EQ(m.size(), 10u);
        EXPECT_NEAR(m.at("Covered"), c.covered, 1e-12);
        EXPECT_NEAR(m.at("TOV"), c.tov, 1e-12);
        EXPECT_NEAR(m.at("vIoU"), c.viou, 1e-12);
        EXPECT_NEAR(m.at("MOV"), c.mov, 1e-12);
        EXPECT_NEAR(m.at("BVS"), c.bvs, 1e-12);
        EXPECT_NEAR(m.at("box_union_volume"), c.union_volume, 1e-12);
        EXPECT_EQ(m.at("num_box"), static_cast<double>(c.bounds.size()));
        EXPECT_NEAR(m.at("tet_volume_sum"), 1.0, 1e-12);
        // surface_volume is echoed exactly.
        EXPECT_EQ(m.at("surface_volume"), 1.0);
        EXPECT_NEAR(state.covered_for_boxes(c.bounds, rotations, 10), c.covered, 1e-12);
    }
}

TEST(TetClipping, TovSwitchesFormulaAtNinetyNinePercent) {
    const TetClippingStateQuarn state = unit_cube_state();
    // Covered 0.985: the outside part only; covered 0.995: union minus shape.
    const ClippingMetrics below =
        state.metrics_for_boxes({{0.015, 0, 0, 1.5, 1, 1}}, {identity_rotation()}, 1);
    EXPECT_NEAR(below.at("TOV"), 0.5, 1e-12);
    const ClippingMetrics above =
        state.metrics_for_boxes({{0.005, 0, 0, 1, 1, 1}}, {identity_rotation()}, 1);
    EXPECT_NEAR(above.at("TOV"), -0.005, 1e-12);
}

TEST(TetClipping, InvertedBoxIsCountedButAddsNothing) {
    const TetClippingStateQuarn state = unit_cube_state();
    // The second box has its minimum above its maximum: it counts in num_box but adds no volume.
    const Rows bounds{{0, 0, 0, 0.5, 1, 1}, {1, 1, 1, 0, 0, 0}};
    const Rows rotations(2, identity_rotation());
    const ClippingMetrics m = state.metrics_for_boxes(bounds, rotations, 2);
    EXPECT_EQ(m.at("num_box"), 2.0);
    EXPECT_NEAR(m.at("Covered"), 0.5, 1e-12);
    EXPECT_NEAR(m.at("box_union_volume"), 0.5, 1e-12);
    EXPECT_NEAR(state.covered_for_boxes(bounds, rotations, 2), 0.5, 1e-12);
}

TEST(TetClipping, PointBoxesUseGivenVolumesOnlyForBvsAndMov) {
    const TetClippingStateQuarn state = unit_cube_state();
    // The corners of [0, 0.5]^3, volume 0.125.
    const std::vector<Rows> boxes{cube_vertices(0.0, 0.5)};
    const ClippingMetrics own = state.metrics(boxes, 1, std::nullopt);
    EXPECT_NEAR(own.at("BVS"), 0.125, 1e-12);
    EXPECT_NEAR(own.at("Covered"), 0.125, 1e-12);
    // A given volume of 0.25 replaces the box volume in BVS and MOV only; the union still comes
    // from the geometry.
    const ClippingMetrics given = state.metrics(boxes, 1, std::vector<double>{0.25});
    EXPECT_NEAR(given.at("BVS"), 0.25, 1e-12);
    EXPECT_NEAR(given.at("MOV"), 1.0, 1e-12);
    EXPECT_NEAR(given.at("box_union_volume"), 0.125, 1e-12);
}

// A flat box given by four coplanar points covers nothing; it used to act
// as the whole half-space below its plane.
TEST(TetClipping, FlatPointBoxCoversNothing) {
    const TetClippingStateQuarn state = unit_cube_state();
    // A square at z = 0.5 wider than the cube.
    const Rows flat{{-1, -1, 0.5}, {2, -1, 0.5}, {-1, 2, 0.5}, {2, 2, 0.5}};
    const ClippingMetrics m = state.metrics({flat}, 1, std::nullopt);
    // Exact zero, not merely close to it.
    EXPECT_EQ(m.at("Covered"), 0.0);
    EXPECT_EQ(m.at("box_union_volume"), 0.0);
    EXPECT_EQ(m.at("BVS"), 0.0);
}

// A shape with a flat tetrahedron: it adds nothing, and no tetrahedron
// contributes more than its own volume.
TEST(TetClipping, FlatTetrahedronContributesNothing) {
    Rows vertices = cube_vertices();
    // Vertex 8 lies in the bottom face z = 0.
    vertices.push_back({0.5, 0.5, 0.0});
    auto voxels = cube_voxels();
    voxels.push_back({0, 4, 2, 8});  // four points in the plane z = 0
    const TetClippingStateQuarn state(vertices, voxels, 1.0);
    const ClippingMetrics m =
        state.metrics_for_boxes({{-1, -1, -1, 2, 2, 2}}, {identity_rotation()}, 1);
    // Covered and tet_volume_sum stay 1, so the degenerate tetrahedron adds zero.
    EXPECT_NEAR(m.at("Covered"), 1.0, 1e-12);
    EXPECT_NEAR(m.at("tet_volume_sum"), 1.0, 1e-12);
}

TEST(TetClipping, RefusesBadInputWithItsMessage) {
    const TetClippingStateQuarn state = unit_cube_state();
    const Rows one_box{{0, 0, 0, 1, 1, 1}};
    const Rows one_rot{identity_rotation()};
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {[] { TetClippingStateQuarn(cube_vertices(), cube_voxels(), 0.0); },
         "surface_volume must be positive"},
        {[] { TetClippingStateQuarn(cube_vertices(), {{0, 1, 2}}, 1.0); },
         "voxels must be tetrahedron index rows"},
        {[] { TetClippingStateQuarn(cube_vertices(), {{0, 1, 2, 8}}, 1.0); },
         "voxel index is out of range"},
        {[] { TetClippingStateQuarn({{0, 0}}, {}, 1.0); }, "vertices rows must have width 3"},
        {[] { TetClippingStateQuarn({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}},
                                    {{0, 1, 2, 3}}, 1.0); },
         "convex polyhedron has no hull planes"},
        {[&] { state.metrics_for_boxes({}, {}, 5); }, "bounds must not be empty"},
        {[&] { state.metrics({}, 5, std::nullopt); }, "box_vertices must not be empty"},
        {[&] { state.metrics_for_boxes(one_box, one_rot, 0); }, "box count exceeds max_boxes"},
        {[&] { state.covered_for_boxes(one_box, {}, 1); },
         "rotations length must match bounds length"},
        {[&] { state.metrics_for_boxes({{0, 0, 0, 1, 1}}, one_rot, 1); },
         "bbox bounds must have six values"},
        {[&] { state.covered_for_boxes({{0, 0, 0, 1, 1}}, one_rot, 1); },
         "bounds must have six values"},
        {[&] { state.metrics({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, 1, std::nullopt); },
         "convex polyhedron needs at least 4 points"},
        {[&] { state.metrics({cube_vertices()}, 1, std::vector<double>{1.0, 2.0}); },
         "box_volumes length does not match box count"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.call), c.message);
    // With no boxes and max_boxes 0 the covered query returns 0 instead of throwing, unlike
    // metrics_for_boxes.
    EXPECT_EQ(state.covered_for_boxes({}, {}, 0), 0.0);
}

}  // namespace
}  // namespace kubox_quarn
