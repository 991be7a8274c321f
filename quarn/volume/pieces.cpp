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

namespace {

// Six times the signed volumes of cones from the origin over a polygon
// q(0), ..., q(m − 1) (corners relative to the apex).  Two evaluations:
//
// The plain fan, Σ q_0 · (q_k × q_{k+1}), rounds each term at about the
// cube of the corners' distance from the apex: fine for a round piece,
// but for a long, thin one (a sliver of a cut, a hull reaching far out)
// the rounding can be thousands of times its volume.
template <class Corner>
double fan_volume6(int m, Corner q) {
  const Vec3 a = q(0);
  double sum = 0.0;
  for (int k = 1; k + 1 < m; ++k) sum += dot(a, cross(q(k), q(k + 1)));
  return sum;
}

// The careful fan, q_s · Σ (q_k − q_s) × (q_{k+1} − q_s) from the corner
// q_s nearest the apex: the rounding, about the face's edges squared, is
// multiplied only by that short lever arm, not by the face's length.
template <class Corner>
double careful_fan_volume6(int m, Corner q) {
  int s = 0;
  double nearest = HUGE_VAL;
  for (int k = 0; k < m; ++k) {
    const Vec3 c = q(k);
    const double d = dot(c, c);
    if (d < nearest) nearest = d, s = k;
  }
  const Vec3 apex_to_s = q(s);
  Vec3 area2{};
  int k = s + 1 < m ? s + 1 : 0;
  Vec3 a = q(k) - apex_to_s;
  for (int step = 2; step < m; ++step) {
    k = k + 1 < m ? k + 1 : 0;
    const Vec3 b = q(k) - apex_to_s;
    area2 = area2 + cross(a, b);
    a = b;
  }
  return dot(apex_to_s, area2);
}

// A bound on the plain fans' rounding over `triangles` fan triangles whose
// corners lie within `reach` of the apex on every axis: each term is a
// determinant of three vectors no longer than √3·reach, evaluated with a
// few roundings, and the terms are summed.
double fan_rounding_bound(double reach, std::uint32_t triangles) {
  const double length = 1.7320508075688774 * reach;
  return 8.0 * 0x1p-53 * triangles * (length * length * length);
}

// How far the n points reach from o along any axis: from their bounding
// box, in plain comparisons (this runs for every piece measured).
double reach_from(const Vec3* v, int n, Vec3 o) {
  Vec3 lo = v[0], hi = v[0];
  for (int k = 1; k < n; ++k) {
    lo.x = v[k].x < lo.x ? v[k].x : lo.x;
    lo.y = v[k].y < lo.y ? v[k].y : lo.y;
    lo.z = v[k].z < lo.z ? v[k].z : lo.z;
    hi.x = v[k].x > hi.x ? v[k].x : hi.x;
    hi.y = v[k].y > hi.y ? v[k].y : hi.y;
    hi.z = v[k].z > hi.z ? v[k].z : hi.z;
  }
  const Vec3 a = hi - o, b = o - lo;
  const double rx = a.x > b.x ? a.x : b.x, ry = a.y > b.y ? a.y : b.y, rz = a.z > b.z ? a.z : b.z;
  const double r = rx > ry ? rx : ry;
  return r > rz ? r : rz;
}

// The plain sum is kept when its rounding bound is below a float's
// resolution of its value (2^-24: less than rounding any corner to float
// can move it), as for every piece that is not a needle; otherwise the
// careful one is taken.
bool plain_is_close(double sum6, double bound) { return bound <= 0x1p-24 * std::fabs(sum6); }

}  // namespace

