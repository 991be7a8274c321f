// Exact orientation predicates and the plane cut that relies on them.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "quarn/volume/internal.h"
#include "quarn/volume/predicates.h"

namespace {

using kubox_volume::detail::orient2d;
using kubox_volume::detail::orient3d;
using kubox_volume::detail::sign_of;
using kubox_volume::detail::Vec3;

TEST(VolumePredicates, SignsFollowTheOrientation) {
  EXPECT_GT(orient2d(0, 0, 1, 0, 0, 1), 0.0);  // counter-clockwise
  EXPECT_LT(orient2d(0, 0, 0, 1, 1, 0), 0.0);
  EXPECT_EQ(orient2d(0, 0, 1, 1, 3, 3), 0.0);
  EXPECT_EQ(orient2d(0, 0, 1, 1, 2, 2), 0.0);
  const Vec3 o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0};
  EXPECT_EQ(orient3d(o, x, y, Vec3{0, 0, 1}), 1.0);  // on the side of (x - o) × (y - o)
  EXPECT_EQ(orient3d(o, x, y, Vec3{0, 0, -2}), -2.0);
  EXPECT_EQ(orient3d(o, x, y, Vec3{5, 7, 0}), 0.0);
}

// Points a rounding error off a line or plane: the double formula gets
// many of these wrong, the predicates must give the sign of the exact
// determinant.  Exact references: the determinants of the dyadic inputs in
// 128-bit integers (every coordinate here is k · 2^-43 with |k| < 2^46).
__int128 scaled(double v) { return static_cast<__int128>(std::ldexp(v, 43)); }

int exact_orient2d(double ax, double ay, double bx, double by, double cx, double cy) {
  const __int128 d = (scaled(bx) - scaled(ax)) * (scaled(cy) - scaled(ay)) -
                     (scaled(by) - scaled(ay)) * (scaled(cx) - scaled(ax));
  return (d > 0) - (d < 0);
}

TEST(VolumePredicates, NearlyCollinearPointsGetTheExactSign) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> step(-4, 4);
  for (int trial = 0; trial < 2000; ++trial) {
    // c = a + t·(b − a) moved by a few units in the last place.
    const double ax = 0.5 + 0x1p-40 * step(rng), ay = 0.25;
    const double bx = 3.0, by = 2.75 + 0x1p-40 * step(rng);
    const double t = 0.375;
    const double cx = ax + t * (bx - ax) + 0x1p-40 * step(rng);
    const double cy = ay + t * (by - ay) + 0x1p-40 * step(rng);
    const int want = exact_orient2d(ax, ay, bx, by, cx, cy);
    EXPECT_EQ(sign_of(orient2d(ax, ay, bx, by, cx, cy)), want) << trial;
    // The same three points in another order.
    EXPECT_EQ(sign_of(orient2d(bx, by, cx, cy, ax, ay)), want) << trial;
    EXPECT_EQ(sign_of(orient2d(bx, by, ax, ay, cx, cy)), -want) << trial;
  }
}

TEST(VolumePredicates, NearlyCoplanarPointsGetTheExactSign) {
  // Three float points and a fourth made exactly coplanar with them (the
  // parallelogram's last corner), then moved up by one float step.
  const Vec3 a{0.1f, 0.2f, 0.3f}, b{0.7f, 0.25f, 0.35f}, c{0.15f, 0.9f, 0.31f};
  EXPECT_EQ(orient3d(a, b, c, a), 0.0);
  EXPECT_EQ(orient3d(a, b, c, Vec3{b.x + (c.x - a.x), b.y + (c.y - a.y), b.z + (c.z - a.z)}), 0.0);
  const double up = std::nextafter(static_cast<float>(b.z + (c.z - a.z)), 1.0f);
  const Vec3 d{b.x + (c.x - a.x), b.y + (c.y - a.y), up};
  const int s = sign_of(orient3d(a, b, c, d));
  EXPECT_NE(s, 0);
  // The normal (b − a) × (c − a) points up here: raising d puts it above.
  EXPECT_EQ(s, 1);
  // Permutations change the sign as a determinant does.
  EXPECT_EQ(sign_of(orient3d(b, a, c, d)), -s);
  EXPECT_EQ(sign_of(orient3d(a, b, d, c)), -s);
  EXPECT_EQ(sign_of(orient3d(b, c, a, d)), s);
}

