// Plane cuts of tetrahedral pieces.
#include "quarn/volume_pieces.h"

namespace kubox_volume::detail {

Plane make_plane(Vec3 n, double d) {
  Plane plane{n, d, -1};
  const double c[3] = {n.x, n.y, n.z};
  for (int a = 0; a < 3; ++a) {
    const int b = (a + 1) % 3, e = (a + 2) % 3;
    if (std::fabs(c[a]) == 1.0 && c[b] == 0.0 && c[e] == 0.0) plane.axis = a;
  }
  return plane;
}

Side classify(const Tet& t, const Plane& plane, double eps) {
  bool any_in = false, any_out = false;
  for (const Vec3& v : t.v) {
    const double s = snapped_distance(plane, v, eps);
    any_in = any_in || s < 0.0;
    any_out = any_out || s > 0.0;
  }
  if (!any_out) return Side::inside;
  if (!any_in) return Side::outside;
  return Side::straddles;
}

namespace {

// The point where the edge from p (strictly outside, dp > 0) to q (strictly
// inside, dq < 0) meets the plane.  Always evaluated from the outside end,
// so every piece sharing the edge gets the same bits.
Vec3 cut_point(Vec3 p, double dp, Vec3 q, double dq, const Plane& plane) {
  const double t = dp / (dp - dq);
  Vec3 x = p + (q - p) * t;
  if (plane.axis >= 0) set_coord(x, plane.axis, plane.d * coord(plane.n, plane.axis));
  return x;
}

void emit(std::vector<Piece>* to, int weight, Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
  if (to) to->push_back(Piece{Tet{{a, b, c, d}}, weight});
}

// Triangular prism (a0 a1 a2) over (b0 b1 b2), edges a_k-b_k: three
// tetrahedra coned from a0 over the faces away from it.
void emit_prism(std::vector<Piece>* to, int weight, Vec3 a0, Vec3 a1, Vec3 a2, Vec3 b0, Vec3 b1,
                Vec3 b2) {
  emit(to, weight, a0, a1, a2, b2);
  emit(to, weight, a0, a1, b1, b2);
  emit(to, weight, a0, b0, b1, b2);
}

// Pyramid with apex z over the quad q0 q1 q2 q3 (in cyclic order).
void emit_pyramid(std::vector<Piece>* to, int weight, Vec3 z, Vec3 q0, Vec3 q1, Vec3 q2, Vec3 q3) {
  emit(to, weight, z, q0, q1, q2);
  emit(to, weight, z, q0, q2, q3);
}

}  // namespace

void split(const Tet& t, int weight, const Plane& plane, double eps, std::vector<Piece>* in,
           std::vector<Piece>* out) {
  double s[4];
  int pos[4], neg[4], zer[4];
  int np = 0, nn = 0, nz = 0;
  for (int k = 0; k < 4; ++k) {
    s[k] = snapped_distance(plane, t.v[k], eps);
    if (s[k] > 0.0) pos[np++] = k;
    else if (s[k] < 0.0) neg[nn++] = k;
    else zer[nz++] = k;
  }
  if (np == 0) {
    if (in) in->push_back(Piece{t, weight});
    return;
  }
  if (nn == 0) {
    if (out) out->push_back(Piece{t, weight});
    return;
  }
  auto V = [&](int k) { return t.v[k]; };
  auto X = [&](int p, int q) { return cut_point(t.v[p], s[p], t.v[q], s[q], plane); };
  if (np == 1 && nn == 1) {
    const Vec3 x = X(pos[0], neg[0]);
    emit(out, weight, V(pos[0]), x, V(zer[0]), V(zer[1]));
    emit(in, weight, V(neg[0]), x, V(zer[0]), V(zer[1]));
  } else if (np == 1 && nn == 2) {
    const Vec3 x0 = X(pos[0], neg[0]), x1 = X(pos[0], neg[1]);
    emit(out, weight, V(pos[0]), x0, x1, V(zer[0]));
    emit_pyramid(in, weight, V(zer[0]), V(neg[0]), V(neg[1]), x1, x0);
  } else if (np == 2 && nn == 1) {
    const Vec3 x0 = X(pos[0], neg[0]), x1 = X(pos[1], neg[0]);
    emit(in, weight, V(neg[0]), x0, x1, V(zer[0]));
    emit_pyramid(out, weight, V(zer[0]), V(pos[0]), V(pos[1]), x1, x0);
  } else if (np == 1 && nn == 3) {
    const Vec3 x0 = X(pos[0], neg[0]), x1 = X(pos[0], neg[1]), x2 = X(pos[0], neg[2]);
    emit(out, weight, V(pos[0]), x0, x1, x2);
    emit_prism(in, weight, V(neg[0]), V(neg[1]), V(neg[2]), x0, x1, x2);
  } else if (np == 3 && nn == 1) {
    const Vec3 x0 = X(pos[0], neg[0]), x1 = X(pos[1], neg[0]), x2 = X(pos[2], neg[0]);
    emit(in, weight, V(neg[0]), x0, x1, x2);
    emit_prism(out, weight, V(pos[0]), V(pos[1]), V(pos[2]), x0, x1, x2);
  } else {  // two strictly on each side
    const Vec3 x00 = X(pos[0], neg[0]), x01 = X(pos[0], neg[1]);
    const Vec3 x10 = X(pos[1], neg[0]), x11 = X(pos[1], neg[1]);
    emit_prism(out, weight, V(pos[0]), x00, x01, V(pos[1]), x10, x11);
    emit_prism(in, weight, V(neg[0]), x00, x10, V(neg[1]), x01, x11);
  }
}

Plane box_plane(const ConvexBox& box, int k) {
  return make_plane(Vec3{box.normal[k][0], box.normal[k][1], box.normal[k][2]}, box.offset[k]);
}

Side classify_box(const Tet& t, const ConvexBox& box, double eps) {
  bool inside = true;
  for (int k = 0; k < box.plane_count; ++k) {
    const Side side = classify(t, box_plane(box, k), eps);
    if (side == Side::outside) return Side::outside;
    inside = inside && side == Side::inside;
  }
  return inside ? Side::inside : Side::straddles;
}

Side classify_bounds(const Bounds& b, const ConvexBox& box, double eps) {
  for (int a = 0; a < 3; ++a) {
    if (coord(b.lo, a) >= box.aabb_max[a] || coord(b.hi, a) <= box.aabb_min[a]) {
      return Side::outside;
    }
  }
  const Vec3 c = (b.lo + b.hi) * 0.5;
  const Vec3 h = (b.hi - b.lo) * 0.5;
  bool inside = true;
  for (int k = 0; k < box.plane_count; ++k) {
    const Vec3 n{box.normal[k][0], box.normal[k][1], box.normal[k][2]};
    const double centre = dot(n, c) - box.offset[k];
    const double reach = (std::fabs(n.x) * h.x + std::fabs(n.y) * h.y) + std::fabs(n.z) * h.z;
    // Corners within eps of a plane count as on it, as vertices do.
    if (centre - reach > 2.0 * eps) return Side::outside;
    if (centre + reach > eps) inside = false;
  }
  return inside ? Side::inside : Side::straddles;
}

}  // namespace kubox_volume::detail
