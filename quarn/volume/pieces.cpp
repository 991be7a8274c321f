// Plane cuts of convex pieces.
#include "quarn/volume/pieces.h"

#include <algorithm>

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

void PolyPool::append(const PolyPool& from, const Poly& p) {
  Poly q = p;
  q.v0 = static_cast<std::uint32_t>(verts.size());
  q.f0 = static_cast<std::uint32_t>(face_size.size());
  q.i0 = static_cast<std::uint32_t>(index.size());
  verts.insert(verts.end(), from.verts.begin() + p.v0, from.verts.begin() + p.v0 + p.nv);
  face_size.insert(face_size.end(), from.face_size.begin() + p.f0,
                   from.face_size.begin() + p.f0 + p.nf);
  std::uint32_t ni = 0;
  for (std::uint32_t f = 0; f < p.nf; ++f) ni += from.face_size[p.f0 + f];
  index.insert(index.end(), from.index.begin() + p.i0, from.index.begin() + p.i0 + ni);
  polys.push_back(q);
}

void PolyPool::append_cell(Vec3 lo, Vec3 hi, int weight) {
  Poly q;
  q.v0 = static_cast<std::uint32_t>(verts.size());
  q.f0 = static_cast<std::uint32_t>(face_size.size());
  q.i0 = static_cast<std::uint32_t>(index.size());
  q.nv = 8;
  q.nf = 6;
  q.weight = weight;
  for (int c = 0; c < 8; ++c) {
    verts.push_back(Vec3{(c & 1) ? hi.x : lo.x, (c & 2) ? hi.y : lo.y, (c & 4) ? hi.z : lo.z});
  }
  // Corner c has x from bit 0, y from bit 1, z from bit 2; faces run
  // counter-clockwise seen from outside.
  static const std::uint16_t faces[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                            {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
  for (const auto& f : faces) {
    face_size.push_back(4);
    index.insert(index.end(), f, f + 4);
  }
  polys.push_back(q);
}

double weighted_volume6(const PolyPool& pool, const Poly& p) {
  // Fan every face from its first vertex and cone it from the piece's
  // first vertex: the signed sum is six times the volume.
  const Vec3* v = pool.vertices(p);
  const std::uint16_t* idx = pool.index.data() + p.i0;
  const Vec3 o = v[0];
  double sum = 0.0;
  for (std::uint32_t f = 0; f < p.nf; ++f) {
    const std::uint16_t m = pool.face_size[p.f0 + f];
    const Vec3 a = v[idx[0]] - o;
    for (std::uint16_t k = 1; k + 1 < m; ++k) {
      sum += dot(a, cross(v[idx[k]] - o, v[idx[k + 1]] - o));
    }
    idx += m;
  }
  return p.weight * sum;
}

Side classify(const PolyPool& pool, const Poly& p, const Plane& plane, double eps) {
  bool any_in = false, any_out = false;
  const Vec3* v = pool.vertices(p);
  for (std::uint16_t k = 0; k < p.nv; ++k) {
    const double s = snapped_distance(plane, v[k], eps);
    any_in = any_in || s < 0.0;
    any_out = any_out || s > 0.0;
  }
  if (!any_out) return Side::inside;
  if (!any_in) return Side::outside;
  return Side::straddles;
}

Plane box_plane(const ConvexBox& box, int k) {
  return make_plane(Vec3{box.normal[k][0], box.normal[k][1], box.normal[k][2]}, box.offset[k]);
}

Side classify_box(const PolyPool& pool, const Poly& p, const ConvexBox& box, double eps) {
  bool inside = true;
  const Vec3* v = pool.vertices(p);
  for (int k = 0; k < box.plane_count; ++k) {
    const Vec3 n{box.normal[k][0], box.normal[k][1], box.normal[k][2]};
    const double d = box.offset[k];
    bool any_in = false, any_out = false;
    for (std::uint16_t i = 0; i < p.nv; ++i) {
      const double s = dot(n, v[i]) - d;
      any_in = any_in || s < -eps;
      any_out = any_out || s > eps;
    }
    if (any_out && !any_in) return Side::outside;  // as classify() for this plane
    inside = inside && !any_out;
  }
  return inside ? Side::inside : Side::straddles;
}

namespace {

// A pseudo-angle in [0, 4) increasing counter-clockwise, without trigonometry.
double pseudo_angle(double x, double y) {
  const double r = x / (std::fabs(x) + std::fabs(y));
  return y >= 0.0 ? 1.0 - r : 3.0 + r;
}

// Starts a piece in `pool` and returns it for filling.
Poly begin_piece(const PolyPool& pool, int weight) {
  Poly q;
  q.v0 = static_cast<std::uint32_t>(pool.verts.size());
  q.f0 = static_cast<std::uint32_t>(pool.face_size.size());
  q.i0 = static_cast<std::uint32_t>(pool.index.size());
  q.weight = weight;
  return q;
}

void finish_piece(PolyPool& pool, Poly& q) {
  q.nv = static_cast<std::uint16_t>(pool.verts.size() - q.v0);
  if (q.nf >= 4) {
    pool.polys.push_back(q);
  } else {  // nothing solid on this side: undo
    pool.verts.resize(q.v0);
    pool.face_size.resize(q.f0);
    pool.index.resize(q.i0);
  }
}

}  // namespace

Side split(const PolyPool& from, const Poly& p, const Plane& plane, double eps, PolyPool* in,
           PolyPool* out, SplitScratch& s, bool copy_whole) {
  const Vec3* v = from.vertices(p);
  s.dist.resize(p.nv);
  bool any_pos = false, any_neg = false;
  for (std::uint16_t k = 0; k < p.nv; ++k) {
    s.dist[k] = snapped_distance(plane, v[k], eps);
    any_pos = any_pos || s.dist[k] > 0.0;
    any_neg = any_neg || s.dist[k] < 0.0;
  }
  if (!any_pos) {
    if (in && copy_whole) in->append(from, p);
    return Side::inside;
  }
  if (!any_neg) {
    if (out && copy_whole) out->append(from, p);
    return Side::outside;
  }
  if (!in && !out) return Side::straddles;
  // A scratch pool stands in for a dropped side so the walk stays uniform.
  s.sink.clear();
  PolyPool& pin = in ? *in : s.sink;
  PolyPool& pout = out ? *out : s.sink;
  Poly qin = begin_piece(pin, p.weight), qout = begin_piece(pout, p.weight);
  s.in_id.assign(p.nv, -1);
  s.out_id.assign(p.nv, -1);
  for (std::uint16_t k = 0; k < p.nv; ++k) {
    if (s.dist[k] <= 0.0) {
      s.in_id[k] = static_cast<int>(pin.verts.size() - qin.v0);
      pin.verts.push_back(v[k]);
    }
    if (s.dist[k] >= 0.0) {
      s.out_id[k] = static_cast<int>(pout.verts.size() - qout.v0);
      pout.verts.push_back(v[k]);
    }
  }
  s.crossings.clear();
  s.cap.clear();
  for (std::uint16_t k = 0; k < p.nv; ++k) {
    if (s.dist[k] == 0.0) s.cap.push_back(SplitScratch::CapPoint{0.0, s.in_id[k], s.out_id[k]});
  }
  // The crossing point of edge (a, b), made once and shared by both faces
  // of the edge and both sides.
  auto crossing = [&](std::uint16_t a, std::uint16_t b) -> const SplitScratch::Crossing& {
    const std::uint16_t lo = std::min(a, b), hi = std::max(a, b);
    for (const auto& c : s.crossings) {
      if (c.a == lo && c.b == hi) return c;
    }
    const std::uint16_t pos = s.dist[a] > 0.0 ? a : b, neg = s.dist[a] > 0.0 ? b : a;
    const double t = s.dist[pos] / (s.dist[pos] - s.dist[neg]);
    Vec3 x = v[pos] + (v[neg] - v[pos]) * t;
    if (plane.axis >= 0) set_coord(x, plane.axis, plane.d * coord(plane.n, plane.axis));
    const int iin = static_cast<int>(pin.verts.size() - qin.v0);
    const int iout = static_cast<int>(pout.verts.size() - qout.v0);
    pin.verts.push_back(x);
    pout.verts.push_back(x);
    s.crossings.push_back(SplitScratch::Crossing{lo, hi, iin, iout});
    s.cap.push_back(SplitScratch::CapPoint{0.0, iin, iout});
    return s.crossings.back();
  };
  // Faces are written straight into the pools and dropped again when fewer
  // than three corners remain on a side.
  auto close_face = [](PolyPool& pool, Poly& q, std::size_t start) {
    const std::size_t m = pool.index.size() - start;
    if (m >= 3) {
      pool.face_size.push_back(static_cast<std::uint16_t>(m));
      ++q.nf;
    } else {
      pool.index.resize(start);
    }
  };
  const std::uint16_t* idx = from.index.data() + p.i0;
  for (std::uint32_t f = 0; f < p.nf; ++f) {
    const std::uint16_t m = from.face_size[p.f0 + f];
    const std::size_t in_start = pin.index.size(), out_start = pout.index.size();
    for (std::uint16_t k = 0; k < m; ++k) {
      const std::uint16_t a = idx[k], b = idx[k + 1 == m ? 0 : k + 1];
      if (s.dist[a] <= 0.0) pin.index.push_back(static_cast<std::uint16_t>(s.in_id[a]));
      if (s.dist[a] >= 0.0) pout.index.push_back(static_cast<std::uint16_t>(s.out_id[a]));
      if ((s.dist[a] > 0.0 && s.dist[b] < 0.0) || (s.dist[a] < 0.0 && s.dist[b] > 0.0)) {
        const auto& c = crossing(a, b);
        pin.index.push_back(static_cast<std::uint16_t>(c.in_id));
        pout.index.push_back(static_cast<std::uint16_t>(c.out_id));
      }
    }
    close_face(pin, qin, in_start);
    close_face(pout, qout, out_start);
    idx += m;
  }
  // The cap: every point on the plane, in angular order about the normal
  // (counter-clockwise seen from outside the inner part).
  if (s.cap.size() >= 3) {
    const Vec3 n = plane.n;
    const Vec3 helper = std::fabs(n.x) < 0.6 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
    Vec3 u = cross(helper, n);
    u = u * (1.0 / std::sqrt(dot(u, u)));
    const Vec3 w = cross(n, u);
    Vec3 centre{};
    for (const auto& c : s.cap) centre = centre + pin.verts[qin.v0 + c.in_id];
    centre = centre * (1.0 / static_cast<double>(s.cap.size()));
    for (auto& c : s.cap) {
      const Vec3 d = pin.verts[qin.v0 + c.in_id] - centre;
      c.angle = pseudo_angle(dot(d, u), dot(d, w));
    }
    // Insertion sort: caps have a handful of points.
    for (std::size_t k = 1; k < s.cap.size(); ++k) {
      const SplitScratch::CapPoint c = s.cap[k];
      std::size_t m = k;
      for (; m > 0 && s.cap[m - 1].angle > c.angle; --m) s.cap[m] = s.cap[m - 1];
      s.cap[m] = c;
    }
    const std::size_t in_start = pin.index.size(), out_start = pout.index.size();
    for (const auto& c : s.cap) pin.index.push_back(static_cast<std::uint16_t>(c.in_id));
    // The same points on the outer side, in reverse order.
    for (auto it = s.cap.rbegin(); it != s.cap.rend(); ++it) {
      pout.index.push_back(static_cast<std::uint16_t>(it->out_id));
    }
    close_face(pin, qin, in_start);
    close_face(pout, qout, out_start);
  }
  finish_piece(pin, qin);
  finish_piece(pout, qout);
  return Side::straddles;
}

double clipped_volume6(const PolyPool& pool, const Poly& p, const Plane& plane, double eps) {
  if (p.nv > 256) {  // beyond the stack buffers: cut it for real
    PolyPool in;
    SplitScratch scratch;
    split(pool, p, plane, eps, &in, nullptr, scratch);
    return in.polys.empty() ? 0.0 : weighted_volume6(in, in.polys[0]);
  }
  const Vec3* v = pool.vertices(p);
  double dist[256];
  const int nv = p.nv < 256 ? p.nv : 256;
  bool any_out = false, any_in = false;
  for (int k = 0; k < nv; ++k) {
    dist[k] = snapped_distance(plane, v[k], eps);
    any_out = any_out || dist[k] > 0.0;
    any_in = any_in || dist[k] < 0.0;
  }
  if (!any_out) return weighted_volume6(pool, p);
  if (!any_in) return 0.0;
  // The cone apex: the first vertex moved onto the plane.
  const Vec3 o = v[0] - plane.n * (dot(plane.n, v[0]) - plane.d);
  auto cut = [&](int a, int b) {  // a strictly outside, b strictly inside
    const double t = dist[a] / (dist[a] - dist[b]);
    Vec3 x = v[a] + (v[b] - v[a]) * t;
    if (plane.axis >= 0) set_coord(x, plane.axis, plane.d * coord(plane.n, plane.axis));
    return x;
  };
  double sum = 0.0;
  const std::uint16_t* idx = pool.index.data() + p.i0;
  // A clipped face has at most one corner more than the piece has vertices;
  // plain arrays, left uninitialised, since this runs for every slab piece.
  double px[258], py[258], pz[258];
  for (std::uint32_t f = 0; f < p.nf; ++f) {
    const std::uint16_t m = pool.face_size[p.f0 + f];
    int n = 0;
    auto put = [&](Vec3 q) {
      px[n] = q.x;
      py[n] = q.y;
      pz[n] = q.z;
      ++n;
    };
    for (std::uint16_t k = 0; k < m; ++k) {
      const int a = idx[k], b = idx[k + 1 == m ? 0 : k + 1];
      if (dist[a] <= 0.0) put(v[a] - o);
      if (dist[a] > 0.0 && dist[b] < 0.0) put(cut(a, b) - o);
      else if (dist[a] < 0.0 && dist[b] > 0.0) put(cut(b, a) - o);
    }
    const Vec3 first{px[0], py[0], pz[0]};
    for (int k = 1; k + 1 < n; ++k) {
      sum += dot(first, cross(Vec3{px[k], py[k], pz[k]}, Vec3{px[k + 1], py[k + 1], pz[k + 1]}));
    }
    idx += m;
  }
  return p.weight * sum;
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
