// Residuals: pieces minus boxes, subtracted one box at a time.
#include <stdexcept>

#include "quarn/volume_internal.h"

namespace kubox_volume {

using detail::Piece;
using detail::Side;

namespace detail {

double weighted_volume6(const std::vector<Piece>& pieces, std::size_t begin, std::size_t end) {
  double sum = 0.0;
  for (std::size_t k = begin; k < end; ++k) sum += pieces[k].weight * tet_volume6(pieces[k].tet);
  return sum;
}

void sum_groups(PieceSet& set) {
  for (PieceGroup& g : set.groups) g.volume6 = weighted_volume6(set.pieces, g.begin, g.end);
}

void split_by_box(const Piece& piece, const ConvexBox& box, double eps, std::vector<Piece>& in,
                  std::vector<Piece>& out, std::vector<Piece>& scratch) {
  // Peel plane by plane: what lies beyond plane k is final, the rest goes
  // on to plane k+1; what survives every plane is inside the box.
  in.clear();
  in.push_back(piece);
  for (int k = 0; k < box.plane_count && !in.empty(); ++k) {
    const Plane plane = box_plane(box, k);
    scratch.clear();
    for (const Piece& p : in) split(p.tet, p.weight, plane, eps, &scratch, &out);
    in.swap(scratch);
  }
}

void subtract_piece(const Piece& piece, const ConvexBox& box, Side side, double eps,
                    std::vector<Piece>& kept, std::vector<Piece>& scratch) {
  if (side == Side::outside) {
    kept.push_back(piece);
    return;
  }
  switch (classify_box(piece.tet, box, eps)) {
    case Side::outside:
      kept.push_back(piece);
      return;
    case Side::inside:
      return;  // wholly covered: dropped without clipping, so full cover gives exactly 0
    case Side::straddles:
      break;
  }
  std::vector<Piece> in;
  split_by_box(piece, box, eps, in, kept, scratch);
}

}  // namespace detail

namespace {

// Depth-first form of chained subtraction: the fragments of one piece go
// through the remaining boxes before the next piece starts, which visits
// the final fragments in exactly the order of the chained piece sets.
struct Subtractor {
  std::span<const ConvexBox> boxes;
  const Side* sides;
  double eps;
  double sum6 = 0.0;
  std::vector<std::vector<Piece>> kept;  // per depth
  std::vector<Piece> scratch;

  void run(const Piece& piece, std::size_t j) {
    while (j < boxes.size() && sides[j] == Side::outside) ++j;
    if (j == boxes.size()) {
      sum6 += piece.weight * detail::tet_volume6(piece.tet);
      return;
    }
    if (sides[j] == Side::inside) return;
    std::vector<Piece>& out = kept[j];
    out.clear();
    detail::subtract_piece(piece, boxes[j], sides[j], eps, out, scratch);
    // Deeper calls only touch kept[k] for k > j.
    for (std::size_t k = 0; k < kept[j].size(); ++k) {
      const Piece fragment = kept[j][k];
      run(fragment, j + 1);
    }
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
  return detail::finish_volume(detail::weighted_volume6(pieces.pieces, 0, pieces.pieces.size()));
}

std::shared_ptr<const PieceSet> subtract_box(const PieceSet& pieces, const ConvexBox& box) {
  auto out = std::make_shared<PieceSet>();
  out->eps = pieces.eps;
  if (box.empty) {
    *out = pieces;
    return out;
  }
  std::vector<Piece> scratch;
  for (const PieceGroup& g : pieces.groups) {
    const Side side = detail::classify_bounds(g.bounds, box, pieces.eps);
    if (side == Side::inside) continue;
    PieceGroup group{static_cast<std::uint32_t>(out->pieces.size()), 0, g.bounds, 0.0};
    for (std::uint32_t k = g.begin; k < g.end; ++k) {
      detail::subtract_piece(pieces.pieces[k], box, side, pieces.eps, out->pieces, scratch);
    }
    group.end = static_cast<std::uint32_t>(out->pieces.size());
    if (group.end > group.begin) out->groups.push_back(group);
  }
  detail::sum_groups(*out);
  return out;
}

double residual_volume(const PieceSet& pieces, std::span<const ConvexBox> boxes) {
  const std::vector<ConvexBox> list = non_empty(boxes);
  Subtractor sub{list, nullptr, pieces.eps, 0.0, std::vector<std::vector<Piece>>(list.size()), {}};
  std::vector<Side> sides(list.size());
  for (const PieceGroup& g : pieces.groups) {
    for (std::size_t j = 0; j < list.size(); ++j) {
      sides[j] = detail::classify_bounds(g.bounds, list[j], pieces.eps);
    }
    sub.sides = sides.data();
    for (std::uint32_t k = g.begin; k < g.end; ++k) sub.run(pieces.pieces[k], 0);
  }
  return detail::finish_volume(sub.sum6);
}

double residual_volume(const Shape& shape, std::span<const ConvexBox> boxes) {
  return residual_volume(*shape.pieces, boxes);
}

double intersection_volume(const Shape& shape, const ConvexBox& box) {
  if (box.empty) return 0.0;
  const PieceSet& set = *shape.pieces;
  double sum6 = 0.0;
  std::vector<Piece> in, out, scratch;
  for (const PieceGroup& g : set.groups) {
    const Side side = detail::classify_bounds(g.bounds, box, set.eps);
    if (side == Side::outside) continue;
    for (std::uint32_t k = g.begin; k < g.end; ++k) {
      const Piece& p = set.pieces[k];
      const Side ps = side == Side::inside ? Side::inside : detail::classify_box(p.tet, box, set.eps);
      if (ps == Side::outside) continue;
      if (ps == Side::inside) {
        sum6 += p.weight * detail::tet_volume6(p.tet);
        continue;
      }
      out.clear();
      detail::split_by_box(p, box, set.eps, in, out, scratch);
      for (const Piece& f : in) sum6 += f.weight * detail::tet_volume6(f.tet);
    }
  }
  return detail::finish_volume(sum6);
}

}  // namespace kubox_volume
