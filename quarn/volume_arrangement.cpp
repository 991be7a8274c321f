// The arrangement of a shape's pieces against a box set, for the caches:
// every piece is split by the boxes and each fragment labelled by how many
// boxes cover it.  With U0 the uncovered fragments and X_j those covered
// by box j alone, the shape minus every box but i is U0 ∪ X_i.
#include <algorithm>
#include <stdexcept>

#include "quarn/volume_internal.h"

namespace kubox_volume {

using detail::Poly;
using detail::PolyPool;
using detail::Side;
using detail::Vec3;

namespace {

// A piece seen from one box's frame: its local bounds and volume; either a
// piece of the labelled set or one cut to the box's lateral prism.
struct LocalPiece {
  enum State : std::uint8_t { ready, needs_cut, cut, cut_away };
  std::uint32_t piece = 0;
  State state = ready;  // needs_cut: straddles the lateral prism, cut on first use
  double volume6 = 0.0;
  double lo[3] = {}, hi[3] = {};
  double key_lo = 0.0, key_hi = 0.0;  // bounds on the list's axis before a cut: the sort keys
};

// The pieces near one box in the box's own frame (local = R·world), where
// every one-face move of the box changes an axis-aligned slab.  For each
// axis: the uncovered pieces beyond the maximum face (sorted by their
// minimum on that axis) and beyond the minimum face (sorted by their
// maximum, descending), cut to the box's lateral prism for that axis; and
// the box's own pieces sorted both ways.  So a slab only ever cuts a piece
// across its axis.  Cuts to the prism are made when a slab first reaches
// a piece: most pieces are never reached.
struct BoxFrameIndex {
  ConvexBox prisms[3];       // the box's lateral planes per axis
  detail::PolyPool clipped;  // uncovered pieces cut to a lateral prism
  std::vector<LocalPiece> uncovered[3], own;
  std::vector<std::uint32_t> beyond_max[3], beyond_min[3];
  std::vector<std::uint32_t> own_by_min[3], own_by_max[3];
};

// Labelled pieces: a piece the boxes left whole is referenced in the
// shape's pool, a cut one lives in the arrangement's fragment pool.
struct LabelledSet {
  std::vector<Poly> polys;
  std::vector<std::uint8_t> cut;  // 1: in the fragment pool
  std::vector<double> volume6;    // per piece
  std::vector<PieceGroup> groups;
  std::size_t size() const { return polys.size(); }
};

}  // namespace

class Arrangement {
 public:
  double eps = 0.0;
  std::vector<ConvexBox> boxes;
  std::shared_ptr<const PieceSet> shape;  // owner of the referenced pieces
  PolyPool fragments;
  LabelledSet uncovered;            // U0
  std::vector<LabelledSet> single;  // X_j
  double uncovered_volume6 = 0.0;
  const PolyPool& pool_of(const LabelledSet& set, std::size_t k) const {
    return set.cut[k] ? fragments : shape->pool;
  }
  double volume6(const LabelledSet& set, std::size_t k) const { return set.volume6[k]; }
  // Built on the first face move of each box; an arrangement is meant for
  // one caller at a time.
  mutable std::vector<std::unique_ptr<BoxFrameIndex>> frames;
};

namespace {

// Follows one piece through the boxes from j on, counting covers; the
// fragments covered by two or more boxes are dropped as soon as they are.
struct Labeller {
  const std::vector<ConvexBox>& boxes;
  const Side* sides = nullptr;
  double eps = 0.0;
  Arrangement& out;
  std::vector<PolyPool> in, outside;  // per depth: deeper calls only touch later entries
  detail::BoxScratch scratch;

