// One-face moves of an arranged box.  Moving face k of box i to a new
// value changes only the slab between the old and the new face: growing
// covers U0 ∩ slab, shrinking uncovers X_i ∩ slab.  In the box's own frame
// the slab is an axis-aligned box, so each face keeps a list of the pieces
// near it in that frame, sorted by distance from the face; a query walks
// the list only as far as the slab reaches.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "quarn/volume/internal.h"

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
  double key = 0.0;  // the sort key: distance order before any cut
};

}  // namespace

// The pieces of one side of one face within `depth` of it, nearest first.
struct FaceList {
  bool built = false;
  double depth = 0.0;
  std::vector<LocalPiece> entries;
  PolyPool clipped;  // pieces cut to the lateral prism
};

struct BoxSlabs {
  double frame[9] = {};      // (Rᵀ)⁻¹ of the box, see Frame
  ConvexBox prisms[3];       // the box's lateral planes per axis
  FaceList grow[6], shrink[6];
};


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
  // From rows already inverted.
  Frame(const double* rows, bool) { std::copy(rows, rows + 9, r); }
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

// Which way a list runs: growing the maximum face or shrinking the minimum
// face reaches pieces in increasing order along the axis.
bool runs_up(int bound, bool grows) { return (bound >= 3) == grows; }

// Lists the pieces of the side's set that meet the region within `depth`
// of face `bound` (outside the box when growing, inside when shrinking).
void build_list(const Arrangement& arr, std::size_t i, int bound, bool grows, double depth,
                FaceList& list) {
  const ConvexBox& box = arr.boxes[i];
  const double* b = box.frame_bounds;
  const int axis = bound % 3;
  const double face = b[bound];
  const bool up = runs_up(bound, grows);
  double region_bounds[6];
  std::copy(b, b + 6, region_bounds);
  region_bounds[axis] = up ? face : face - depth;
  region_bounds[axis + 3] = up ? face + depth : face;
  if (!grows) {  // never beyond the opposite face
    region_bounds[axis] = std::fmax(region_bounds[axis], b[axis]);
    region_bounds[axis + 3] = std::fmin(region_bounds[axis + 3], b[axis + 3]);
  }
  list = FaceList{};
  list.built = true;
  list.depth = depth;
  const ConvexBox region = box_from_bounds(region_bounds, box.frame_rotation);
  if (region.empty) return;
  const Frame frame(box.frame_rotation);
  const double eps = arr.eps;
  const LabelledSet& set = grows ? arr.uncovered : arr.single[i];
  const double* lo = region_bounds;
  const double* hi = region_bounds + 3;
  const int u = (axis + 1) % 3, w = (axis + 2) % 3;
  for (const PieceGroup& g : set.groups) {
    if (detail::classify_bounds(g.bounds, region, eps) == Side::outside) continue;
    for (std::uint32_t k = g.begin; k < g.end; ++k) {
      LocalPiece lp = local_piece(arr, set, k, frame);
      bool meets = true;
      for (int a = 0; a < 3; ++a) meets = meets && lp.hi[a] > lo[a] + eps && lp.lo[a] < hi[a] - eps;
      if (!meets) continue;
      const bool lateral_inside = lp.lo[u] >= lo[u] - eps && lp.hi[u] <= hi[u] + eps &&
                                  lp.lo[w] >= lo[w] - eps && lp.hi[w] <= hi[w] + eps;
      if (!lateral_inside) lp.state = LocalPiece::needs_cut;
      lp.key = up ? lp.lo[axis] : -lp.hi[axis];
      list.entries.push_back(lp);
    }
  }
  std::stable_sort(list.entries.begin(), list.entries.end(),
                   [](const LocalPiece& x, const LocalPiece& y) { return x.key < y.key; });
}

// The cut of a reached piece to the box's lateral prism for `axis`.
void cut_to_prism(const Arrangement& arr, const LabelledSet& set, const ConvexBox& prism,
                  const Frame& frame, FaceList& list, LocalPiece& lp, detail::BoxScratch& scratch,
                  PolyPool& inner, PolyPool& kept) {
  inner.clear();
  kept.clear();
  detail::subtract_piece(arr.pool_of(set, lp.piece), set.polys[lp.piece], prism, Side::straddles,
                         arr.eps, kept, &inner, scratch);
  if (inner.polys.empty()) {
    lp.state = LocalPiece::cut_away;
    return;
  }
  list.clipped.append(inner, inner.polys[0]);
  lp.piece = static_cast<std::uint32_t>(list.clipped.size() - 1);
  lp.state = LocalPiece::cut;
  lp.volume6 = detail::weighted_volume6(inner, inner.polys[0]);
  local_bounds(inner, inner.polys[0], frame, lp);
}

