// Orientation predicates: a filtered double evaluation, and behind it the
// exact determinant in floating-point expansion arithmetic.
//
// An expansion is a sum of doubles, stored smallest first, whose terms do
// not overlap (the lowest set bit of each term lies above the highest set
// bit of the one before).  Its sign is the sign of its largest term.  Sums
// and products of expansions are exact: every rounding error of a double
// operation is itself a double (two_sum, two_product), kept as a new term.
// Zero terms are dropped as they appear, so when the input differences are
// exact (the usual case for float points) the expansions stay short.
#include "quarn/volume/predicates.h"

#include <cmath>

namespace kubox_volume::detail {

namespace {

constexpr double kEpsilon = 0x1p-53;          // half a unit in the last place of 1
constexpr double kSplitter = 0x1p27 + 1.0;    // splits a double into two 26-bit halves
// Forward error bounds of the double evaluations, relative to the
// permanent (the determinant with every product taken in magnitude).
constexpr double kOrient2dBound = (3.0 + 16.0 * kEpsilon) * kEpsilon;
constexpr double kOrient3dBound = (7.0 + 56.0 * kEpsilon) * kEpsilon;

// x + y == a + b exactly, with x = fl(a + b).
inline void two_sum(double a, double b, double& x, double& y) {
  x = a + b;
  const double b_virtual = x - a;
  const double a_virtual = x - b_virtual;
  y = (a - a_virtual) + (b - b_virtual);
}

// x + y == a + b exactly, when |a| >= |b|.
inline void fast_two_sum(double a, double b, double& x, double& y) {
  x = a + b;
  y = b - (x - a);
}

// x + y == a - b exactly, with x = fl(a - b).
inline void two_diff(double a, double b, double& x, double& y) {
  x = a - b;
  const double b_virtual = a - x;
  const double a_virtual = x + b_virtual;
  y = (a - a_virtual) + (b_virtual - b);
}

// a == hi + lo with both halves fitting in 26 bits.
inline void halves(double a, double& hi, double& lo) {
  const double c = kSplitter * a;
  hi = c - (c - a);
  lo = a - hi;
}

// x + y == a * b exactly, with x = fl(a * b).
inline void two_product(double a, double b, double& x, double& y) {
  x = a * b;
  double a_hi, a_lo, b_hi, b_lo;
  halves(a, a_hi, a_lo);
  halves(b, b_hi, b_lo);
  const double err1 = x - a_hi * b_hi;
  const double err2 = err1 - a_lo * b_hi;
  const double err3 = err2 - a_hi * b_lo;
  y = a_lo * b_lo - err3;
}

// An expansion with room for N terms.
template <int N>
struct Expansion {
  double term[N];
  int size = 0;
};

// The difference a - b as an expansion of one or two terms.
Expansion<2> difference(double a, double b) {
  Expansion<2> e;
  double x, y;
  two_diff(a, b, x, y);
  if (y != 0.0) e.term[e.size++] = y;
  e.term[e.size++] = x;
  return e;
}

// h = e + b; h may be e itself (every term is read before it is written).
int grow(const double* e, int n, double b, double* h) {
  double q = b;
  int k = 0;
  for (int i = 0; i < n; ++i) {
    double sum, err;
    two_sum(q, e[i], sum, err);
    q = sum;
    if (err != 0.0) h[k++] = err;
  }
  if (q != 0.0 || k == 0) h[k++] = q;
  return k;
}

// a + b (the capacity is the sum of both).
template <int N, int M>
Expansion<N + M> operator+(const Expansion<N>& a, const Expansion<M>& b) {
  Expansion<N + M> h;
  for (int i = 0; i < a.size; ++i) h.term[i] = a.term[i];
  h.size = a.size;
  for (int j = 0; j < b.size; ++j) h.size = grow(h.term, h.size, b.term[j], h.term);
  return h;
}

template <int N>
Expansion<N> operator-(Expansion<N> a) {
  for (int i = 0; i < a.size; ++i) a.term[i] = -a.term[i];
  return a;
}

// h = e * b, at most twice as many terms as e.
int scale(const double* e, int n, double b, double* h) {
  int k = 0;
  double q, err;
  two_product(e[0], b, q, err);
  if (err != 0.0) h[k++] = err;
  for (int i = 1; i < n; ++i) {
    double p_hi, p_lo, sum;
    two_product(e[i], b, p_hi, p_lo);
    two_sum(q, p_lo, sum, err);
    if (err != 0.0) h[k++] = err;
    fast_two_sum(p_hi, sum, q, err);
    if (err != 0.0) h[k++] = err;
  }
  if (q != 0.0 || k == 0) h[k++] = q;
  return k;
}

// a * b: the scaled copies of a, one per term of b, summed.
template <int N, int M>
Expansion<2 * N * M> operator*(const Expansion<N>& a, const Expansion<M>& b) {
  Expansion<2 * N * M> h;
  h.size = scale(a.term, a.size, b.term[0], h.term);
  for (int j = 1; j < b.size; ++j) {
    double part[2 * N];
    const int m = scale(a.term, a.size, b.term[j], part);
    for (int i = 0; i < m; ++i) h.size = grow(h.term, h.size, part[i], h.term);
  }
  return h;
}

// The value to double precision, with the sign of the largest term.
template <int N>
double estimate(const Expansion<N>& e) {
  double sum = 0.0;
  for (int i = 0; i < e.size; ++i) sum += e.term[i];
  const double top = e.term[e.size - 1];
  return sign_of(sum) == sign_of(top) ? sum : top;
}

double orient2d_exact(double ax, double ay, double bx, double by, double cx, double cy) {
  const auto ux = difference(bx, ax), uy = difference(by, ay);
  const auto vx = difference(cx, ax), vy = difference(cy, ay);
  return estimate(ux * vy + -(uy * vx));
}

double orient3d_exact(Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
  const auto ux = difference(b.x, a.x), uy = difference(b.y, a.y), uz = difference(b.z, a.z);
  const auto vx = difference(c.x, a.x), vy = difference(c.y, a.y), vz = difference(c.z, a.z);
  const auto wx = difference(d.x, a.x), wy = difference(d.y, a.y), wz = difference(d.z, a.z);
  // u · (v × w), one cofactor per component of u.
  const auto cx = vy * wz + -(vz * wy);
  const auto cy = vz * wx + -(vx * wz);
  const auto cz = vx * wy + -(vy * wx);
  return estimate((ux * cx + uy * cy) + uz * cz);
}

}  // namespace

double orient2d(double ax, double ay, double bx, double by, double cx, double cy) {
  const double left = (bx - ax) * (cy - ay);
  const double right = (by - ay) * (cx - ax);
  const double det = left - right;
  const double bound = kOrient2dBound * (std::fabs(left) + std::fabs(right));
  if (det > bound || -det > bound) return det;
  return orient2d_exact(ax, ay, bx, by, cx, cy);
}

double orient3d(Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
  const Vec3 u = b - a, v = c - a, w = d - a;
  const double yz = v.y * w.z, zy = v.z * w.y;
  const double zx = v.z * w.x, xz = v.x * w.z;
  const double xy = v.x * w.y, yx = v.y * w.x;
  const double det = (u.x * (yz - zy) + u.y * (zx - xz)) + u.z * (xy - yx);
  const double permanent = (std::fabs(u.x) * (std::fabs(yz) + std::fabs(zy)) +
                            std::fabs(u.y) * (std::fabs(zx) + std::fabs(xz))) +
                           std::fabs(u.z) * (std::fabs(xy) + std::fabs(yx));
  const double bound = kOrient3dBound * permanent;
  if (det > bound || -det > bound) return det;
  return orient3d_exact(a, b, c, d);
}

Vec3 cross_rounded(Vec3 a, Vec3 b, Vec3 c) {
  // Each component is a planar orientation, evaluated as an expansion.
  return Vec3{orient2d_exact(a.y, a.z, b.y, b.z, c.y, c.z),
              orient2d_exact(a.z, a.x, b.z, b.x, c.z, c.x),
              orient2d_exact(a.x, a.y, b.x, b.y, c.x, c.y)};
}

bool collinear(Vec3 a, Vec3 b, Vec3 c) {
  // The three components of (b - a) × (c - a), each a planar orientation.
  return orient2d(a.x, a.y, b.x, b.y, c.x, c.y) == 0.0 &&
         orient2d(a.y, a.z, b.y, b.z, c.y, c.z) == 0.0 &&
         orient2d(a.z, a.x, b.z, b.x, c.z, c.x) == 0.0;
}

}  // namespace kubox_volume::detail
