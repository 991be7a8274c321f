// Generated cases and independent references for the volume kernel's
// differential tests: a portable seeded generator, rotations (uniform and
// near-degenerate), box corners rounded to float the way callers hand them
// over, an exact-orientation convex hull of 8 points, and a log of failing
// cases printed with full precision.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace differential_cases {

// ---- Seeded generator ------------------------------------------------------

// splitmix64: the same numbers on every platform and standard library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
  // exp of a uniform exponent: log-uniform in [lo, hi].
  double log_uniform(double lo, double hi) {
    return std::exp(uniform(std::log(lo), std::log(hi)));
  }
  int index(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  double sign() { return (next() & 1) ? 1.0 : -1.0; }
  double normal() {
    const double u = 1.0 - unit();  // (0, 1]
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * unit());
  }

 private:
  std::uint64_t state_;
};

// ---- Rotations -------------------------------------------------------------

// Row-major 3x3; rows are the box axes in world coordinates.
using Rotation = std::array<double, 9>;

inline Rotation identity_rotation() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }

inline Rotation multiply(const Rotation& a, const Rotation& b) {
  Rotation r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    }
  }
  return r;
}

// A rotation drawn uniformly: the matrix of a random unit quaternion.
inline Rotation uniform_rotation(Rng& rng) {
  double q[4], len = 0.0;
  for (double& c : q) {
    c = rng.normal();
    len += c * c;
  }
  len = std::sqrt(len);
  const double w = q[0] / len, x = q[1] / len, y = q[2] / len, z = q[3] / len;
  return {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
          2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
          2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
}

// A signed permutation matrix: the 48 exact quarter-turn frames, mirrored
// ones included.
inline Rotation signed_permutation(Rng& rng) {
  static constexpr int kPerms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  const int* p = kPerms[rng.index(6)];
  Rotation r{};
  for (int i = 0; i < 3; ++i) r[3 * i + p[i]] = rng.sign();
  return r;
}

// A rotation by `angle` about a random axis (Rodrigues).
inline Rotation small_rotation(Rng& rng, double angle) {
  double a[3] = {rng.normal(), rng.normal(), rng.normal()};
  const double len = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  for (double& c : a) c /= len;
  const double s = std::sin(angle), c = std::cos(angle), t = 1.0 - c;
  return {t * a[0] * a[0] + c,        t * a[0] * a[1] - s * a[2], t * a[0] * a[2] + s * a[1],
          t * a[0] * a[1] + s * a[2], t * a[1] * a[1] + c,        t * a[1] * a[2] - s * a[0],
          t * a[0] * a[2] - s * a[1], t * a[1] * a[2] + s * a[0], t * a[2] * a[2] + c};
}

// A signed permutation turned by a small angle: several entries within
// about `angle` of zero.
inline Rotation near_quarter_turn(Rng& rng, double angle) {
  return multiply(small_rotation(rng, angle), signed_permutation(rng));
}

inline void normalise(double* v) {
  const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (int k = 0; k < 3; ++k) v[k] /= len;
}

// An orthonormal frame with entry (row, col) = ±t and the rest random:
// one entry within t of zero.  Mirrored frames when `mirrored`.
inline Rotation near_zero_entry(Rng& rng, double t, bool mirrored) {
  const int row = rng.index(3), col = rng.index(3);
  // Row `row`: a random direction orthogonal to axis `col`, tilted by t.
  double r0[3] = {rng.normal(), rng.normal(), rng.normal()};
  r0[col] = 0.0;
  normalise(r0);
  const double c = std::sqrt(1.0 - t * t);
  for (double& v : r0) v *= c;
  r0[col] = rng.sign() * t;
  // A second row orthogonal to it (Gram-Schmidt), the third their cross.
  double r1[3] = {rng.normal(), rng.normal(), rng.normal()};
  const double d = r1[0] * r0[0] + r1[1] * r0[1] + r1[2] * r0[2];
  for (int k = 0; k < 3; ++k) r1[k] -= d * r0[k];
  normalise(r1);
  double r2[3] = {r0[1] * r1[2] - r0[2] * r1[1], r0[2] * r1[0] - r0[0] * r1[2],
                  r0[0] * r1[1] - r0[1] * r1[0]};
  if (mirrored) {
    for (double& v : r2) v = -v;
  }
  const double* rows[3] = {r0, r1, r2};
  const int order[3] = {row, (row + 1) % 3, (row + 2) % 3};
  Rotation r{};
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 3; ++j) r[3 * order[k] + j] = rows[k][j];
  }
  return r;
}

