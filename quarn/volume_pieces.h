// Convex pieces of the volume kernel and the one primitive they need:
// splitting a piece by a plane.
//
// A piece is a tetrahedron with an integer weight (the winding number it
// stands for, usually +1 or -1).  Every convex region the kernel clips is
// kept as a list of such tetrahedra; a plane cut of a tetrahedron is again
// a union of at most three tetrahedra per side, so no topology is needed.
//
// Tolerance: a signed distance within `eps` of a plane (eps = 1e-12 of the
// shape's bounding-box diagonal) counts as exactly on it.  On-plane vertices
// belong to both sides; new vertices appear only on edges that run from a
// strictly positive to a strictly negative end, so the only division is by
// a positive number.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "quarn/volume_kernel.h"

namespace kubox_volume::detail {

struct Vec3 {
  double x = 0.0, y = 0.0, z = 0.0;
};

inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double dot(Vec3 a, Vec3 b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }
inline Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double coord(Vec3 v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }
inline void set_coord(Vec3& v, int axis, double value) {
  (axis == 0 ? v.x : (axis == 1 ? v.y : v.z)) = value;
}

// The half-space { p : n·p <= d } with a unit normal n.  When n is exactly
// ±e_axis, `axis` names that axis and cut points get the plane's exact
// coordinate on it (so pieces cut by neighbouring axis planes meet exactly).
struct Plane {
  Vec3 n;
  double d = 0.0;
  int axis = -1;
};

// Classifies a plane from a unit normal: detects the axis-aligned case.
Plane make_plane(Vec3 unit_normal, double d);

struct Tet {
  Vec3 v[4];
};

struct Piece {
  Tet tet;
  int weight = 1;
};

// Six times the unsigned volume of a tetrahedron.
inline double tet_volume6(const Tet& t) {
  const Vec3 a = t.v[1] - t.v[0];
  const Vec3 b = t.v[2] - t.v[0];
  const Vec3 c = t.v[3] - t.v[0];
  return std::fabs(dot(a, cross(b, c)));
}

// Signed distance with the snap to the plane applied.
inline double snapped_distance(const Plane& plane, Vec3 p, double eps) {
  const double s = dot(plane.n, p) - plane.d;
  return std::fabs(s) <= eps ? 0.0 : s;
}

// Where a piece lies relative to a half-space.
enum class Side { inside, outside, straddles };

// inside: no vertex strictly outside; outside: no vertex strictly inside.
// A flat piece lying in the plane counts as inside.
Side classify(const Tet& t, const Plane& plane, double eps);

// Splits t by the plane: the part with n·p <= d goes to `in`, the rest to
// `out` (either may be null to drop that side).  Pieces keep `weight`.
void split(const Tet& t, int weight, const Plane& plane, double eps, std::vector<Piece>* in,
           std::vector<Piece>* out);

// Inside all planes / outside at least one / neither, for a box's planes.
Side classify_box(const Tet& t, const ConvexBox& box, double eps);

// The planes of a non-empty box.
Plane box_plane(const ConvexBox& box, int k);

// Axis-aligned bounds of a group of pieces, used to skip whole groups.
struct Bounds {
  Vec3 lo, hi;
};

// Where an axis-aligned region lies relative to a box: inside when all its
// corners are inside every plane, outside when all are beyond one plane.
Side classify_bounds(const Bounds& b, const ConvexBox& box, double eps);

}  // namespace kubox_volume::detail
