#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarn/volume/kernel.h"
#include "tests/volume/fixtures.h"

namespace {

using kubox_volume::ConvexBox;
using volume_fixtures::Mesh;

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

bool inside(const ConvexBox& b, double x, double y, double z) {
  for (int k = 0; k < b.plane_count; ++k) {
    if (b.normal[k][0] * x + b.normal[k][1] * y + b.normal[k][2] * z > b.offset[k] + 1e-12) {
      return false;
    }
  }
  return true;
}

TEST(VolumeBoxes, UnitBoxCornersFollowTheCornerOrder) {
  const double bounds[6] = {0, 0, 0, 1, 1, 1};
  const ConvexBox b = kubox_volume::box_from_bounds(bounds, kIdentity);
  ASSERT_FALSE(b.empty);
  EXPECT_EQ(b.plane_count, 6);
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(b.corner[c][0], (c >> 2) & 1) << c;
    EXPECT_EQ(b.corner[c][1], (c >> 1) & 1) << c;
    EXPECT_EQ(b.corner[c][2], c & 1) << c;
  }
  // Axis planes come out exact: unit normals and offsets 0 or 1.
  for (int k = 0; k < 6; ++k) {
    const double n = std::fabs(b.normal[k][0]) + std::fabs(b.normal[k][1]) + std::fabs(b.normal[k][2]);
    EXPECT_EQ(n, 1.0);
    EXPECT_TRUE(b.offset[k] == 0.0 || b.offset[k] == 1.0);
  }
}

TEST(VolumeBoxes, EmptyForInvalidOrNonFiniteInput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    double bounds[6];
  } cases[] = {
      {"zero extent", {0, 0, 0, 1, 0, 1}},  {"inverted", {0, 0, 0, 1, 1, -1}},
      {"nan bound", {0, nan, 0, 1, 1, 1}}, {"infinite bound", {0, 0, 0, inf, 1, 1}},
  };
  for (const auto& c : cases) {
    const ConvexBox b = kubox_volume::box_from_bounds(c.bounds, kIdentity);
    EXPECT_TRUE(b.empty) << c.name;
  }
  const double bounds[6] = {0, 0, 0, 1, 1, 1};
  const double singular[9] = {1, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_TRUE(kubox_volume::box_from_bounds(bounds, singular).empty);
  const double lo[3] = {0, 0, 0}, hi[3] = {1, 0, 1};
  EXPECT_TRUE(kubox_volume::axis_box(lo, hi).empty);
}

TEST(VolumeBoxes, MirroredFrameGivesOutwardPlanes) {
  // Rows (x, y, -z): determinant -1.
  const double mirror[9] = {1, 0, 0, 0, 1, 0, 0, 0, -1};
  const double bounds[6] = {0, 0, -2, 1, 1, -1};  // local z in [-2, -1] is world z in [1, 2]
  const ConvexBox b = kubox_volume::box_from_bounds(bounds, mirror);
  ASSERT_FALSE(b.empty);
  EXPECT_TRUE(inside(b, 0.5, 0.5, 1.5));
  EXPECT_FALSE(inside(b, 0.5, 0.5, 0.5));
  EXPECT_FALSE(inside(b, 0.5, 0.5, 2.5));
  EXPECT_EQ(b.aabb_min[2], 1.0);
  EXPECT_EQ(b.aabb_max[2], 2.0);
}

TEST(VolumeBoxes, CornerSetsBecomeTheirConvexHull) {
  // Corners of a box given as floats: the same planes as the double box.
  const double bounds[6] = {-1, 0, 2, 3, 0.5, 4};
  const ConvexBox from_bounds = kubox_volume::box_from_bounds(bounds, kIdentity);
  float corners[24];
  for (int c = 0; c < 8; ++c) {
    for (int j = 0; j < 3; ++j) corners[3 * c + j] = static_cast<float>(from_bounds.corner[c][j]);
  }
  const ConvexBox hull = kubox_volume::box_from_corners(corners);
  ASSERT_FALSE(hull.empty);
  EXPECT_EQ(hull.plane_count, 6);
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(hull.aabb_min[j], from_bounds.aabb_min[j]);
    EXPECT_EQ(hull.aabb_max[j], from_bounds.aabb_max[j]);
  }
  // The tetrahedron's corners plus four points inside it: the hull is the
  // tetrahedron, measured against a large cube shape.
  const float tet[24] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1,
                         0.1f, 0.1f, 0.1f, 0.2f, 0.1f, 0.1f, 0.1f, 0.2f, 0.1f, 0.1f, 0.1f, 0.2f};
  const ConvexBox t = kubox_volume::box_from_corners(tet);
  ASSERT_FALSE(t.empty);
  EXPECT_EQ(t.plane_count, 4);
  auto cube = volume_fixtures::build(volume_fixtures::box_mesh({-1, -1, -1}, {2, 2, 2}));
  ASSERT_TRUE(cube);
  EXPECT_NEAR(kubox_volume::intersection_volume(*cube, t), 1.0 / 6.0, 1e-15);
}

TEST(VolumeBoxes, DegenerateCornerSetsAreEmpty) {
  float flat[24];
  for (int c = 0; c < 8; ++c) {
    flat[3 * c] = static_cast<float>(c & 1);
    flat[3 * c + 1] = static_cast<float>((c >> 1) & 1);
    flat[3 * c + 2] = 0.0f;  // every corner in the plane z = 0
  }
  EXPECT_TRUE(kubox_volume::box_from_corners(flat).empty);
  float same[24] = {};
  EXPECT_TRUE(kubox_volume::box_from_corners(same).empty);
  float with_nan[24];
  for (int k = 0; k < 24; ++k) with_nan[k] = static_cast<float>(k % 3 == 0 ? 1 : 0) + k * 0.01f;
  with_nan[7] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(kubox_volume::box_from_corners(with_nan).empty);
}

}  // namespace
