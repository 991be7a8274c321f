// Residuals: pieces minus boxes, subtracted one box at a time.
#include <stdexcept>

#include "quarn/volume/internal.h"

namespace kubox_volume {

using detail::Plane;
using detail::Poly;
using detail::PolyPool;
using detail::Side;

namespace detail {

void sum_groups(PieceBlock& block) {
  block.volume6.resize(block.pool.size());
  for (std::size_t k = 0; k < block.pool.size(); ++k) {
    block.volume6[k] = weighted_volume6(block.pool, block.pool.polys[k]);
  }
  for (PieceGroup& g : block.groups) {
    double sum = 0.0;
    for (std::uint32_t k = g.begin; k < g.end; ++k) sum += block.volume6[k];
    g.volume6 = sum;
  }
}

void subtract_piece(const PolyPool& from, const Poly& piece, const ConvexBox& box, Side side,
                    double eps, PolyPool& kept, PolyPool* inside, BoxScratch& scratch) {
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
    PolyPool& next = cur_pool == &scratch.a ? scratch.b : scratch.a;
    next.clear();
    const Side side =
        split(*cur_pool, cur, box_plane(box, k), eps, &next, &kept, scratch.split, false);
    if (side == Side::inside) continue;
    if (side == Side::outside) {
      kept.append(*cur_pool, cur);
      return;
    }
    if (next.polys.empty()) return;
    cur_pool = &next;
    cur = next.polys[0];
  }
  if (inside) inside->append(*cur_pool, cur);
}

}  // namespace detail

namespace {

// Depth-first form of chained subtraction: the fragments of one piece go
// through the remaining boxes before the next piece starts, which visits
// the final fragments in exactly the order of the chained piece sets.
struct Subtractor {
  std::span<const ConvexBox> boxes;
  const Side* sides = nullptr;
  double eps = 0.0;
  double sum6 = 0.0;
  std::vector<PolyPool> kept;  // per depth: deeper calls only touch later entries
  detail::BoxScratch scratch;

  // `whole6`: the piece's volume6 when it is a block's own piece (kept
  // with the block), null for a fragment.
  void run(const PolyPool& from, const Poly& piece, std::size_t j, const double* whole6 = nullptr) {
    while (j < boxes.size() && sides[j] == Side::outside) ++j;
    if (j == boxes.size()) {
      sum6 += whole6 ? *whole6 : detail::weighted_volume6(from, piece);
      return;
    }
    if (sides[j] == Side::inside) return;
    PolyPool& out = kept[j];
    out.clear();
    detail::subtract_piece(from, piece, boxes[j], sides[j], eps, out, nullptr, scratch);
    for (std::size_t k = 0; k < out.polys.size(); ++k) run(out, out.polys[k], j + 1);
  }
};

std::vector<ConvexBox> non_empty(std::span<const ConvexBox> boxes) {
  std::vector<ConvexBox> list;
  for (const ConvexBox& b : boxes) {
    if (!b.empty) list.push_back(b);
  }
  return list;
}

}  // namespace

double pieces_volume(const PieceSet& pieces) {
  // One running sum over the pieces in order, whichever blocks hold them
  // (each block keeps its pieces' volumes).
  double sum6 = 0.0;
  for_each_group(pieces, [&](const PieceBlock& block, const PieceGroup& g) {
    for (std::uint32_t k = g.begin; k < g.end; ++k) sum6 += block.volume6[k];
  });
  return detail::finish_volume(sum6);
}