TEST(VolumePredicates, FarApartMagnitudesStayExact) {
  // Differences that do not fit a double (1e15 against 1e-20); the plane
  // of a, b, c is z = 0 with its normal pointing up.
  const Vec3 a{1e-20, 0, 0}, b{1e15, 0, 0}, c{1e-20, 1e-20, 0};
  EXPECT_EQ(sign_of(orient3d(a, b, c, Vec3{3e-21, 1e-20, 1e-30})), 1);
  EXPECT_EQ(sign_of(orient3d(a, b, c, Vec3{1e15, 7e-21, -1e-30})), -1);
  EXPECT_EQ(orient3d(a, b, c, Vec3{3e15, 7e-20, 0}), 0.0);
  EXPECT_EQ(sign_of(orient2d(1e15, 1, 1e15 + 0.125, 1, 1e15, 1 + 0x1p-52)), 1);
}

// The normal of a long, thin triangle: each component the exact value
// rounded, where the products of a term-by-term cross product cancel.
TEST(VolumePredicates, CrossProductOfAThinTriangleIsTheExactOneRounded) {
  using kubox_volume::detail::cross_rounded;
  // Two corners near the origin and one 7e11 away, as float input gives.
  const Vec3 a{29.5, 14.25, 2}, b{21.75, 17.25, 16.25},
      c{-3.54541076e+11f, 5.40021129e+11f, -5.21569927e+11f};
  const Vec3 n = cross_rounded(a, b, c);
  // The exact components, computed by hand from the float corners.
  const long double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
  const long double vx = static_cast<long double>(c.x) - a.x, vy = static_cast<long double>(c.y) - a.y,
                    vz = static_cast<long double>(c.z) - a.z;
  const long double exact[3] = {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
  const double got[3] = {n.x, n.y, n.z};
  for (int j = 0; j < 3; ++j) {
    EXPECT_NEAR(got[j], static_cast<double>(exact[j]), 4e-16 * std::fabs(static_cast<double>(exact[j]))) << j;
  }
  // The rounded normal is orthogonal to both edges to within rounding of
  // their lengths: the plane passes through the far corner.
  const double len = std::sqrt(dot(n, n));
  const Vec3 unit{n.x / len, n.y / len, n.z / len};
  EXPECT_LE(std::fabs(dot(unit, c) - dot(unit, a)), 1e-15 * 1e12);
}

// Six times the volume of a tetrahedron whose first vertex lies far from
// the other three (a sliver of a piece reaching far out): the cone sums
// keep it to about (length / width) roundings, not (length / width)².
TEST(VolumePieces, LongThinPiecesKeepTheirVolume) {
  using namespace kubox_volume::detail;
  struct Case {
    Vec3 apex;
    Vec3 base[3];
  };
  const Case cases[] = {
      {{3e9, 4e9, 5e9}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}},
      {{-1.15415663e+11, -1.72072075e+11, -6.62268232e+10}, {{1.75, 3.5, 0}, {0.25, 28.25, 19.25}, {26.25, 14.75, 23.75}}},
      {{7e6, -2e6, 1e6}, {{0.5, 0.25, 0.75}, {0.75, 0.5, 0.25}, {0.25, 0.75, 0.5}}},
  };
  for (const Case& c : cases) {
    // The exact determinant in long double: the base edges are short, so
    // its products are small.
    const Vec3 e1 = c.base[1] - c.base[0], e2 = c.base[2] - c.base[0];
    const long double fx = static_cast<long double>(c.apex.x) - c.base[0].x,
                      fy = static_cast<long double>(c.apex.y) - c.base[0].y,
                      fz = static_cast<long double>(c.apex.z) - c.base[0].z;
    const long double det = fx * (static_cast<long double>(e1.y) * e2.z - static_cast<long double>(e1.z) * e2.y) +
                            fy * (static_cast<long double>(e1.z) * e2.x - static_cast<long double>(e1.x) * e2.z) +
                            fz * (static_cast<long double>(e1.x) * e2.y - static_cast<long double>(e1.y) * e2.x);
    // Vertex 0 is the apex; faces counter-clockwise seen from outside.
    PolyPool pool;
    Poly p;
    p.nv = 4;
    p.nf = 4;
    pool.verts = {c.apex, c.base[0], c.base[1], c.base[2]};
    const bool positive = det < 0;  // det is taken from the base, against (apex - base)
    const std::uint16_t faces[4][3] = {{1, 2, 3}, {0, 2, 1}, {0, 3, 2}, {0, 1, 3}};
    for (const auto& f : faces) {
      pool.face_size.push_back(3);
      pool.index.insert(pool.index.end(), {f[0], positive ? f[1] : f[2], positive ? f[2] : f[1]});
    }
    pool.polys.push_back(p);
    const double want = static_cast<double>(std::fabs(det));
    EXPECT_NEAR(weighted_volume6(pool, p), want, 1e-6 * want) << c.apex.x;
    // Cut halfway up by a plane parallel to the base: 7/8 of it stays.
    const Vec3 n = cross(e1, e2) * (1.0 / std::sqrt(dot(cross(e1, e2), cross(e1, e2))));
    const double base_d = dot(n, c.base[0]), apex_d = dot(n, c.apex);
    const double toward_apex = apex_d > base_d ? 1.0 : -1.0;
    const Plane half = make_plane(n * toward_apex, toward_apex * (base_d + apex_d) / 2);
    EXPECT_NEAR(clipped_volume6(pool, p, half, 0.0), 7.0 / 8.0 * want, 1e-6 * want) << c.apex.x;
  }
}

