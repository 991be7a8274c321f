// Exact orientation predicates of the volume kernel.
//
// Each predicate evaluates a determinant in double precision first and
// checks it against a forward error bound; only when the rounded value is
// too close to zero to trust its sign is the determinant recomputed as an
// exact floating-point expansion (a sum of non-overlapping doubles).  The
// sign returned is therefore always the sign of the exact determinant of
// the given doubles, barring overflow or underflow; points read from float
// meshes are far from both.
#pragma once

#include "quarn/volume/pieces.h"

namespace kubox_volume::detail {

// Twice the signed area of the triangle (a, b, c) in the plane:
//   (b - a) x (c - a),
// positive when a, b, c turn counter-clockwise.  The sign is exact; the
// magnitude is the determinant to within a few rounding errors.
double orient2d(double ax, double ay, double bx, double by, double cx, double cy);

// Six times the signed volume of the tetrahedron (a, b, c, d):
//   ((b - a) x (c - a)) · (d - a),
// positive when d lies on the side the normal of the counter-clockwise
// triangle (a, b, c) points to.  The sign is exact.
double orient3d(Vec3 a, Vec3 b, Vec3 c, Vec3 d);

// The sign of a value as -1, 0 or +1.
inline int sign_of(double v) { return (v > 0.0) - (v < 0.0); }

// The normal (b − a) × (c − a) with each component the exact value
// rounded to double (within a few units in its last place), however much
// its products cancel: the direction of a long, thin triangle's normal is
// as good as a round one's.
Vec3 cross_rounded(Vec3 a, Vec3 b, Vec3 c);

// True when the three points lie on one line (exactly).
bool collinear(Vec3 a, Vec3 b, Vec3 c);

}  // namespace kubox_volume::detail
