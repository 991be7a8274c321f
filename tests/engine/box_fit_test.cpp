/*
 * Tests the engine's box-fitting helpers, including PCA rotation rows from point sets and box fits
 * with and without tilting. It also covers the fallbacks on degenerate point sets and the volume
 * and centroid totals of a fixture mesh.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quarn/engine/internal.h"
#include "tests/engine/engine_fixtures.h"

namespace {

using kubox_native::BoxFit;
using kubox_native::Point3;

// Corner bit 2 picks the x offset, bit 1 the y offset and bit 0 the z offset from the base corner
// (cx, cy, cz).
std::vector<Point3> cuboid_corners(double sx, double sy, double sz, double cx = 0,
                                   double cy = 0, double cz = 0) {
    std::vector<Point3> points;
    for (int c = 0; c < 8; ++c) {
        points.push_back({cx + ((c & 4) ? sx : 0.0), cy + ((c & 2) ? sy : 0.0),
                          cz + ((c & 1) ? sz : 0.0)});
    }
    return points;
}

TEST(PcaRotation, AxisAlignedCuboidsOrderRowsByExtent) {
    // Longest along z, then y, then x: rows z, y, x, a reflection whose
    // flipped zeros stay negative.
    const kubox_native::RotationRows rows =
        kubox_native::pca_rotation_rows(cuboid_corners(1, 2, 3));
    const std::vector<double> flat = kubox_native::flatten_rotation_rows(rows);
    EXPECT_EQ(flat, (std::vector<double>{0, 0, 1, 0, 1, 0, 1, 0, 0}));
    EXPECT_TRUE(std::signbit(flat[7]) && std::signbit(flat[8]));  // row 2 = (1, -0, -0)
    EXPECT_TRUE(std::signbit(flat[5]));                            // row 1 = (0, 1, -0)

    // A cube centred at the origin keeps the identity.
    EXPECT_EQ(kubox_native::flatten_rotation_rows(
                  kubox_native::pca_rotation_rows(cuboid_corners(2, 2, 2, -1, -1, -1))),
              (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST(PcaRotation, TiltedSlabFindsItsAxes) {
    // A 4 x 1 x 0.5 slab turned by 30 degrees about z.
    const double c = std::cos(M_PI / 6);
    const double s = std::sin(M_PI / 6);
    std::vector<Point3> points;
    for (const Point3& p : cuboid_corners(4, 1, 0.5, -2, -0.5, -0.25)) {
        points.push_back({c * p.x - s * p.y, s * p.x + c * p.y, p.z});
    }
    // The fitted box recovers the slab's 4 * 1 * 0.5 = 2 volume. Its first rotation row is the
    // long axis, turned 30 degrees: (cos 30°, sin 30°).
    const BoxFit fit = kubox_native::box_fit_from_points(points, true);
    ASSERT_TRUE(fit.valid);
    EXPECT_NEAR(fit.volume, 2.0, 1e-9);
    EXPECT_NEAR(fit.rotation[0], c, 1e-9);
    EXPECT_NEAR(fit.rotation[1], s, 1e-9);
    const BoxFit axis = kubox_native::box_fit_from_points(points, false);
    // An axis-aligned box around the turned slab must enclose its corners' wider x and y spread,
    // so it is clearly larger. Such a box also reports the identity rotation.
    EXPECT_GT(axis.volume, fit.volume + 0.5);
    EXPECT_EQ(axis.rotation, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST(BoxFit, DegenerateInputsFallBack) {
    struct Case {
        const char* name;
        std::vector<Point3> points;
        bool tilted;
        bool valid;
        double volume;
    };
    // With three points the fit stays axis-aligned even when tilt is requested, and their bounds
    // span 1 on each axis, so the volume is 1. A line or a plane is reported invalid with volume
    // 0.
    const Case cases[] = {
        {"no points", {}, true, false, 0.0},
        {"three points never tilt", {{0, 0, 0}, {1, 0, 0.5}, {0.2, 1, 1}}, true, true, 1.0},
        {"a line has no area", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, true, false, 0.0},
        {"a plane gives no volume",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}},
         true,
         false,
         0.0},
        {"cube of side 6", cuboid_corners(6, 6, 6), true, true, 216.0},
    };
    for (const Case& c : cases) {
        const BoxFit fit = kubox_native::box_fit_from_points(c.points, c.tilted);
        EXPECT_EQ(fit.valid, c.valid) << c.name;
        EXPECT_EQ(fit.volume, c.volume) << c.name;
        // Bounds are filled for any non-empty input, even when the fit is invalid.
        EXPECT_EQ(fit.bounds.empty(), c.points.empty()) << c.name;
    }
}

TEST(MeshTotals, VolumeSumAndCentroids) {
    // A single cube of side 6 is split into six tetrahedra, so its volume is 6^3 = 216.
    const kubox_native::GmshMesh cube = engine_test::cube_bar_mesh(1, 6.0);
    EXPECT_DOUBLE_EQ(kubox_native::tetra_volume_sum(cube), 216.0);
    const std::vector<double> centroids = kubox_native::tetra_centroids(cube);
    ASSERT_EQ(centroids.size(), 18u);
    double mean_x = 0.0;
    // The six tetrahedra have equal volume and together fill the cube, so the mean of their
    // centroid x values is the cube centre, 3.
    for (std::size_t t = 0; t < 6; ++t) mean_x += centroids[3 * t] / 6.0;
    EXPECT_DOUBLE_EQ(mean_x, 3.0);

    EXPECT_EQ(kubox_native::tetra_volume_sum(kubox_native::GmshMesh{}), 1.0);
    EXPECT_TRUE(kubox_native::tetra_centroids(kubox_native::GmshMesh{}).empty());
    kubox_native::GmshMesh broken = cube;
    // Vertex index 99 does not exist in the cube mesh, and both totals throw on it.
    broken.voxels[5] = 99;
    EXPECT_THROW(kubox_native::tetra_volume_sum(broken), std::runtime_error);
    EXPECT_THROW(kubox_native::tetra_centroids(broken), std::runtime_error);
}

}  // namespace