double weighted_volume6(const PolyPool& pool, const Poly& p) {
  // Every face coned from the piece's first vertex: the signed sum is six
  // times the volume.
  const Vec3* v = pool.vertices(p);
  const Vec3 o = v[0];
  auto faces_sum = [&](auto&& face_volume6) {
    const std::uint16_t* idx = pool.index.data() + p.i0;
    double sum = 0.0;
    for (std::uint32_t f = 0; f < p.nf; ++f) {
      const std::uint16_t m = pool.face_size[p.f0 + f];
      sum += face_volume6(m, [&](int k) { return v[idx[k]] - o; });
      idx += m;
    }
    return sum;
  };
  const double plain = faces_sum([](int m, auto q) { return fan_volume6(m, q); });
  const double reach = reach_from(v, p.nv, o);
  // A closed piece has 2·nv − 4 fan triangles.
  const std::uint32_t triangles = 2u * p.nv;
  if (plain_is_close(plain, fan_rounding_bound(reach, triangles))) return p.weight * plain;
  return p.weight * faces_sum([](int m, auto q) { return careful_fan_volume6(m, q); });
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

// Faces are written straight into the pools and dropped again when fewer
// than three corners remain on a side.
void close_face(PolyPool& pool, Poly& q, std::size_t start) {
  const std::size_t m = pool.index.size() - start;
  if (m >= 3) {
    pool.face_size.push_back(static_cast<std::uint16_t>(m));
    ++q.nf;
  } else {
    pool.index.resize(start);
  }
}

// The walk of one side along one face: the vertices on that side and the
// crossing points, in face order.  Where the walk passes vertices of the
// other side it jumps across the plane; that jump is a chord, an edge that
// only the cap can match.  Chords are kept even when the face itself has
// too few corners to stay.
struct FaceWalk {
  PolyPool& pool;
  std::vector<SplitScratch::Chord>& chords;
  std::size_t start;
  int first = -1, last = -1;
  bool skipped = false;    // other-side vertices since the last point
  bool skipped_before_first = false;

  FaceWalk(PolyPool& p, std::vector<SplitScratch::Chord>& c)
      : pool(p), chords(c), start(p.index.size()) {}
  void skip() { skipped = true; }
  void put(int id) {
    if (last < 0) {
      first = id;
      skipped_before_first = skipped;
    } else if (skipped) {
      chords.push_back(SplitScratch::Chord{last, id});
    }
    last = id;
    skipped = false;
    pool.index.push_back(static_cast<std::uint16_t>(id));
  }
  void close(Poly& q) {
    if ((skipped || skipped_before_first) && first >= 0 && first != last) {
      chords.push_back(SplitScratch::Chord{last, first});
    }
    close_face(pool, q, start);
  }
};

// The cap of one side: its faces run along every chord in reverse, so each
// chord's edge is matched.  For a convex cut the chords form one cycle, the
// polygon in which the plane meets the piece; snapped vertices lying inside
// a cut face are on no chord and stay out of it.
void close_caps(PolyPool& pool, Poly& q, std::vector<SplitScratch::Chord>& chords) {
  while (!chords.empty()) {
    const SplitScratch::Chord seed = chords.back();
    chords.pop_back();
    const std::size_t start = pool.index.size();
    pool.index.push_back(static_cast<std::uint16_t>(seed.to));
    int at = seed.from;
    while (at != seed.to) {
      pool.index.push_back(static_cast<std::uint16_t>(at));
      std::size_t k = 0;
      while (k < chords.size() && chords[k].to != at) ++k;
      if (k == chords.size()) break;  // an open chain: closed where it ends
      at = chords[k].from;
      chords[k] = chords.back();
      chords.pop_back();
    }
    close_face(pool, q, start);
  }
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
  s.in_chords.clear();
  s.out_chords.clear();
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
    return s.crossings.back();
  };
  const std::uint16_t* idx = from.index.data() + p.i0;
  for (std::uint32_t f = 0; f < p.nf; ++f) {
    const std::uint16_t m = from.face_size[p.f0 + f];
    FaceWalk walk_in(pin, s.in_chords), walk_out(pout, s.out_chords);
    for (std::uint16_t k = 0; k < m; ++k) {
      const std::uint16_t a = idx[k], b = idx[k + 1 == m ? 0 : k + 1];
      if (s.dist[a] <= 0.0) walk_in.put(s.in_id[a]); else walk_in.skip();
      if (s.dist[a] >= 0.0) walk_out.put(s.out_id[a]); else walk_out.skip();
      if ((s.dist[a] > 0.0 && s.dist[b] < 0.0) || (s.dist[a] < 0.0 && s.dist[b] > 0.0)) {
        const auto& c = crossing(a, b);
        walk_in.put(c.in_id);
        walk_out.put(c.out_id);
      }
    }
    walk_in.close(qin);
    walk_out.close(qout);
    idx += m;
  }
  close_caps(pin, qin, s.in_chords);
  close_caps(pout, qout, s.out_chords);
  finish_piece(pin, qin);
  finish_piece(pout, qout);
  return Side::straddles;
}

double clipped_volume6(const PolyPool& pool, const Poly& p, const Plane& plane, double eps) {
  // Each face corner adds at most itself and one cut point to a clipped
  // face, so with at most 128 vertices no face outgrows the stack buffers
  // below, whatever the snapped sides; larger pieces are cut for real.
  if (p.nv > 128) {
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
  // Plain arrays, left uninitialised, since this runs for every slab piece.
  double px[258], py[258], pz[258];
  auto faces_sum = [&](auto&& face_volume6) {
    double sum = 0.0;
    const std::uint16_t* idx = pool.index.data() + p.i0;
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
      if (n >= 3) sum += face_volume6(n, [&](int k) { return Vec3{px[k], py[k], pz[k]}; });
      idx += m;
    }
    return sum;
  };
  const double plain = faces_sum([](int m, auto q) { return fan_volume6(m, q); });
  // Cut points lie between vertices, so the vertices' reach bounds theirs;
  // a clipped piece has at most 2·nv − 4 + nf fan triangles (the cap's
  // corners add one per face).
  const double reach = reach_from(v, p.nv, o);
  const std::uint32_t triangles = 2u * p.nv + p.nf;
  const double sum = plain_is_close(plain, fan_rounding_bound(reach, triangles))
                         ? plain
                         : faces_sum([](int m, auto q) { return careful_fan_volume6(m, q); });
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