std::shared_ptr<const PieceSet> subtract_box(const PieceSet& pieces, const ConvexBox& box) {
  auto out = std::make_shared<PieceSet>();
  if (box.empty) {
    *out = pieces;
    return out;
  }
  out->eps = pieces.eps;
  // Groups the box misses are shared with `pieces`; the cut ones go to one
  // new block.
  auto block = std::make_shared<PieceBlock>();
  auto add = [&](const std::shared_ptr<const PieceBlock>& from, std::uint32_t g) {
    if (!out->runs.empty() && out->runs.back().block == from && out->runs.back().end == g) {
      ++out->runs.back().end;
    } else {
      out->runs.push_back(PieceSet::Run{from, g, g + 1});
    }
  };
  const std::shared_ptr<const PieceBlock> fresh = block;
  detail::BoxScratch scratch;
  for (const PieceSet::Run& run : pieces.runs) {
    const PieceBlock& from = *run.block;
    for (std::uint32_t gi = run.begin; gi < run.end; ++gi) {
      const PieceGroup& g = from.groups[gi];
      const Side side = detail::classify_bounds(g.bounds, box, pieces.eps);
      if (side == Side::inside) continue;
      bool touched = false;
      for (std::uint32_t k = g.begin; side != Side::outside && k < g.end && !touched; ++k) {
        touched = detail::classify_box(from.pool, from.pool.polys[k], box, pieces.eps) != Side::outside;
      }
      if (!touched) {  // every piece kept as it is
        add(run.block, gi);
        continue;
      }
      PieceGroup group{static_cast<std::uint32_t>(block->pool.size()), 0, g.bounds, 0.0};
      for (std::uint32_t k = g.begin; k < g.end; ++k) {
        detail::subtract_piece(from.pool, from.pool.polys[k], box, side, pieces.eps, block->pool,
                               nullptr, scratch);
      }
      group.end = static_cast<std::uint32_t>(block->pool.size());
      if (group.end > group.begin) {
        block->groups.push_back(group);
        add(fresh, static_cast<std::uint32_t>(block->groups.size() - 1));
      }
    }
  }
  // The block lives as long as the sets that share it: no spare room.
  block->pool.verts.shrink_to_fit();
  block->pool.face_size.shrink_to_fit();
  block->pool.index.shrink_to_fit();
  block->pool.polys.shrink_to_fit();
  block->groups.shrink_to_fit();
  detail::sum_groups(*block);
  return out;
}

double residual_volume(const PieceSet& pieces, std::span<const ConvexBox> boxes) {
  const std::vector<ConvexBox> list = non_empty(boxes);
  Subtractor sub;
  sub.boxes = list;
  sub.eps = pieces.eps;
  sub.kept.resize(list.size());
  std::vector<Side> sides(list.size());
  for_each_group(pieces, [&](const PieceBlock& block, const PieceGroup& g) {
    for (std::size_t j = 0; j < list.size(); ++j) {
      sides[j] = detail::classify_bounds(g.bounds, list[j], pieces.eps);
    }
    sub.sides = sides.data();
    for (std::uint32_t k = g.begin; k < g.end; ++k) {
      sub.run(block.pool, block.pool.polys[k], 0, &block.volume6[k]);
    }
  });
  return detail::finish_volume(sub.sum6);
}

double residual_volume(const Shape& shape, std::span<const ConvexBox> boxes) {
  return residual_volume(*shape.pieces, boxes);
}

double intersection_volume(const Shape& shape, const ConvexBox& box) {
  if (box.empty) return 0.0;
  const PieceSet& set = *shape.pieces;
  double sum6 = 0.0;
  PolyPool in, out;
  detail::BoxScratch scratch;
  for_each_group(set, [&](const PieceBlock& block, const PieceGroup& g) {
    const Side side = detail::classify_bounds(g.bounds, box, set.eps);
    if (side == Side::outside) return;
    if (side == Side::inside) {
      sum6 += g.volume6;
      return;
    }
    for (std::uint32_t k = g.begin; k < g.end; ++k) {
      in.clear();
      out.clear();
      detail::subtract_piece(block.pool, block.pool.polys[k], box, side, set.eps, out, &in, scratch);
      for (const Poly& f : in.polys) sum6 += detail::weighted_volume6(in, f);
    }
  });
  return detail::finish_volume(sum6);
}

}  // namespace kubox_volume
