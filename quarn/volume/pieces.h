// Convex pieces of the volume kernel and the one primitive they need:
// splitting a piece by a plane.
//
// A piece is a convex polytope with an integer weight (the winding number
// it stands for, usually +1 or -1), stored as vertices and outward faces
// (vertex cycles, counter-clockwise seen from outside) in a shared pool.
// A plane cut splits a piece into at most two pieces, one per side.
//
// Tolerance: a signed distance within `eps` of a plane (eps = 1e-12 of the
// shape's bounding-box diagonal, at most 1e-6 of its thinnest extent)
// counts as exactly on it.  On-plane vertices
// belong to both sides; new vertices appear only on edges that run from a
// strictly positive to a strictly negative end, so the only division is by
// a positive number, and each such point is computed once for both sides.
// The new face of each side (the cap) is assembled from the edges its cut
// faces leave open, never from where the points lie: so every piece stays a
// closed surface, and a vertex that the snap put on the plane but that lies
// inside a face of the cut counts only for that face.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "quarn/volume/kernel.h"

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

// Signed distance with the snap to the plane applied.
inline double snapped_distance(const Plane& plane, Vec3 p, double eps) {
  const double s = dot(plane.n, p) - plane.d;
  return std::fabs(s) <= eps ? 0.0 : s;
}

// One piece inside a pool: vertices [v0, v0+nv), face sizes [f0, f0+nf),
// face vertex indices (local to the piece) [i0, ...).
struct Poly {
  std::uint32_t v0 = 0, f0 = 0, i0 = 0;
  std::uint16_t nv = 0, nf = 0;
  int weight = 1;
};

struct PolyPool {
  std::vector<Vec3> verts;
  std::vector<std::uint16_t> face_size;
  std::vector<std::uint16_t> index;
  std::vector<Poly> polys;

  void clear() {
    verts.clear();
    face_size.clear();
    index.clear();
    polys.clear();
  }
  std::size_t size() const { return polys.size(); }
  const Vec3* vertices(const Poly& p) const { return verts.data() + p.v0; }
  // Appends a copy of piece p of `from`.
  void append(const PolyPool& from, const Poly& p);
  // Appends an axis-aligned cell [lo, hi] with the given weight.
  void append_cell(Vec3 lo, Vec3 hi, int weight);
};

// Six times the signed volume of a piece times its weight.
double weighted_volume6(const PolyPool& pool, const Poly& p);

// Where a piece lies relative to a half-space.
enum class Side { inside, outside, straddles };

// inside: no vertex strictly outside; outside: no vertex strictly inside.
// A flat piece lying in the plane counts as inside.
Side classify(const PolyPool& pool, const Poly& p, const Plane& plane, double eps);

// Inside all planes / outside at least one / neither, for a box's planes.
Side classify_box(const PolyPool& pool, const Poly& p, const ConvexBox& box, double eps);

// The planes of a non-empty box.
Plane box_plane(const ConvexBox& box, int k);

// Scratch space of the splitter, reused between calls.
struct SplitScratch {
  std::vector<double> dist;
  std::vector<int> in_id, out_id;
  struct Crossing {
    std::uint16_t a, b;
    int in_id, out_id;
  };
  std::vector<Crossing> crossings;
  // An edge of one side's faces that crosses the plane where its face
  // skipped vertices of the other side (side-local vertex ids).
  struct Chord {
    int from, to;
  };
  std::vector<Chord> in_chords, out_chords;
  PolyPool sink;  // receives a side the caller drops
};

// Splits piece p of `from` by the plane: the part with n·p <= d is
// appended to `in`, the rest to `out` (either may be null to drop that
// side).  Pieces keep their weight.  Returns where the piece lay; with
// `copy_whole` false a piece wholly on one side is not copied anywhere.
Side split(const PolyPool& from, const Poly& p, const Plane& plane, double eps, PolyPool* in,
           PolyPool* out, SplitScratch& scratch, bool copy_whole = true);

// Six times the signed volume of piece ∩ { n·p <= d }, without building
// the cut piece: every face is clipped on its own and coned from a point of
// the plane, so the cap (which lies in the plane) adds nothing.
double clipped_volume6(const PolyPool& pool, const Poly& p, const Plane& plane, double eps);

// Axis-aligned bounds of a group of pieces, used to skip whole groups.
struct Bounds {
  Vec3 lo, hi;
};

// Where an axis-aligned region lies relative to a box: inside when all its
// corners are inside every plane, outside when all are beyond one plane.
Side classify_bounds(const Bounds& b, const ConvexBox& box, double eps);

}  // namespace kubox_volume::detail