// ---- Boxes -----------------------------------------------------------------

struct BoxCase {
  std::array<double, 6> bounds;  // local min x, y, z, max x, y, z
  Rotation rotation;
};

inline double box_volume(const BoxCase& b) {
  return ((b.bounds[3] - b.bounds[0]) * (b.bounds[4] - b.bounds[1])) * (b.bounds[5] - b.bounds[2]);
}

inline double box_area(const BoxCase& b) {
  const double dx = b.bounds[3] - b.bounds[0], dy = b.bounds[4] - b.bounds[1],
               dz = b.bounds[5] - b.bounds[2];
  return 2.0 * (dx * dy + dy * dz + dz * dx);
}

// The box with world centre `centre` and half extents `half` along the
// rows of `rotation`.
inline BoxCase centred_box(const Rotation& rotation, const double* centre, const double* half) {
  BoxCase b{{}, rotation};
  for (int a = 0; a < 3; ++a) {
    const double lc = (rotation[3 * a] * centre[0] + rotation[3 * a + 1] * centre[1]) +
                      rotation[3 * a + 2] * centre[2];
    b.bounds[a] = lc - half[a];
    b.bounds[a + 3] = lc + half[a];
  }
  return b;
}

// Half the world-axis extent of a box with half extents `half`.
inline std::array<double, 3> world_half_extent(const Rotation& r, const double* half) {
  std::array<double, 3> e{};
  for (int j = 0; j < 3; ++j) {
    for (int k = 0; k < 3; ++k) e[j] += std::fabs(r[3 * k + j]) * half[k];
  }
  return e;
}

// A box with the given rotation and half extents placed at random inside
// [lo, hi]³, at least `margin` away from its faces.  The caller picks half
// extents that fit.
inline BoxCase box_inside(Rng& rng, const Rotation& r, const double* half, double lo, double hi,
                          double margin) {
  const std::array<double, 3> e = world_half_extent(r, half);
  double centre[3];
  for (int j = 0; j < 3; ++j) centre[j] = rng.uniform(lo + e[j] + margin, hi - e[j] - margin);
  return centred_box(r, centre, half);
}

// The 8 corners as callers hand them to the corner path: base = Rᵀ·min,
// then the edges R[k]·length_k added in the order x, y, z, all in double,
// each coordinate rounded to float.  Corner c takes the maximum on local x
// for bit 2, y for bit 1, z for bit 0.
inline std::array<float, 24> float_corners(const BoxCase& b) {
  auto R = [&](int i, int j) { return b.rotation[3 * i + j]; };
  double base[3], length[3];
  for (int j = 0; j < 3; ++j) {
    base[j] = (R(0, j) * b.bounds[0] + R(1, j) * b.bounds[1]) + R(2, j) * b.bounds[2];
  }
  for (int k = 0; k < 3; ++k) length[k] = b.bounds[k + 3] - b.bounds[k];
  std::array<float, 24> out{};
  for (int c = 0; c < 8; ++c) {
    const int take[3] = {(c >> 2) & 1, (c >> 1) & 1, c & 1};
    for (int j = 0; j < 3; ++j) {
      double v = base[j];
      for (int k = 0; k < 3; ++k) v = v + R(k, j) * (take[k] * length[k]);
      out[3 * c + j] = static_cast<float>(v);
    }
  }
  return out;
}

