// Residuals: pieces minus boxes, subtracted one box at a time.
#include <stdexcept>

#include "quarn/volume_internal.h"

namespace kubox_volume {

using detail::Plane;
using detail::Poly;
using detail::PolyPool;
using detail::Side;

namespace detail {

// Adds the weighted six-times volumes of polys begin up to end (end excluded) in pool order; an
// empty range gives 0.
double weighted_volume6(const PolyPool& pool, std::size_t begin, std::size_t end) {
  double sum = 0.0;
  for (std::size_t k = begin; k < end; ++k) sum += weighted_volume6(pool, pool.polys[k]);
  return sum;
}

// Rebuilds both volume caches from scratch: one entry per poly in pool order, then each group's
// total over its begin..end range. Run it only once pool and groups are final, because
// intersection_volume adds a wholly covered group's cached volume6 without looking at its pieces.
void sum_groups(PieceSet& set) {
  set.volume6.resize(set.pool.size());
  for (std::size_t k = 0; k < set.pool.size(); ++k) set.volume6[k] = weighted_volume6(set.pool, set.pool.polys[k]);
  for (PieceGroup& g : set.groups) {
    double sum = 0.0;
    for (std::uint32_t k = g.begin; k < g.end; ++k) sum += set.volume6[k];
    g.volume6 = sum;
  }
}

// Routes one piece by where it lies against the box. A piece beyond the box goes to kept
// unchanged, and a piece wholly inside goes to inside, or is dropped when inside is null. Only a
// straddling piece is clipped.
void subtract_piece(const PolyPool& from, const Poly& piece, const ConvexBox& box, Side side,
                    double eps, PolyPool& kept, PolyPool* inside, BoxScratch& scratch) {
  // Only an outside verdict from the caller is reused; any other is recomputed for this piece,
  // since a straddling group can still hold pieces lying wholly on one side.
  if (side != Side::outside) side = classify_box(from, piece, box, eps);
  if (side == Side::outside) {
    kept.append(from, piece);
    return;
  }
  if (side == Side::inside) {
    // Wholly covered: taken without clipping, so full cover gives exactly 0.
    if (inside) inside->append(from, piece);
    return;
  }
  peel_piece(from, piece, box, eps, kept, inside, scratch);
}

void peel_piece(const PolyPool& from, const Poly& piece, const ConvexBox& box, double eps,
                PolyPool& kept, PolyPool* inside, BoxScratch& scratch) {
  // Peel plane by plane: what lies beyond plane k is final, the rest (one
  // convex piece) goes on to plane k+1; what survives every plane is inside.
  // Planes that do not cut the rest leave it where it is, uncopied.
  const PolyPool* cur_pool = &from;
  Poly cur = piece;
  for (int k = 0; k < box.plane_count; ++k) {
    // The two scratch pools alternate: cur lives in one, so the next rest is written to the other,
    // and clearing the pool that holds cur would wipe it before split reads it. The first pass
    // writes to scratch.a because cur still lives in from.
    PolyPool& next = cur_pool == &scratch.a ? scratch.b : scratch.a;
    next.clear();
    const Side side =
        split(*cur_pool, cur, box_plane(box, k), eps, &next, &kept, scratch.split, false);
    // Plane k does not cut the rest, so cur and cur_pool stay as they are.
    if (side == Side::inside) continue;
    // The whole rest lies beyond plane k, so it is kept whole and nothing reaches inside.
    if (side == Side::outside) {
      kept.append(*cur_pool, cur);
      return;
    }
    // Nothing is left on the inner side, and everything already went to kept.
    if (next.polys.empty()) return;
    cur_pool = &next;
    cur = next.polys[0];
  }
  // What got past every plane is the covered part. It is collected for intersection and dropped
  // when subtracting.
  if (inside) inside->append(*cur_pool, cur);
}

}  // namespace detail

namespace {

// Depth-first form of chained subtraction: the fragments of one piece go
// through the remaining boxes before the next piece starts, which visits
// the final fragments in exactly the order of the chained piece sets.
struct Subtractor {
  std::span<const ConvexBox> boxes;
  // One verdict per box for the current group's bounds, refilled by the caller before each group.
  const Side* sides = nullptr;
  double eps = 0.0;
  double sum6 = 0.0;
  std::vector<PolyPool> kept;  // per depth: deeper calls only touch later entries
  detail::BoxScratch scratch;

