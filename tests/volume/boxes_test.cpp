#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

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

// Float corners of a box (as the bridge receives them): the corners of
// box_from_bounds rounded to float.
std::array<float, 24> float_corners(const double* bounds, const double* rotation) {
  const ConvexBox b = kubox_volume::box_from_bounds(bounds, rotation);
  std::array<float, 24> corners{};
  for (int k = 0; k < 24; ++k) corners[k] = static_cast<float>(b.corner[k / 3][k % 3]);
  return corners;
}

TEST(VolumeBoxes, CornerSetsBecomeTheirConvexHull) {
  // Corners of a box given as floats: the same planes as the double box.
  const double bounds[6] = {-1, 0, 2, 3, 0.5, 4};
  const ConvexBox from_bounds = kubox_volume::box_from_bounds(bounds, kIdentity);
  const ConvexBox hull = kubox_volume::box_from_corners(float_corners(bounds, kIdentity).data());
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

// Rotated boxes strictly inside the unit cube, each with a rotation entry
// within about 1e-4 of zero: after rounding to float the 4 corners of a
// face are nearly, not exactly, coplanar.  The hull of the corners must
// keep the box's volume (it differs from the box only by the rounding).
TEST(VolumeBoxes, HullOfNearlyCoplanarFloatCornersKeepsTheBoxVolume) {
  const double cases[][15] = {
      {0.1573229730875016, -0.35405130590204464, 0.4316967714680707, 0.2883633256119791,
       -0.008936839895269666, 0.8317221240327985, 0.8799742731921977, -0.14095435268128645,
       0.45362666255420103, 0.43930997605006794, -0.12178145572214305, -0.8900427079556827,
       0.18069870907882046, 0.9824974033056757, -0.045241894686811834},
      {-0.9387127233700171, -0.23701902662946928, -0.48265836335206425, -0.6063245365262845,
       -0.17991466442680704, -0.19097388122903883, -0.23583309224255689, -0.4804584037797727,
       -0.8447144339010116, -0.3723085887909238, -0.7582405905921918, 0.5352172656883509,
       -0.8976464043908517, 0.44071638160589965, -6.056714080782122e-05},
      {-0.6720015946229082, 0.5281262910963471, -0.0901966658796918, -0.3831255108683974,
       0.6029165805580698, 0.23574599451606518, -0.6471365718270268, 0.3070894277779103,
       -0.6977896106642741, 0.4288213569554215, 0.903389300961763, -0.00012135373186539233,
       0.6303384021483022, -0.29930562015246703, -0.7163027603759968},
      {-0.033500526776262, -0.5779000405659165, -0.7621113254257218, 0.284395001389825,
       -0.2654249010383174, -0.6514295526407982, 0.9290549680149522, 0.042758594691364726,
       -0.3674623368275388, 0.00010259138294397771, -0.9933276849934214, -0.11532605820289808,
       -0.3699416925432225, 0.10710654884566904, -0.9228604072732918},
  };
  auto cube = volume_fixtures::build(volume_fixtures::box_mesh({0, 0, 0}, {1, 1, 1}));
  ASSERT_TRUE(cube);
  for (const auto& c : cases) {
    const double* bounds = c;
    const double* rotation = c + 6;
    const double volume = ((bounds[3] - bounds[0]) * (bounds[4] - bounds[1])) * (bounds[5] - bounds[2]);
    const auto corners = float_corners(bounds, rotation);
    const ConvexBox hull = kubox_volume::box_from_corners(corners.data());
    ASSERT_FALSE(hull.empty) << bounds[0];
    const ConvexBox boxes[1] = {hull};
    const double residual = kubox_volume::residual_volume(*cube, boxes);
    EXPECT_NEAR(residual, 1.0 - volume, 1e-6 * volume) << bounds[0];
    EXPECT_NEAR(kubox_volume::intersection_volume(*cube, hull), volume, 1e-6 * volume) << bounds[0];
  }
}

// The rotation by angle t about coordinate axis a (row-major, local = R·world).
std::array<double, 9> axis_rotation(int a, double t) {
  std::array<double, 9> r{1, 0, 0, 0, 1, 0, 0, 0, 1};
  const int u = (a + 1) % 3, v = (a + 2) % 3;
  r[3 * u + u] = std::cos(t);
  r[3 * u + v] = -std::sin(t);
  r[3 * v + u] = std::sin(t);
  r[3 * v + v] = std::cos(t);
  return r;
}

std::array<double, 9> product(const std::array<double, 9>& p, const std::array<double, 9>& q) {
  std::array<double, 9> r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) r[3 * i + j] += p[3 * i + k] * q[3 * k + j];
    }
  }
  return r;
}

// Sets of 20 boxes turned about one axis and tilted by up to 3e-4 about
// another, so that most faces are nearly coplanar after rounding: the
// residual of their float corner hulls matches that of the double boxes
// up to the corners' rounding.
TEST(VolumeBoxes, NearlyAxisAlignedCornerSetsMatchTheirDoubleBoxes) {
  auto cube = volume_fixtures::build(volume_fixtures::box_mesh({0, 0, 0}, {1, 1, 1}));
  ASSERT_TRUE(cube);
  std::mt19937_64 rng(2718);
  std::uniform_real_distribution<double> angle(0.0, 6.283185307179586), tilt(-3e-4, 3e-4),
      centre(0.0, 1.0), side(0.05, 0.5);
  std::uniform_int_distribution<int> axis(0, 2), other(1, 2);
  for (int set = 0; set < 25; ++set) {
    std::vector<ConvexBox> boxes, hulls;
    for (int k = 0; k < 20; ++k) {
      const int a = axis(rng);
      const auto first = axis_rotation(a, angle(rng));
      const auto r = product(axis_rotation((a + other(rng)) % 3, tilt(rng)), first);
      const double world[3] = {centre(rng), centre(rng), centre(rng)};
      double bounds[6];
      for (int i = 0; i < 3; ++i) {
        const double local = (r[3 * i] * world[0] + r[3 * i + 1] * world[1]) + r[3 * i + 2] * world[2];
        const double half = side(rng) / 2;
        bounds[i] = local - half;
        bounds[i + 3] = local + half;
      }
      boxes.push_back(kubox_volume::box_from_bounds(bounds, r.data()));
      hulls.push_back(kubox_volume::box_from_corners(float_corners(bounds, r.data()).data()));
    }
    EXPECT_NEAR(kubox_volume::residual_volume(*cube, hulls),
                kubox_volume::residual_volume(*cube, boxes), 1e-6)
        << "set " << set;
  }
}

