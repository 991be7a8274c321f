/*
 * Exercises the convex-polyhedron kernel: hull planes and volumes from point sets, convex infos
 * built from points or from oriented boxes, intersection volume of several pieces, and union
 * volume by inclusion-exclusion over overlap components. Pieces come from the shared cube fixture
 * or from axis_box, which sends an identity rotation through the oriented-box constructor, so most
 * tests also rely on that path. Error paths are checked by comparing the exact runtime_error text
 * returned by error_of. The inclusion tests fix behaviour that must hold exactly: a limit on one
 * large overlapping group, pruning by bounding boxes, and a summation order equal to a plain
 * bit-pattern walk.
 */
#include "quarn/module/kernels/convex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "tests/module/kernels/convex_fixtures.h"

namespace kubox_quarn {
namespace {

// Reads only the first three entries of each row, so every row must have at least three.
std::vector<Vec3> as_points(const std::vector<std::vector<double>>& rows) {
    std::vector<Vec3> points;
    for (const auto& r : rows) points.push_back({r[0], r[1], r[2]});
    return points;
}

// Bounds are the minimum corner followed by the maximum corner.
ConvexInfoQuarn axis_box(double x0, double y0, double z0, double x1, double y1, double z1) {
    return convex_info_from_oriented_box_quarn({x0, y0, z0, x1, y1, z1},
                                               kubox_quarn_test::identity_rotation());
}

// Returns the message of a runtime_error thrown by call, or an empty string when call returns
// normally; any other exception type escapes and fails the test.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ConvexHull, UnitCubeHasSixPlanesAndUnitVolume) {
    const auto points = as_points(kubox_quarn_test::cube_vertices());
    // The eight corners give one plane per face, so coplanar hull facets must be counted once.
    EXPECT_EQ(convex_hull_planes_quarn(points).size(), 6u);
    EXPECT_NEAR(convex_hull_volume_quarn(points), 1.0, 1e-12);
    const ConvexInfoQuarn info = convex_info_from_points_quarn(points);
    EXPECT_FALSE(info.empty);
    // The volume rebuilt from the plane set alone must equal the hull volume of the points.
    EXPECT_NEAR(convex_volume_from_planes_quarn(info.planes), 1.0, 1e-12);
}

TEST(ConvexHull, RegularTetrahedronHasFourPlanes) {
    // Alternate corners of the cube [-1, 1]^3: 8 minus four corner tetrahedra of 4/3 each gives 8
    // - 16/3 = 8/3.
    const std::vector<Vec3> tet{{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
    EXPECT_EQ(convex_hull_planes_quarn(tet).size(), 4u);
    EXPECT_NEAR(convex_hull_volume_quarn(tet), 8.0 / 3.0, 1e-12);
}

TEST(ConvexInfo, RefusesTooFewPointsAndLines) {
    const std::vector<Vec3> three{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<Vec3> line{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    // Three points fail the count check before any hull is built; four collinear points pass it
    // but span no plane.
    EXPECT_EQ(error_of([&] { convex_info_from_points_quarn(three); }),
              "convex polyhedron needs at least 4 points");
    EXPECT_EQ(error_of([&] { convex_info_from_points_quarn(line); }),
              "convex polyhedron has no hull planes");
}

// Four coplanar points give only their supporting plane: such a piece must
// enclose nothing instead of acting as the half-space below that plane.
TEST(ConvexInfo, FlatPointSetIsAnEmptyPiece) {
    // All four points lie in z = 0.5.
    const std::vector<Vec3> flat{{0, 0, 0.5}, {1, 0, 0.5}, {0, 1, 0.5}, {1, 1, 0.5}};
    const ConvexInfoQuarn info = convex_info_from_points_quarn(flat);
    EXPECT_TRUE(info.empty);
    // Fewer than four planes cannot bound a solid, which the empty flag records.
    EXPECT_LT(info.planes.size(), 4u);
    EXPECT_EQ(convex_hull_volume_quarn(flat), 0.0);
    const ConvexInfoQuarn box = axis_box(-1, -1, -1, 2, 2, 2);
    // The box contains the flat piece's plane, yet the intersection must be exactly zero.
    EXPECT_EQ(intersection_volume_infos_quarn({&info, &box}), 0.0);
    const std::vector<ConvexInfoQuarn> pieces{info, box};
    // The union is the box alone, 3^3 = 27; the empty piece adds nothing.
    EXPECT_NEAR(union_volume_indices_quarn(pieces, {0, 1}, nullptr, nullptr), 27.0, 1e-9);
}

TEST(DedupePoints, CleansTinyCoordinatesAndKeepsDistinctOnes) {
    struct Case {
        Vec3 a, b;
        std::size_t kept;
    };
    // The first pair differs by 1e-9, ten times the tolerance, and still merges; the second
    // differs by 5e-11 and merges; the third differs by 2e-10 and both points stay.
    const Case cases[] = {
        {{1e-9, 0, 0}, {0, 0, 0}, 1},
        {{1.0, 0, 0}, {1.0 + 5e-11, 0, 0}, 1},
        {{1.0, 0, 0}, {1.0 + 2e-10, 0, 0}, 2},
    };
    for (const Case& c : cases) {
        std::vector<Vec3> points{c.a, c.b};
        dedupe_points_quarn(points, 1e-10);
        EXPECT_EQ(points.size(), c.kept);
        // Exact comparison: the surviving first point must keep its input coordinates, including
        // the 1e-9.
        EXPECT_EQ(points.front(), c.a);  // the first keeps its own coordinates
    }
}

TEST(Intersection, OverlappingAndTouchingCubes) {
    const ConvexInfoQuarn a = axis_box(0, 0, 0, 1, 1, 1);
    const ConvexInfoQuarn b = axis_box(0.5, 0, 0, 1.5, 1, 1);
    const ConvexInfoQuarn touching = axis_box(1, 0, 0, 2, 1, 1);
    // The overlap is x in [0.5, 1] of a unit cross-section, volume 0.5.
    EXPECT_NEAR(intersection_volume_infos_quarn({&a, &b}), 0.5, 1e-12);
    // Boxes that share only the face x = 1 still count as overlapping bounding boxes, while their
    // intersection volume is zero.
    EXPECT_TRUE(aabb_overlap_quarn(a, touching));
    EXPECT_NEAR(intersection_volume_infos_quarn({&a, &touching}), 0.0, 1e-12);
    // An empty list gives zero instead of throwing.
    EXPECT_EQ(intersection_volume_infos_quarn({}), 0.0);
    const std::vector<ConvexInfoQuarn> pieces{a, b};
    // Union 1 + 1 - 0.5 = 1.5.
    EXPECT_NEAR(union_volume_indices_inclusion_quarn(pieces, {0, 1}, nullptr, nullptr), 1.5,
                1e-12);
}

TEST(OrientedBox, RefusesBadInputAndKeepsVolumeUnderRotation) {
    // cos 45 degrees.
    const double h = std::sqrt(0.5);
    // Row-major rotation by 45 degrees about z.
    const std::vector<double> rot45{h, h, 0, -h, h, 0, 0, 0, 1};
    EXPECT_EQ(error_of([] { convex_info_from_oriented_box_quarn({0, 0, 0, 1, 1}, {}); }),
              "bounds must have six values");
    EXPECT_EQ(error_of([] {
                  // Six values where nine are needed.
                  convex_info_from_oriented_box_quarn({0, 0, 0, 1, 1, 1}, {1, 0, 0, 0, 1, 0});
              }),
              "rotation must be a flattened 3x3 row-major matrix");
    EXPECT_EQ(error_of([] {
                  // The second row is all zeros.
                  convex_info_from_oriented_box_quarn({0, 0, 0, 1, 1, 1},
                                                      {1, 0, 0, 0, 0, 0, 0, 0, 1});
              }),
              "rotation axis has near-zero length");
    const ConvexInfoQuarn box = convex_info_from_oriented_box_quarn({0, 0, 0, 1, 1, 1}, rot45);
    // The unit square turned 45 degrees spans its diagonal sqrt(2) = 2h on x, so the bounding box
    // must follow the rotated corners.
    EXPECT_NEAR(box.aabb_max[0] - box.aabb_min[0], 2.0 * h, 1e-12);
    // Rotation must not change the volume of 1.
    EXPECT_NEAR(convex_volume_from_planes_quarn(box.planes), 1.0, 1e-12);
}

TEST(Inclusion, TooManyOverlappingPiecesFailButDisjointPairsSucceed) {
    std::vector<ConvexInfoQuarn> overlapping;
    // 64 identical boxes form a single overlap component.
    for (int i = 0; i < 64; ++i) overlapping.push_back(axis_box(0, 0, 0, 1, 1, 1));
    std::vector<std::size_t> all(64);
    std::iota(all.begin(), all.end(), std::size_t{0});
    // One 64-piece component exceeds what inclusion-exclusion accepts, and the error passes
    // through union_volume_indices_quarn.
    EXPECT_EQ(error_of([&] { union_volume_indices_quarn(overlapping, all, nullptr, nullptr); }),
              "too many boxes for inclusion-exclusion");

    std::vector<ConvexInfoQuarn> pairs;
    // Pairs sit 3 apart and overlap by half within a pair, so the 64 pieces split into 32
    // two-piece components of union 1.5 each.
    for (int p = 0; p < 32; ++p) {
        const double x = 3.0 * p;
        pairs.push_back(axis_box(x, 0, 0, x + 1, 1, 1));
        pairs.push_back(axis_box(x + 0.5, 0, 0, x + 1.5, 1, 1));
    }
    EXPECT_NEAR(union_volume_indices_quarn(pairs, all, nullptr, nullptr), 32 * 1.5, 1e-9);
}

// A chain of boxes each overlapping only its neighbours is one component:
// walking all 2^40 subsets would never finish, skipping subsets whose
// bounding boxes already miss each other does.
TEST(Inclusion, LongChainFinishesWithTheExactUnion) {
    std::vector<ConvexInfoQuarn> chain;
    // Box i spans [i, i + 1.5]: neighbours overlap by 0.5 while box i and box i + 2 stay 0.5
    // apart, and the union covers [0, 40.5].
    for (int i = 0; i < 40; ++i) chain.push_back(axis_box(i, 0, 0, i + 1.5, 1, 1));
    std::vector<std::size_t> all(40);
    std::iota(all.begin(), all.end(), std::size_t{0});
    EXPECT_EQ(overlap_components_quarn(chain, all).size(), 1u);
    EXPECT_NEAR(union_volume_indices_quarn(chain, all, nullptr, nullptr), 40.5, 1e-9);
}

// The pruned walk visits the contributing subsets in the order of a plain
// walk over every bit pattern, so the sums agree to the last bit.
TEST(Inclusion, PrunedWalkMatchesEveryBitPatternExactly) {
    const double h = std::sqrt(0.5);
    // Box 2 meets no other piece, box 3 is rotated, and box 4 only grazes box 0 near its far
    // corner.
    std::vector<ConvexInfoQuarn> pieces{
        axis_box(0, 0, 0, 1, 1, 1),
        axis_box(0.3, 0.2, 0.1, 1.4, 0.9, 1.2),
        axis_box(5, 5, 5, 6, 6, 6),
        convex_info_from_oriented_box_quarn({0.2, -0.5, 0.0, 1.1, 0.4, 0.7},
                                            {h, h, 0, -h, h, 0, 0, 0, 1}),
        axis_box(0.9, 0.9, 0.9, 2, 2, 2),
        axis_box(-0.4, 0.5, 0.25, 0.6, 1.3, 0.75),
    };
    // A tetrahedron used as an optional base that joins every intersection list when given.
    const ConvexInfoQuarn base = convex_info_from_points_quarn(
        {{0, 0, 0}, {1.2, 0, 0}, {0, 1.1, 0}, {0.1, 0.2, 1.3}});
    // Only piece 1 is cached, and 0.123 differs from its true volume, so using the cache visibly
    // changes the sum.
    SingleVolumeCache cache{{1, 0.123}};
    std::vector<std::size_t> indices{0, 1, 2, 3, 4, 5};
    // Four runs: with and without base, with and without cache.
    for (const ConvexInfoQuarn* base_info : {static_cast<const ConvexInfoQuarn*>(nullptr),
                                             static_cast<const ConvexInfoQuarn*>(&base)}) {
        for (const SingleVolumeCache* c : {static_cast<const SingleVolumeCache*>(nullptr),
                                             static_cast<const SingleVolumeCache*>(&cache)}) {
            double expected = 0.0;
            // Every nonempty subset of the six indices in increasing bit order; bit p selects
            // indices[p].
            for (std::uint64_t m = 1; m < (std::uint64_t{1} << indices.size()); ++m) {
                std::vector<const ConvexInfoQuarn*> list;
                if (base_info) list.push_back(base_info);
                std::size_t size = 0;
                std::size_t only = 0;
                for (std::size_t p = 0; p < indices.size(); ++p) {
                    if (m & (std::uint64_t{1} << p)) {
                        list.push_back(&pieces[indices[p]]);
                        only = indices[p];
                        ++size;
                    }
                }
                double v = 0.0;
                // A one-piece subset uses the cached value when present, even with a base in the
                // list; every other subset is intersected.
                if (size == 1 && c && c->count(only)) {
                    v = c->at(only);
                } else {
                    v = intersection_volume_infos_quarn(list);
                }
                // Odd-size subsets add and even-size subsets subtract.
                expected = size % 2 ? expected + v : expected - v;
            }
            // A negative total from rounding is clamped to zero.
            expected = expected > 0.0 ? expected : 0.0;
            // EXPECT_EQ, not EXPECT_NEAR: the pruned walk must add the same nonzero terms in the
            // same order, and skipped subsets contribute exactly zero here.
            EXPECT_EQ(union_volume_indices_inclusion_quarn(pieces, indices, base_info, c),
                      expected);
        }
    }
}

TEST(OverlapComponents, GroupsByBoundingBoxContactInFirstPositionOrder) {
    // Pieces 0, 2 and 3 chain along x through overlaps; piece 1 is far away.
    const std::vector<ConvexInfoQuarn> pieces{axis_box(0, 0, 0, 1, 1, 1), axis_box(5, 0, 0, 6, 1, 1),
                                              axis_box(0.5, 0, 0, 2, 1, 1),
                                              axis_box(1.5, 0, 0, 3, 1, 1)};
    const auto components = overlap_components_quarn(pieces, {0, 1, 2, 3});
    ASSERT_EQ(components.size(), 2u);
    // Components come in the order of their first member, and members keep input order.
    EXPECT_EQ(components[0], (std::vector<std::size_t>{0, 2, 3}));
    EXPECT_EQ(components[1], (std::vector<std::size_t>{1}));
}

}  // namespace
}  // namespace kubox_quarn