// A piece cut by planes that nearly coincide with faces of earlier cuts
// keeps its volume: the parts on both sides add up to the whole.
TEST(VolumePieces, CutsByNearlyCoincidentPlanesConserveVolume) {
  using namespace kubox_volume::detail;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double eps = 1e-12;
  SplitScratch scratch;
  for (int trial = 0; trial < 300; ++trial) {
    PolyPool pool;
    pool.append_cell(Vec3{0, 0, 0}, Vec3{1, 1, 1}, 1);
    Vec3 n{unit(rng), unit(rng), unit(rng)};
    n = n * (1.0 / std::sqrt(dot(n, n)));
    const double d = dot(n, Vec3{0.5, 0.5, 0.5}) + 0.2 * unit(rng);
    PolyPool first;
    split(pool, pool.polys[0], make_plane(n, d), eps, &first, nullptr, scratch);
    if (first.polys.empty()) continue;
    // The second plane is the first tilted and shifted by about the snap
    // distance: its distances to the cut face's corners fall on both sides
    // of the snap.
    Vec3 m{n.x + 1e-12 * unit(rng), n.y + 1e-12 * unit(rng), n.z + 1e-12 * unit(rng)};
    m = m * (1.0 / std::sqrt(dot(m, m)));
    const Plane second = make_plane(m, d + 2e-12 * unit(rng));
    PolyPool in, out;
    split(first, first.polys[0], second, eps, &in, &out, scratch);
    double whole = weighted_volume6(first, first.polys[0]), parts = 0.0;
    for (const Poly& q : in.polys) parts += weighted_volume6(in, q);
    for (const Poly& q : out.polys) parts += weighted_volume6(out, q);
    ASSERT_NEAR(parts, whole, 1e-9) << trial;
  }
}

}  // namespace