// Degenerate, far-flung corners (one point at y = 1e15, two repeated): the
// exact hull has 10 faces and volume 12954999831469740653 / 96.  Its part
// inside the unit cube is 0.494202898550724..., exactly
// 1497434743648750341543367349346539 / 3029999921166094052771023741255680.
TEST(VolumeBoxes, DegenerateFarFlungCornersGiveTheirExactHull) {
  const float corners[24] = {1, 28.75f, 28.75f, 23.75f, 29, 28, 26.25f, 27.5f, 25.5f, 0, 1e15f, 1,
                             0, 1,      0,      1,      0,  0,  0,      0,     0,     0, 0,     0};
  ConvexBox hull;
  ASSERT_NO_THROW(hull = kubox_volume::box_from_corners(corners));
  ASSERT_FALSE(hull.empty);
  EXPECT_EQ(hull.plane_count, 10);
  // Every corner inside or on every plane, each plane through 3 corners.
  for (int k = 0; k < hull.plane_count; ++k) {
    int on = 0;
    for (int c = 0; c < 8; ++c) {
      const double s = hull.normal[k][0] * corners[3 * c] + hull.normal[k][1] * corners[3 * c + 1] +
                       hull.normal[k][2] * corners[3 * c + 2] - hull.offset[k];
      EXPECT_LE(s, 1e-15 * 1e15) << k << " " << c;
      on += std::fabs(s) <= 1e-15 * 1e15;
    }
    EXPECT_GE(on, 3) << k;
  }
  auto cube = volume_fixtures::build(volume_fixtures::box_mesh({0, 0, 0}, {1, 1, 1}));
  ASSERT_TRUE(cube);
  const double inside = 1497434743648750341543367349346539.0 / 3029999921166094052771023741255680.0;
  EXPECT_NEAR(kubox_volume::intersection_volume(*cube, hull), inside, 1e-14);
  const ConvexBox boxes[1] = {hull};
  EXPECT_NEAR(kubox_volume::residual_volume(*cube, boxes), 1.0 - inside, 1e-14);
}

// Hulls with one corner far out along a thin spike: every plane passes
// through its corners to within rounding at the far corner's magnitude (a
// normal rounded term by term tilts by about length / width roundings and
// misses the far corner by a million units), and the spike's volume is
// measured to within the kernel's snap distance over its surface (its cone
// sums do not cancel to thousands of times its volume).  The exact
// hull volumes were computed in rational arithmetic.
TEST(VolumeBoxes, FarReachingSpikesKeepTheirPlanesAndVolume) {
  struct Spike {
    float corners[24];
    double far;     // magnitude of the far corner
    double volume;  // of the exact hull
  };
  const Spike spikes[] = {
      {{29.5f, 14.25f, 2, 21.75f, 17.25f, 16.25f, 20, 20.75f, 5.5f, -3.54541076e+11f, 5.40021129e+11f,
        -5.21569927e+11f, 11.75f, 1, 10, 19, 20.25f, 21.5f, 9, 18.25f, 12.75f, 19.25f, 17.75f, 16},
       8.6e11, 74567815478273.5},
      {{1.75f, 3.5f, 0, 0.25f, 28.25f, 19.25f, 26.25f, 14.75f, 23.75f, 13.25f, 29, 8, 21.5f, 20.25f, 20.75f,
        -1.15415663e+11f, -1.72072075e+11f, -6.62268232e+10f, 16, 2.75f, 29.25f, 2.25f, 10.75f, 27.75f},
       2.2e11, 34646750013992.527},
  };
  for (const Spike& spike : spikes) {
    const ConvexBox hull = kubox_volume::box_from_corners(spike.corners);
    ASSERT_FALSE(hull.empty);
    for (int k = 0; k < hull.plane_count; ++k) {
      for (int c = 0; c < 8; ++c) {
        const double s = hull.normal[k][0] * spike.corners[3 * c] + hull.normal[k][1] * spike.corners[3 * c + 1] +
                         hull.normal[k][2] * spike.corners[3 * c + 2] - hull.offset[k];
        EXPECT_LE(s, 1e-15 * spike.far) << spike.far << " plane " << k << " corner " << c;
      }
    }
    // Inside the smallest cube [-2^k, 2^k]³ around it, whose snap distance
    // (1e-12 of its diagonal) is a sizeable part of the spike's width: the
    // spike's lateral area (perimeter below 120, tapering to the far
    // corner) times that distance bounds the difference.
    const double side = std::exp2(std::ceil(std::log2(spike.far)));
    auto cube = volume_fixtures::build(volume_fixtures::box_mesh({-side, -side, -side}, {side, side, side}));
    ASSERT_TRUE(cube);
    const double slack = 1e-12 * std::sqrt(3.0) * 2.0 * side * (120.0 * spike.far / 2.0);
    EXPECT_NEAR(kubox_volume::intersection_volume(*cube, hull), spike.volume, slack) << spike.far;
  }
}

}  // namespace
