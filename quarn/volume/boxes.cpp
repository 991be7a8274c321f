// Boxes of the volume kernel: parallelepipeds from bounds and rotation,
// convex hulls of corner sets, axis-aligned boxes.
#include <cmath>
#include <stdexcept>

#include "quarn/volume/pieces.h"
#include "quarn/volume/predicates.h"

namespace kubox_volume {

using detail::cross;
using detail::dot;
using detail::Vec3;

namespace {

Vec3 corner_of(const ConvexBox& box, int c) {
  return Vec3{box.corner[c][0], box.corner[c][1], box.corner[c][2]};
}

void add_plane(ConvexBox& box, Vec3 n, double d) {
  if (box.plane_count >= kMaxBoxPlanes) {
    throw std::logic_error("box with more planes than its hull can have");
  }
  box.normal[box.plane_count][0] = n.x;
  box.normal[box.plane_count][1] = n.y;
  box.normal[box.plane_count][2] = n.z;
  box.offset[box.plane_count] = d;
  ++box.plane_count;
}

void set_aabb_from_corners(ConvexBox& box) {
  for (int j = 0; j < 3; ++j) {
    box.aabb_min[j] = box.corner[0][j];
    box.aabb_max[j] = box.corner[0][j];
    for (int c = 1; c < 8; ++c) {
      box.aabb_min[j] = std::fmin(box.aabb_min[j], box.corner[c][j]);
      box.aabb_max[j] = std::fmax(box.aabb_max[j], box.corner[c][j]);
    }
  }
}

// Exact for axis directions: sqrt(x*x) == |x|, so (0, 0, x) becomes (0, 0, ±1).
Vec3 normalized(Vec3 v) {
  const double len = std::sqrt(dot(v, v));
  return Vec3{v.x / len, v.y / len, v.z / len};
}

// A parallelepiped from its 8 corners (corner order of the box tables):
// the face pair k is spanned by the two other edge directions, oriented so
// that the normal of the maximum face points along the edge of axis k.
// Mirrored frames (negative determinant) are handled by that orientation.
ConvexBox parallelepiped_from_corners(ConvexBox box) {
  const Vec3 c0 = corner_of(box, 0);
  const Vec3 edge[3] = {corner_of(box, 4) - c0, corner_of(box, 2) - c0, corner_of(box, 1) - c0};
  const double volume6 = std::fabs(dot(edge[0], cross(edge[1], edge[2])));
  if (!(volume6 > 0.0) || !std::isfinite(volume6)) {
    box.empty = true;
    return box;
  }
  const int max_corner[3] = {4, 2, 1};
  for (int k = 0; k < 3; ++k) {
    Vec3 n = normalized(cross(edge[(k + 1) % 3], edge[(k + 2) % 3]));
    if (dot(n, edge[k]) < 0.0) n = n * -1.0;
    add_plane(box, n * -1.0, -dot(n, c0));
    add_plane(box, n, dot(n, corner_of(box, max_corner[k])));
  }
  set_aabb_from_corners(box);
  box.empty = false;
  return box;
}

// A face of the hull of 8 points: the points lying on it (bit c for point
// c), the triple its plane is computed from, and the sign that turns the
// triple's normal outwards.
struct HullFace {
  unsigned on = 0;
  int i = 0, j = 0, k = 0;
  double outward = 1.0;
  double strength = 0.0;  // squared length of the triple's cross product
};

struct HullFaces {
  HullFace face[12];
  int count = 0;
};

enum class Support { none, face, flat };

// Tests the plane through points i, j, k: `face` when it supports the
// hull (recorded once per set of points on it), `flat` when every point
// lies on it, `none` when points lie on both sides or i, j, k are collinear.
Support supporting_side(const Vec3* p, int i, int j, int k, HullFaces& faces) {
  if (detail::collinear(p[i], p[j], p[k])) return Support::none;
  unsigned on = 0;
  bool above = false, below = false;
  for (int c = 0; c < 8; ++c) {
    const int s = detail::sign_of(detail::orient3d(p[i], p[j], p[k], p[c]));
    if (s == 0) on |= 1u << c;
    above = above || s > 0;
    below = below || s < 0;
  }
  if (above && below) return Support::none;
  if (!above && !below) return Support::flat;
  const Vec3 raw = cross(p[j] - p[i], p[k] - p[i]);
  const double strength = dot(raw, raw);
  // The triple's normal points to the positive side of orient3d.
  const HullFace candidate{on, i, j, k, above ? -1.0 : 1.0, strength};
  for (int f = 0; f < faces.count; ++f) {
    if (faces.face[f].on != on) continue;
    if (strength > faces.face[f].strength) faces.face[f] = candidate;
    return Support::face;
  }
  if (faces.count == 12) throw std::logic_error("a hull of 8 points with more than 12 faces");
  faces.face[faces.count++] = candidate;
  return Support::face;
}

}  // namespace

ConvexBox box_from_bounds(const double* bounds, const double* rotation) {
  for (int k = 0; k < 6; ++k) {
    if (!std::isfinite(bounds[k])) return ConvexBox{};
  }
  for (int k = 0; k < 9; ++k) {
    if (!std::isfinite(rotation[k])) return ConvexBox{};
  }
  // The frame is kept even for an empty box, so that a face move can make
  // it valid again.
  ConvexBox frame;
  frame.has_frame = true;
  for (int k = 0; k < 6; ++k) frame.frame_bounds[k] = bounds[k];
  for (int k = 0; k < 9; ++k) frame.frame_rotation[k] = rotation[k];
  for (int k = 0; k < 3; ++k) {
    if (!(bounds[k + 3] > bounds[k])) return frame;
  }
  // Corner 0 at Rᵀ·min, then the edges R[k]·(max_k − min_k) in the order
  // x, y, z.  The corners stay in double: rounding them to float is only
  // needed where a library takes float meshes.
  auto R = [&](int i, int j) { return rotation[3 * i + j]; };
  ConvexBox box = frame;
  double base[3], length[3];
  for (int j = 0; j < 3; ++j) {
    base[j] = (R(0, j) * bounds[0] + R(1, j) * bounds[1]) + R(2, j) * bounds[2];
  }
  for (int k = 0; k < 3; ++k) length[k] = bounds[k + 3] - bounds[k];
  for (int c = 0; c < 8; ++c) {
    const int take_max[3] = {(c >> 2) & 1, (c >> 1) & 1, c & 1};
    for (int j = 0; j < 3; ++j) {
      double v = base[j];
      for (int k = 0; k < 3; ++k) v = v + R(k, j) * (take_max[k] * length[k]);
      box.corner[c][j] = v;
    }
  }
  box = parallelepiped_from_corners(box);
  return box.empty ? frame : box;
}

ConvexBox axis_box(const double* lo, const double* hi) {
  const double bounds[6] = {lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  return box_from_bounds(bounds, identity);
}

// The convex hull of the 8 points, decided exactly.  A plane through
// three non-collinear points supports the hull when no point lies strictly
// on each side of it; it then holds a whole face of the hull.  Supporting
// planes are told apart by the set of points lying exactly on them, so the
// four corners of a face count once when they are exactly coplanar, and a
// face bent by rounding stays two exact triangular faces.  A hull of 8
// points has at most 2·8 − 4 = 12 faces.  Each plane is computed from its
// best-conditioned triple (the largest cross product) and points outwards;
// its normal is the exact cross product rounded, so that a face reaching
// far out (a hull with one far-flung corner) still passes through its far
// corners, where a cross product rounded term by term would tilt it.
ConvexBox box_from_corners(const float* corners) {
  ConvexBox box;
  for (int k = 0; k < 24; ++k) {
    if (!std::isfinite(corners[k])) return ConvexBox{};
    box.corner[k / 3][k % 3] = static_cast<double>(corners[k]);
  }
  set_aabb_from_corners(box);
  Vec3 p[8];
  for (int c = 0; c < 8; ++c) p[c] = corner_of(box, c);
  HullFaces faces;
  for (int i = 0; i < 8; ++i) {
    for (int j = i + 1; j < 8; ++j) {
      for (int k = j + 1; k < 8; ++k) {
        // All 8 points in one plane: the hull has no volume.
        if (supporting_side(p, i, j, k, faces) == Support::flat) return ConvexBox{};
      }
    }
  }
  if (faces.count < 4) return ConvexBox{};
  for (int f = 0; f < faces.count; ++f) {
    const HullFace& face = faces.face[f];
    const Vec3 n = normalized(detail::cross_rounded(p[face.i], p[face.j], p[face.k]) * face.outward);
    add_plane(box, n, dot(n, p[face.i]));
  }
  box.empty = false;
  return box;
}

}  // namespace kubox_volume