  void run(const PolyPool& from, const Poly& piece, std::size_t j, int count, std::size_t owner) {
    for (; j < boxes.size(); ++j) {
      if (boxes[j].empty || sides[j] == Side::outside) continue;
      const Side side = sides[j] == Side::inside ? Side::inside
                                                 : detail::classify_box(from, piece, boxes[j], eps);
      if (side == Side::outside) continue;
      if (side == Side::inside) {
        if (++count >= 2) return;
        owner = j;
        continue;
      }
      in[j].clear();
      outside[j].clear();
      detail::peel_piece(from, piece, boxes[j], eps, outside[j], count == 0 ? &in[j] : nullptr,
                         scratch);
      for (std::size_t k = 0; k < outside[j].size(); ++k) {
        run(outside[j], outside[j].polys[k], j + 1, count, owner);
      }
      for (std::size_t k = 0; k < in[j].size(); ++k) run(in[j], in[j].polys[k], j + 1, 1, j);
      return;
    }
    LabelledSet& to = count == 0 ? out.uncovered : out.single[owner];
    if (&from == &out.shape->pool) {
      to.polys.push_back(piece);
      to.cut.push_back(0);
      to.volume6.push_back(out.shape->volume6[&piece - out.shape->pool.polys.data()]);
    } else {
      out.fragments.append(from, piece);
      to.polys.push_back(out.fragments.polys.back());
      to.cut.push_back(1);
      to.volume6.push_back(detail::weighted_volume6(from, piece));
    }
  }
};

void close_group(LabelledSet& set, const detail::Bounds& bounds, std::uint32_t begin) {
  const auto end = static_cast<std::uint32_t>(set.size());
  if (end > begin) set.groups.push_back(PieceGroup{begin, end, bounds, 0.0});
}

double sum_range6(const Arrangement& arr, const LabelledSet& set, std::size_t begin, std::size_t end) {
  double sum = 0.0;
  for (std::size_t k = begin; k < end; ++k) sum += arr.volume6(set, k);
  return sum;
}

void sum_groups(const Arrangement& arr, LabelledSet& set) {
  for (PieceGroup& g : set.groups) g.volume6 = sum_range6(arr, set, g.begin, g.end);
}

// Six times vol(set \ box), groups outside the box taken whole.
double minus_box6(const Arrangement& arr, const LabelledSet& set, const ConvexBox& box, double eps,
                  PolyPool& kept, detail::BoxScratch& scratch) {
  double sum6 = 0.0;
  for (const PieceGroup& g : set.groups) {
    const Side side = box.empty ? Side::outside : detail::classify_bounds(g.bounds, box, eps);
    if (side == Side::outside) {
      sum6 += g.volume6;
      continue;
    }
    if (side == Side::inside) continue;
    for (std::uint32_t k = g.begin; k < g.end; ++k) {
      const PolyPool& pool = arr.pool_of(set, k);
      const Poly& p = set.polys[k];
      const Side ps = detail::classify_box(pool, p, box, eps);
      if (ps == Side::inside) continue;
      if (ps == Side::outside) {
        sum6 += detail::weighted_volume6(pool, p);
        continue;
      }
      kept.clear();
      detail::peel_piece(pool, p, box, eps, kept, nullptr, scratch);
      for (const Poly& f : kept.polys) sum6 += detail::weighted_volume6(kept, f);
    }
  }
  return sum6;
}

}  // namespace

std::shared_ptr<const Arrangement> arrange(const Shape& shape, std::span<const ConvexBox> boxes) {
  auto arr = std::make_shared<Arrangement>();
  const PieceSet& set = *shape.pieces;
  const std::size_t n = boxes.size();
  arr->eps = set.eps;
  arr->boxes.assign(boxes.begin(), boxes.end());
  arr->shape = shape.pieces;
  arr->single.resize(n);
  Labeller lab{arr->boxes, nullptr, set.eps, *arr, std::vector<PolyPool>(n), std::vector<PolyPool>(n), {}};
  std::vector<Side> sides(n);
  std::vector<std::uint32_t> begins(n);
  for (const PieceGroup& g : set.groups) {
    for (std::size_t j = 0; j < n; ++j) {
      sides[j] = boxes[j].empty ? Side::outside : detail::classify_bounds(g.bounds, boxes[j], set.eps);
      begins[j] = static_cast<std::uint32_t>(arr->single[j].size());
    }
    const auto u_begin = static_cast<std::uint32_t>(arr->uncovered.size());
    lab.sides = sides.data();
    for (std::uint32_t k = g.begin; k < g.end; ++k) lab.run(set.pool, set.pool.polys[k], 0, 0, 0);
    close_group(arr->uncovered, g.bounds, u_begin);
    for (std::size_t j = 0; j < n; ++j) close_group(arr->single[j], g.bounds, begins[j]);
  }
  sum_groups(*arr, arr->uncovered);
  for (LabelledSet& x : arr->single) sum_groups(*arr, x);
  arr->uncovered_volume6 = sum_range6(*arr, arr->uncovered, 0, arr->uncovered.size());
  arr->frames.resize(n);
  return arr;
}

double uncovered_volume(const Arrangement& arrangement) {
  return detail::finish_volume(arrangement.uncovered_volume6);
}

double replacement_residual(const Arrangement& arrangement, std::size_t i,
                            const ConvexBox& candidate) {
  if (i >= arrangement.boxes.size()) throw std::out_of_range("box index out of range");
  PolyPool kept;
  detail::BoxScratch scratch;
  const double u6 = minus_box6(arrangement, arrangement.uncovered, candidate, arrangement.eps, kept, scratch);
  const double x6 = minus_box6(arrangement, arrangement.single[i], candidate, arrangement.eps, kept, scratch);
  return detail::finish_volume(u6 + x6);
}

namespace {

// Local coordinates of a box built from bounds: world = Rᵀ·local, so
// local = (Rᵀ)⁻¹·world, which is R·world for a rotation (mirrored or not).
struct Frame {
  double r[9];  // rows of (Rᵀ)⁻¹
  explicit Frame(const double* rot) {
    // (Rᵀ)⁻¹ = (R⁻¹)ᵀ = cofactor matrix of R / det R.
    auto R = [&](int i, int j) { return rot[3 * i + j]; };
    const double c[9] = {R(1, 1) * R(2, 2) - R(1, 2) * R(2, 1), R(1, 2) * R(2, 0) - R(1, 0) * R(2, 2),
                         R(1, 0) * R(2, 1) - R(1, 1) * R(2, 0), R(0, 2) * R(2, 1) - R(0, 1) * R(2, 2),
                         R(0, 0) * R(2, 2) - R(0, 2) * R(2, 0), R(0, 1) * R(2, 0) - R(0, 0) * R(2, 1),
                         R(0, 1) * R(1, 2) - R(0, 2) * R(1, 1), R(0, 2) * R(1, 0) - R(0, 0) * R(1, 2),
                         R(0, 0) * R(1, 1) - R(0, 1) * R(1, 0)};
    const double det = (R(0, 0) * c[0] + R(0, 1) * c[1]) + R(0, 2) * c[2];
    for (int k = 0; k < 9; ++k) r[k] = c[k] / det;
  }
  Vec3 local(Vec3 p) const {
    return Vec3{(r[0] * p.x + r[1] * p.y) + r[2] * p.z, (r[3] * p.x + r[4] * p.y) + r[5] * p.z,
                (r[6] * p.x + r[7] * p.y) + r[8] * p.z};
  }
};

void local_bounds(const PolyPool& pool, const Poly& p, const Frame& frame, LocalPiece& lp) {
  const Vec3* v = pool.vertices(p);
  for (int a = 0; a < 3; ++a) {
    lp.lo[a] = HUGE_VAL;
    lp.hi[a] = -HUGE_VAL;
  }
  for (std::uint16_t i = 0; i < p.nv; ++i) {
    const Vec3 q = frame.local(v[i]);
    const double c[3] = {q.x, q.y, q.z};
    for (int a = 0; a < 3; ++a) {
      lp.lo[a] = c[a] < lp.lo[a] ? c[a] : lp.lo[a];
      lp.hi[a] = c[a] > lp.hi[a] ? c[a] : lp.hi[a];
    }
  }
}

Frame frame_of(const ConvexBox& box) { return Frame(box.frame_rotation); }

LocalPiece local_piece(const Arrangement& arr, const LabelledSet& set, std::uint32_t k,
                       const Frame& frame) {
  LocalPiece lp;
  lp.piece = k;
  lp.volume6 = arr.volume6(set, k);
  local_bounds(arr.pool_of(set, k), set.polys[k], frame, lp);
  return lp;
}

// The box's lateral planes for moves along `axis`: its four planes of the
// other two axes, as a box with no extent limit along `axis`.
ConvexBox lateral_prism(const ConvexBox& box, int axis) {
  ConvexBox prism;
  prism.empty = false;
  for (int k = 0; k < 6; ++k) {
    if (k / 2 == axis) continue;  // planes come in (min, max) pairs per local axis
    for (int j = 0; j < 3; ++j) prism.normal[prism.plane_count][j] = box.normal[k][j];
    prism.offset[prism.plane_count] = box.offset[k];
    ++prism.plane_count;
  }
  for (int j = 0; j < 3; ++j) {
    prism.aabb_min[j] = -HUGE_VAL;
    prism.aabb_max[j] = HUGE_VAL;
  }
  return prism;
}

BoxFrameIndex build_frame_index(const Arrangement& arr, std::size_t i) {
  const ConvexBox& box = arr.boxes[i];
  const Frame frame(box.frame_rotation);
  const double* b = box.frame_bounds;
  const double eps = arr.eps;
  const double margin = 4.0 * eps;
  BoxFrameIndex index;
  for (int a = 0; a < 3; ++a) index.prisms[a] = lateral_prism(box, a);
  for (const PieceGroup& g : arr.uncovered.groups) {
    bool near[3];
    for (int a = 0; a < 3; ++a) {
      near[a] = detail::classify_bounds(g.bounds, index.prisms[a], eps) != Side::outside;
    }
    if (!near[0] && !near[1] && !near[2]) continue;
    for (std::uint32_t k = g.begin; k < g.end; ++k) {
      const LocalPiece lp = local_piece(arr, arr.uncovered, k, frame);
      for (int a = 0; a < 3; ++a) {
        if (!near[a]) continue;
        const int u = (a + 1) % 3, w = (a + 2) % 3;
        const bool overlaps = lp.hi[u] > b[u] + eps && lp.lo[u] < b[u + 3] - eps &&
                              lp.hi[w] > b[w] + eps && lp.lo[w] < b[w + 3] - eps;
        const bool beyond = lp.hi[a] > b[a + 3] - margin || lp.lo[a] < b[a] + margin;
        if (!overlaps || !beyond) continue;
        const bool inside = lp.lo[u] >= b[u] - eps && lp.hi[u] <= b[u + 3] + eps &&
                            lp.lo[w] >= b[w] - eps && lp.hi[w] <= b[w + 3] + eps;
        const auto id = static_cast<std::uint32_t>(index.uncovered[a].size());
        if (lp.hi[a] > b[a + 3] - margin) index.beyond_max[a].push_back(id);
        if (lp.lo[a] < b[a] + margin) index.beyond_min[a].push_back(id);
        index.uncovered[a].push_back(lp);
        if (!inside) index.uncovered[a].back().state = LocalPiece::needs_cut;
      }
    }
  }
  const LabelledSet& own = arr.single[i];
  for (std::uint32_t k = 0; k < own.size(); ++k) index.own.push_back(local_piece(arr, own, k, frame));
  for (int a = 0; a < 3; ++a) {
    auto by_min = [a](const std::vector<LocalPiece>& list) {
      return [&list, a](std::uint32_t x, std::uint32_t y) { return list[x].lo[a] < list[y].lo[a]; };
    };
    auto by_max_desc = [a](const std::vector<LocalPiece>& list) {
      return [&list, a](std::uint32_t x, std::uint32_t y) { return list[x].hi[a] > list[y].hi[a]; };
    };
    std::stable_sort(index.beyond_max[a].begin(), index.beyond_max[a].end(), by_min(index.uncovered[a]));
    std::stable_sort(index.beyond_min[a].begin(), index.beyond_min[a].end(), by_max_desc(index.uncovered[a]));
    for (std::uint32_t k = 0; k < index.own.size(); ++k) {
      index.own_by_min[a].push_back(k);
      index.own_by_max[a].push_back(k);
    }
    std::stable_sort(index.own_by_min[a].begin(), index.own_by_min[a].end(), by_min(index.own));
    std::stable_sort(index.own_by_max[a].begin(), index.own_by_max[a].end(), by_max_desc(index.own));
  }
  return index;
}

// The cut of a reached piece to the box's lateral prism for `axis`.
void cut_to_prism(const Arrangement& arr, BoxFrameIndex& index, int axis, const Frame& frame,
                  LocalPiece& lp, detail::BoxScratch& scratch, PolyPool& inner, PolyPool& kept) {
  inner.clear();
  kept.clear();
  detail::subtract_piece(arr.pool_of(arr.uncovered, lp.piece), arr.uncovered.polys[lp.piece],
                         index.prisms[axis], Side::straddles, arr.eps, kept, &inner, scratch);
  lp.key_lo = lp.lo[axis];
  lp.key_hi = lp.hi[axis];
  if (inner.polys.empty()) {
    lp.state = LocalPiece::cut_away;
    return;
  }
  index.clipped.append(inner, inner.polys[0]);
  lp.piece = static_cast<std::uint32_t>(index.clipped.size() - 1);
  lp.state = LocalPiece::cut;
  lp.volume6 = detail::weighted_volume6(inner, inner.polys[0]);
  local_bounds(inner, inner.polys[0], frame, lp);
}

// Six times vol(pieces ∩ slab) over the listed pieces, in list order up to
// the first one that cannot reach the slab.  `slab_lo` / `slab_hi` are the
// slab's local bounds; `toward_max` says the list is sorted by minimum
// (ascending) rather than by maximum (descending) along `axis`.
double slab_volume6(const Arrangement& arr, const LabelledSet& set, BoxFrameIndex& index,
                    const Frame& frame, std::vector<LocalPiece>& pieces,
                    const std::vector<std::uint32_t>& order, int axis, bool toward_max,
                    const double* slab_lo, const double* slab_hi, const ConvexBox& slab, double eps,
                    detail::BoxScratch& scratch, PolyPool& in, PolyPool& out) {
  double sum6 = 0.0;
  // The slab's planes across `axis`: the upper one as it is, the lower one
  // turned to bound the half-space below it.
  const detail::Plane upper = detail::box_plane(slab, 2 * axis + 1);
  const detail::Plane lower_out = detail::box_plane(slab, 2 * axis);
  const detail::Plane lower = detail::make_plane(lower_out.n * -1.0, -lower_out.d);
  const PolyPool& clipped = index.clipped;
  for (std::uint32_t id : order) {
    LocalPiece& lp = pieces[id];
    // The lists are sorted by the bounds a piece had before any cut.
    const bool was_cut = lp.state == LocalPiece::cut || lp.state == LocalPiece::cut_away;
    const double key_lo = was_cut ? lp.key_lo : lp.lo[axis];
    const double key_hi = was_cut ? lp.key_hi : lp.hi[axis];
    if (toward_max ? key_lo >= slab_hi[axis] - eps : key_hi <= slab_lo[axis] + eps) break;
    // A vertex within eps of a plane counts as on it, as in every cut.
    bool outside = false, inside = true;
    for (int a = 0; a < 3; ++a) {
      outside = outside || lp.hi[a] <= slab_lo[a] + eps || lp.lo[a] >= slab_hi[a] - eps;
      inside = inside && lp.lo[a] >= slab_lo[a] - eps && lp.hi[a] <= slab_hi[a] + eps;
    }
    if (outside) continue;
    if (lp.state == LocalPiece::needs_cut) {
      cut_to_prism(arr, index, axis, frame, lp, scratch, in, out);
      if (lp.state == LocalPiece::cut_away) continue;
      outside = false;
      inside = true;
      for (int a = 0; a < 3; ++a) {
        outside = outside || lp.hi[a] <= slab_lo[a] + eps || lp.lo[a] >= slab_hi[a] - eps;
        inside = inside && lp.lo[a] >= slab_lo[a] - eps && lp.hi[a] <= slab_hi[a] + eps;
      }
      if (outside) continue;
    }
    if (lp.state == LocalPiece::cut_away) continue;
    if (inside) {
      sum6 += lp.volume6;
      continue;
    }
    const bool is_cut = lp.state == LocalPiece::cut;
    const PolyPool& pool = is_cut ? clipped : arr.pool_of(set, lp.piece);
    const Poly& piece = is_cut ? clipped.polys[lp.piece] : set.polys[lp.piece];
    const int u = (axis + 1) % 3, w = (axis + 2) % 3;
    const bool lateral_inside = lp.lo[u] >= slab_lo[u] - eps && lp.hi[u] <= slab_hi[u] + eps &&
                                lp.lo[w] >= slab_lo[w] - eps && lp.hi[w] <= slab_hi[w] + eps;
    if (lateral_inside) {
      // Only the two planes across `axis` cut it: the part below the upper
      // plane minus the part below the lower one.
      const double below_hi = lp.hi[axis] <= slab_hi[axis] + eps
                                  ? lp.volume6
                                  : detail::clipped_volume6(pool, piece, upper, eps);
      const double below_lo = lp.lo[axis] >= slab_lo[axis] - eps
                                  ? 0.0
                                  : detail::clipped_volume6(pool, piece, lower, eps);
      sum6 += below_hi - below_lo;
      continue;
    }
    in.clear();
    out.clear();
    detail::subtract_piece(pool, piece, slab, Side::straddles, eps, out, &in, scratch);
    for (const Poly& f : in.polys) sum6 += detail::weighted_volume6(in, f);
  }
  return sum6;
}

}  // namespace

double face_move_residual(const Arrangement& arrangement, std::size_t i, int bound, double value) {
  if (i >= arrangement.boxes.size()) throw std::out_of_range("box index out of range");
  if (bound < 0 || bound > 5) throw std::out_of_range("bound index out of range");
  const ConvexBox& box = arrangement.boxes[i];
  if (!box.has_frame) throw std::invalid_argument("box has no frame of its own");
  double moved[6];
  std::copy(box.frame_bounds, box.frame_bounds + 6, moved);
  moved[bound] = value;
  const ConvexBox candidate = box_from_bounds(moved, box.frame_rotation);
  const double u6 = arrangement.uncovered_volume6;
  if (candidate.empty) {
    // Box i drops out: everything it alone covered is uncovered again.
    const LabelledSet& own = arrangement.single[i];
    return detail::finish_volume(u6 + sum_range6(arrangement, own, 0, own.size()));
  }
  if (box.empty) return replacement_residual(arrangement, i, candidate);
  const double old = box.frame_bounds[bound];
  if (value == old) return detail::finish_volume(u6);
  auto& frame = arrangement.frames[i];
  if (!frame) frame = std::make_unique<BoxFrameIndex>(build_frame_index(arrangement, i));
  const int axis = bound % 3;
  const bool max_face = bound >= 3;
  const bool grows = max_face ? value > old : value < old;
  // The slab between the old and the new face, across the whole face.
  double slab_bounds[6];
  std::copy(box.frame_bounds, box.frame_bounds + 6, slab_bounds);
  slab_bounds[axis] = std::fmin(old, value);
  slab_bounds[axis + 3] = std::fmax(old, value);
  const ConvexBox slab = box_from_bounds(slab_bounds, box.frame_rotation);
  if (slab.empty) return replacement_residual(arrangement, i, candidate);
  detail::BoxScratch scratch;
  PolyPool in, out;
  BoxFrameIndex& index = *frame;
  if (grows) {
    // The new slab covers what was uncovered in it.
    const auto& order = max_face ? index.beyond_max[axis] : index.beyond_min[axis];
    const double s6 = slab_volume6(arrangement, arrangement.uncovered, index, frame_of(box),
                                   index.uncovered[axis], order, axis, max_face,
                                   slab_bounds, slab_bounds + 3, slab, arrangement.eps, scratch, in, out);
    return detail::finish_volume(u6 - s6);
  }
  // The slab given up is uncovered where box i alone covered it.
  const auto& order = max_face ? index.own_by_max[axis] : index.own_by_min[axis];
  const double s6 = slab_volume6(arrangement, arrangement.single[i], index, frame_of(box), index.own,
                                 order, axis, !max_face,
                                 slab_bounds, slab_bounds + 3, slab, arrangement.eps, scratch, in, out);
  return detail::finish_volume(u6 + s6);
}

}  // namespace kubox_volume