// Largest distance a corner moves when rounded to float.
inline double float_rounding_distance(const std::array<float, 24>& corners) {
  double m = 0.0;
  for (float v : corners) m = std::max(m, static_cast<double>(std::fabs(v)));
  // Half an ulp per coordinate (2^-24 relative), on three coordinates.
  return std::sqrt(3.0) * m * 0x1.0p-24;
}

// ---- Exact orientation -----------------------------------------------------

// Expansions: sums of doubles, non-overlapping, increasing magnitude, held
// in fixed arrays (an orientation needs at most 192 components).
namespace exact {

inline void two_sum(double a, double b, double& x, double& y) {
  x = a + b;
  const double bv = x - a, av = x - bv;
  y = (a - av) + (b - bv);
}

inline void two_product(double a, double b, double& x, double& y) {
  x = a * b;
  y = std::fma(a, b, -x);
}

template <int N>
struct Expansion {
  double v[N];
  int n = 0;
};

// e + b (Shewchuk's grow-expansion), zero components dropped.
template <int N>
void grow(Expansion<N>& e, double b) {
  double q = b;
  int out = 0;
  for (int i = 0; i < e.n; ++i) {
    double s, err;
    two_sum(q, e.v[i], s, err);
    if (err != 0.0) e.v[out++] = err;
    q = s;
  }
  if (q != 0.0) e.v[out++] = q;
  e.n = out;
}

template <int N, int A, int B>
void add_product(Expansion<N>& out, const Expansion<A>& e, const Expansion<B>& f, double sign) {
  for (int i = 0; i < e.n; ++i) {
    for (int j = 0; j < f.n; ++j) {
      double p, err;
      two_product(e.v[i], sign * f.v[j], p, err);
      grow(out, err);
      grow(out, p);
    }
  }
}

template <int N>
int sign(const Expansion<N>& e) {
  return e.n == 0 ? 0 : (e.v[e.n - 1] > 0.0 ? 1 : -1);
}

inline Expansion<2> difference(double a, double b) {
  Expansion<2> e;
  double x, y;
  two_sum(a, -b, x, y);
  grow(e, y);
  grow(e, x);
  return e;
}

}  // namespace exact

struct Point {
  double x, y, z;
};

// Sign of det(a − d, b − d, c − d): positive when d lies below the plane
// of a, b, c seen counter-clockwise.  A floating-point filter with a
// proven error bound; the exact expansion decides the close cases.
inline int orient3d(const Point& a, const Point& b, const Point& c, const Point& d) {
  const double adx = a.x - d.x, ady = a.y - d.y, adz = a.z - d.z;
  const double bdx = b.x - d.x, bdy = b.y - d.y, bdz = b.z - d.z;
  const double cdx = c.x - d.x, cdy = c.y - d.y, cdz = c.z - d.z;
  const double det = adz * (bdx * cdy - bdy * cdx) + bdz * (cdx * ady - cdy * adx) +
                     cdz * (adx * bdy - ady * bdx);
  const double permanent = std::fabs(adz) * (std::fabs(bdx * cdy) + std::fabs(bdy * cdx)) +
                           std::fabs(bdz) * (std::fabs(cdx * ady) + std::fabs(cdy * adx)) +
                           std::fabs(cdz) * (std::fabs(adx * bdy) + std::fabs(ady * bdx));
  const double bound = 8.0e-16 * permanent;  // above (7 + 56ε)ε of the permanent
  if (std::isfinite(det) && std::isfinite(permanent) && det > bound) return 1;
  if (std::isfinite(det) && std::isfinite(permanent) && -det > bound) return -1;
  using exact::Expansion;
  const Expansion<2> ax = exact::difference(a.x, d.x), ay = exact::difference(a.y, d.y),
                     az = exact::difference(a.z, d.z), bx = exact::difference(b.x, d.x),
                     by = exact::difference(b.y, d.y), bz = exact::difference(b.z, d.z),
                     cx = exact::difference(c.x, d.x), cy = exact::difference(c.y, d.y),
                     cz = exact::difference(c.z, d.z);
  Expansion<16> m1, m2, m3;
  exact::add_product(m1, bx, cy, 1.0);
  exact::add_product(m1, by, cx, -1.0);
  exact::add_product(m2, cx, ay, 1.0);
  exact::add_product(m2, cy, ax, -1.0);
  exact::add_product(m3, ax, by, 1.0);
  exact::add_product(m3, ay, bx, -1.0);
  Expansion<192> det6;
  exact::add_product(det6, az, m1, 1.0);
  exact::add_product(det6, bz, m2, 1.0);
  exact::add_product(det6, cz, m3, 1.0);
  return exact::sign(det6);
}