  // Boxes the group lies beyond are skipped, and a box holding the whole group drops the fragment.
  // Otherwise the box is subtracted into kept[j] and each fragment recurses at j + 1; once past
  // the last box, the fragment's volume is added. kept[j] is only rewritten at depth j, so it
  // stays intact while the loop over it recurses.
  void run(const PolyPool& from, const Poly& piece, std::size_t j) {
    while (j < boxes.size() && sides[j] == Side::outside) ++j;
    if (j == boxes.size()) {
      sum6 += detail::weighted_volume6(from, piece);
      return;
    }
    if (sides[j] == Side::inside) return;
    PolyPool& out = kept[j];
    out.clear();
    detail::subtract_piece(from, piece, boxes[j], sides[j], eps, out, nullptr, scratch);
    for (std::size_t k = 0; k < out.polys.size(); ++k) run(out, out.polys[k], j + 1);
  }
};

// Empty boxes would only add depth levels that change nothing, so they are left out up front.
std::vector<ConvexBox> non_empty(std::span<const ConvexBox> boxes) {
  std::vector<ConvexBox> list;
  for (const ConvexBox& b : boxes) {
    if (!b.empty) list.push_back(b);
  }
  return list;
}

}  // namespace

double pieces_volume(const PieceSet& pieces) {
  return detail::finish_volume(detail::weighted_volume6(pieces.pool, 0, pieces.pool.size()));
}

// An empty box gives a copy of the input. Otherwise groups wholly inside the box vanish, and the
// rest are subtracted piece by piece into a fresh pool. Each surviving group keeps its old bounds,
// which still enclose its fragments.
std::shared_ptr<const PieceSet> subtract_box(const PieceSet& pieces, const ConvexBox& box) {
  auto out = std::make_shared<PieceSet>();
  if (box.empty) {
    *out = pieces;
    return out;
  }
  out->eps = pieces.eps;
  detail::BoxScratch scratch;
  for (const PieceGroup& g : pieces.groups) {
    const Side side = detail::classify_bounds(g.bounds, box, pieces.eps);
    if (side == Side::inside) continue;
    // end is filled in once this group's fragments are appended, and volume6 is set by sum_groups
    // below.
    PieceGroup group{static_cast<std::uint32_t>(out->pool.size()), 0, g.bounds, 0.0};
    for (std::uint32_t k = g.begin; k < g.end; ++k) {
      detail::subtract_piece(pieces.pool, pieces.pool.polys[k], box, side, pieces.eps, out->pool,
                             nullptr, scratch);
    }
    group.end = static_cast<std::uint32_t>(out->pool.size());
    // A group whose pieces were all covered is not kept, so no group has an empty range.
    if (group.end > group.begin) out->groups.push_back(group);
  }
  detail::sum_groups(*out);
  return out;
}

// Box verdicts are worked out once per group and shared by all its pieces, which then go
// depth-first through the boxes. With no non-empty box, each piece's volume is added as it stands.
double residual_volume(const PieceSet& pieces, std::span<const ConvexBox> boxes) {
  const std::vector<ConvexBox> list = non_empty(boxes);
  Subtractor sub;
  sub.boxes = list;
  sub.eps = pieces.eps;
  sub.kept.resize(list.size());
  std::vector<Side> sides(list.size());
  for (const PieceGroup& g : pieces.groups) {
    for (std::size_t j = 0; j < list.size(); ++j) {
      sides[j] = detail::classify_bounds(g.bounds, list[j], pieces.eps);
    }
    sub.sides = sides.data();
    for (std::uint32_t k = g.begin; k < g.end; ++k) sub.run(pieces.pool, pieces.pool.polys[k], 0);
  }
  return detail::finish_volume(sub.sum6);
}

double residual_volume(const Shape& shape, std::span<const ConvexBox> boxes) {
  return residual_volume(*shape.pieces, boxes);
}

// Groups beyond the box add nothing, and groups inside add their cached volume6. Only straddling
// groups are clipped: of each piece only the covered part in `in` is summed, while `out` takes the
// rest and is discarded.
double intersection_volume(const Shape& shape, const ConvexBox& box) {
  if (box.empty) return 0.0;
  const PieceSet& set = *shape.pieces;
  double sum6 = 0.0;
  PolyPool in, out;
  detail::BoxScratch scratch;
  for (const PieceGroup& g : set.groups) {
    const Side side = detail::classify_bounds(g.bounds, box, set.eps);
    if (side == Side::outside) continue;
    if (side == Side::inside) {
      sum6 += g.volume6;
      continue;
    }
    for (std::uint32_t k = g.begin; k < g.end; ++k) {
      in.clear();
      out.clear();
      detail::subtract_piece(set.pool, set.pool.polys[k], box, side, set.eps, out, &in, scratch);
      for (const Poly& f : in.polys) sum6 += detail::weighted_volume6(in, f);
    }
  }
  return detail::finish_volume(sum6);
}

}  // namespace kubox_volume