// Six times vol(pieces ∩ slab) for the listed pieces, walking the list
// until the pieces start beyond the slab.  In the box's frame the slab is
// [lo, hi]; its world form `slab` is only needed for odd pieces that the
// prism cut could not settle.
double slab_volume6(const Arrangement& arr, const LabelledSet& set, FaceList& list, int axis,
                    bool up, const double* lo, const double* hi, const ConvexBox& slab,
                    const ConvexBox& prism, const Frame& frame) {
  const double eps = arr.eps;
  // The slab's planes across `axis`: the upper one as it is, the lower one
  // turned to bound the half-space below it.
  const detail::Plane upper = detail::box_plane(slab, 2 * axis + 1);
  const detail::Plane lower_out = detail::box_plane(slab, 2 * axis);
  const detail::Plane lower = detail::make_plane(lower_out.n * -1.0, -lower_out.d);
  const int u = (axis + 1) % 3, w = (axis + 2) % 3;
  detail::BoxScratch scratch;
  PolyPool in, out;
  double sum6 = 0.0;
  for (LocalPiece& lp : list.entries) {
    if (up ? lp.key >= hi[axis] - eps : -lp.key <= lo[axis] + eps) break;
    if (lp.state == LocalPiece::needs_cut) {
      cut_to_prism(arr, set, prism, frame, list, lp, scratch, in, out);
    }
    if (lp.state == LocalPiece::cut_away) continue;
    // A vertex within eps of a plane counts as on it, as in every cut.
    bool outside = false, inside = true;
    for (int a = 0; a < 3; ++a) {
      outside = outside || lp.hi[a] <= lo[a] + eps || lp.lo[a] >= hi[a] - eps;
      inside = inside && lp.lo[a] >= lo[a] - eps && lp.hi[a] <= hi[a] + eps;
    }
    if (outside) continue;
    if (inside) {
      sum6 += lp.volume6;
      continue;
    }
    const bool is_cut = lp.state == LocalPiece::cut;
    const PolyPool& pool = is_cut ? list.clipped : arr.pool_of(set, lp.piece);
    const Poly& piece = is_cut ? list.clipped.polys[lp.piece] : set.polys[lp.piece];
    const bool lateral_inside = lp.lo[u] >= lo[u] - eps && lp.hi[u] <= hi[u] + eps &&
                                lp.lo[w] >= lo[w] - eps && lp.hi[w] <= hi[w] + eps;
    if (lateral_inside) {
      // Only the two planes across `axis` cut it: the part below the upper
      // plane minus the part below the lower one.
      const double below_hi = lp.hi[axis] <= hi[axis] + eps
                                  ? lp.volume6
                                  : detail::clipped_volume6(pool, piece, upper, eps);
      const double below_lo = lp.lo[axis] >= lo[axis] - eps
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

double sum_set6(const LabelledSet& set) {
  double sum = 0.0;
  for (double v : set.volume6) sum += v;
  return sum;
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
  const int axis = bound % 3;
  const double u6 = arrangement.uncovered_volume6;
  if (box.empty) {
    return replacement_residual(arrangement, i, box_from_bounds(moved, box.frame_rotation));
  }
  // The box was valid, so its rotation is; the moved box is empty exactly
  // when the moved bounds are not valid.
  if (!std::isfinite(value) || !(moved[axis + 3] > moved[axis])) {
    // Box i drops out: everything it alone covered is uncovered again.
    return detail::finish_volume(u6 + sum_set6(arrangement.single[i]));
  }
  const double old = box.frame_bounds[bound];
  if (value == old) return detail::finish_volume(u6);
  const bool grows = bound >= 3 ? value > old : value < old;
  // The slab between the old and the new face, across the whole face.
  double slab_bounds[6];
  std::copy(box.frame_bounds, box.frame_bounds + 6, slab_bounds);
  slab_bounds[axis] = std::fmin(old, value);
  slab_bounds[axis + 3] = std::fmax(old, value);
  const ConvexBox slab = box_from_bounds(slab_bounds, box.frame_rotation);
  if (slab.empty) {
    return replacement_residual(arrangement, i, box_from_bounds(moved, box.frame_rotation));
  }
  auto& faces = arrangement.faces[i];
  if (!faces) {
    faces = std::make_shared<BoxSlabs>();
    const Frame frame(box.frame_rotation);
    std::copy(frame.r, frame.r + 9, faces->frame);
    for (int a = 0; a < 3; ++a) faces->prisms[a] = lateral_prism(box, a);
  }
  FaceList& list = grows ? faces->grow[bound] : faces->shrink[bound];
  const double reach = std::fabs(value - old);
  if (!list.built || reach > list.depth) {
    // A list reaches twice as far as the move that needs it, so the nearby
    // moves that follow reuse it.
    build_list(arrangement, i, bound, grows, std::fmax(2.0 * reach, 2.0 * list.depth), list);
  }
  const LabelledSet& set = grows ? arrangement.uncovered : arrangement.single[i];
  const double s6 = slab_volume6(arrangement, set, list, axis, runs_up(bound, grows), slab_bounds,
                                 slab_bounds + 3, slab, faces->prisms[axis], Frame(faces->frame, true));
  // Growing covers what was uncovered in the slab; shrinking uncovers what
  // box i alone covered there.
  return detail::finish_volume(grows ? u6 - s6 : u6 + s6);
}

}  // namespace kubox_volume