// ---- Convex hull of 8 points -----------------------------------------------

struct HullMeasure {
  long double volume = 0;
  long double area = 0;      // surface area (for a flat set: twice its span², a bound)
  double diameter = 0;       // of the point set
  bool full_dimensional = false;
};

// Volume and area of the convex hull of the 8 corners, independent of the
// kernel: facets are the planes through three points with no point
// strictly on both sides, decided by exact orientation; each facet polygon
// is ordered by gift wrapping and measured as a fan, and the volume is
// the sum of pyramids from the points' centroid, in long double.
inline HullMeasure hull_of_corners(const float* corners) {
  std::vector<Point> p;
  for (int c = 0; c < 8; ++c) {
    const Point q{corners[3 * c], corners[3 * c + 1], corners[3 * c + 2]};
    bool seen = false;
    for (const Point& r : p) seen = seen || (r.x == q.x && r.y == q.y && r.z == q.z);
    if (!seen) p.push_back(q);
  }
  const int n = static_cast<int>(p.size());
  HullMeasure m;
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      const long double dx = static_cast<long double>(p[i].x) - p[j].x,
                        dy = static_cast<long double>(p[i].y) - p[j].y,
                        dz = static_cast<long double>(p[i].z) - p[j].z;
      m.diameter = std::max(m.diameter, static_cast<double>(std::sqrt(dx * dx + dy * dy + dz * dz)));
    }
  }
  m.area = 3.2L * static_cast<long double>(m.diameter) * m.diameter;  // ≥ π·d², any convex set
  long double ox = 0, oy = 0, oz = 0;
  for (const Point& q : p) {
    ox += q.x;
    oy += q.y;
    oz += q.z;
  }
  ox /= n;
  oy /= n;
  oz /= n;
  std::vector<unsigned> facets;
  long double volume = 0, area = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      for (int k = j + 1; k < n; ++k) {
        int above = 0, below = 0, off = -1;
        unsigned on = (1u << i) | (1u << j) | (1u << k);
        for (int l = 0; l < n; ++l) {
          if (l == i || l == j || l == k) continue;
          const int s = orient3d(p[i], p[j], p[k], p[l]);
          if (s > 0) ++above;
          if (s < 0) ++below;
          if (s == 0) on |= 1u << l;
          if (s != 0) off = l;
        }
        if (off < 0 || (above > 0 && below > 0)) continue;  // collinear, flat, or not a facet
        if (std::find(facets.begin(), facets.end(), on) != facets.end()) continue;
        facets.push_back(on);
        std::vector<int> ids;
        for (int l = 0; l < n; ++l) {
          if (on & (1u << l)) ids.push_back(l);
        }
        // turn(a, b, c) > 0: c lies to the left of a→b, seen from the
        // side away from the off-plane point.
        const int orient_off = orient3d(p[i], p[j], p[k], p[off]);
        auto turn = [&](int a, int b, int c) { return orient3d(p[a], p[b], p[c], p[off]) * orient_off; };
        auto dist2 = [&](int a, int b) {
          const long double dx = static_cast<long double>(p[a].x) - p[b].x,
                            dy = static_cast<long double>(p[a].y) - p[b].y,
                            dz = static_cast<long double>(p[a].z) - p[b].z;
          return dx * dx + dy * dy + dz * dz;
        };
        int start = ids[0];
        for (int id : ids) {
          const Point &a = p[id], &s = p[start];
          if (a.x < s.x || (a.x == s.x && (a.y < s.y || (a.y == s.y && a.z < s.z)))) start = id;
        }
        std::vector<int> polygon{start};
        int a = start;
        for (std::size_t step = 0; step <= ids.size(); ++step) {
          int b = -1;
          for (int c : ids) {
            if (c == a) continue;
            if (b < 0) {
              b = c;
              continue;
            }
            const int t = turn(a, b, c);
            if (t < 0 || (t == 0 && dist2(a, c) > dist2(a, b))) b = c;
          }
          if (b < 0 || b == start) break;
          polygon.push_back(b);
          a = b;
        }
        const Point& v0 = p[polygon[0]];
        for (std::size_t t = 1; t + 1 < polygon.size(); ++t) {
          const Point &v1 = p[polygon[t]], &v2 = p[polygon[t + 1]];
          const long double e1[3] = {static_cast<long double>(v1.x) - v0.x,
                                     static_cast<long double>(v1.y) - v0.y,
                                     static_cast<long double>(v1.z) - v0.z};
          const long double e2[3] = {static_cast<long double>(v2.x) - v0.x,
                                     static_cast<long double>(v2.y) - v0.y,
                                     static_cast<long double>(v2.z) - v0.z};
          const long double cr[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                     e1[0] * e2[1] - e1[1] * e2[0]};
          area += std::sqrt(cr[0] * cr[0] + cr[1] * cr[1] + cr[2] * cr[2]) / 2;
          const long double h[3] = {v0.x - ox, v0.y - oy, v0.z - oz};
          volume += std::fabs(cr[0] * h[0] + cr[1] * h[1] + cr[2] * h[2]) / 6;
        }
      }
    }
  }
  if (!facets.empty()) {
    m.full_dimensional = true;
    m.volume = volume;
    m.area = area;
  }
  return m;
}

// ---- Failure log -----------------------------------------------------------

// Counts a table's cases and keeps the first few failures, each with the
// inputs printed exactly (%.17g), so that a failing case can be rerun.
class FailureLog {
 public:
  explicit FailureLog(std::string table, int keep = 5) : table_(std::move(table)), keep_(keep) {}
  void pass() { ++cases_; }
  void fail(const std::string& what) {
    ++cases_;
    if (++failures_ <= keep_) first_ += "\n  " + what;
  }
  // Records one check; `what` is only built when it fails.
  template <class Describe>
  void check(bool ok, Describe&& what) {
    if (ok) {
      pass();
    } else {
      fail(what());
    }
  }
  int failures() const { return failures_; }
  int cases() const { return cases_; }
  std::string report() const {
    return table_ + ": " + std::to_string(failures_) + " of " + std::to_string(cases_) +
           " checks failed" + (failures_ > 0 ? "; first cases:" + first_ : std::string());
  }

 private:
  std::string table_;
  int keep_;
  int cases_ = 0;
  int failures_ = 0;
  std::string first_;
};

inline std::string format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Appends " v0 v1 ..." to s (appending only: no temporaries to concatenate).
inline void append_numbers(std::string& s, const double* v, int n) {
  for (int k = 0; k < n; ++k) {
    s += ' ';
    s += format("%.17g", v[k]);
  }
}

inline std::string describe(const BoxCase& b) {
  std::string s = "bounds";
  append_numbers(s, b.bounds.data(), 6);
  s += " rotation";
  append_numbers(s, b.rotation.data(), 9);
  return s;
}

// Floats printed with 9 digits read back exactly.
inline std::string describe(const float* corners) {
  std::string s = "corners";
  for (int k = 0; k < 24; ++k) {
    s += ' ';
    s += format("%.9g", corners[k]);
  }
  return s;
}

}  // namespace differential_cases
