// The arrangement of a shape's pieces against a box set, for the caches:
// every piece is split by the boxes and each fragment labelled by how many
// boxes cover it.  With U0 the uncovered fragments and X_j those covered
// by box j alone, the shape minus every box but i is U0 ∪ X_i.
#include <stdexcept>

#include "quarn/volume_internal.h"

namespace kubox_volume {

using detail::Piece;
using detail::Side;

class Arrangement {
 public:
  double eps = 0.0;
  std::vector<ConvexBox> boxes;
  PieceSet uncovered;                 // U0
  std::vector<PieceSet> single;       // X_j
  double uncovered_volume6 = 0.0;
  std::vector<double> single_volume6;
};

namespace {

// Follows one piece through the boxes from j on, counting covers; the
// fragments covered by two or more boxes are dropped as soon as they are.
struct Labeller {
  const std::vector<ConvexBox>& boxes;
  const Side* sides;
  double eps;
  Arrangement& out;
  std::vector<std::vector<Piece>> in, outside;  // per depth
  std::vector<Piece> scratch;

  void run(const Piece& piece, std::size_t j, int count, std::size_t owner) {
    for (; j < boxes.size(); ++j) {
      if (boxes[j].empty || sides[j] == Side::outside) continue;
      Side side = sides[j] == Side::inside ? Side::inside
                                           : detail::classify_box(piece.tet, boxes[j], eps);
      if (side == Side::outside) continue;
      if (side == Side::inside) {
        if (++count >= 2) return;
        owner = j;
        continue;
      }
      in[j].clear();
      outside[j].clear();
      detail::split_by_box(piece, boxes[j], eps, in[j], outside[j], scratch);
      for (std::size_t k = 0; k < outside[j].size(); ++k) {
        const Piece f = outside[j][k];
        run(f, j + 1, count, owner);
      }
      if (count + 1 >= 2) return;
      for (std::size_t k = 0; k < in[j].size(); ++k) {
        const Piece f = in[j][k];
        run(f, j + 1, count + 1, j);
      }
      return;
    }
    if (count == 0) out.uncovered.pieces.push_back(piece);
    else out.single[owner].pieces.push_back(piece);
  }
};

void close_group(PieceSet& set, const detail::Bounds& bounds, std::uint32_t begin) {
  const auto end = static_cast<std::uint32_t>(set.pieces.size());
  if (end > begin) set.groups.push_back(PieceGroup{begin, end, bounds, 0.0});
}

// Six times vol(set \ box), groups outside the box taken whole.
double minus_box6(const PieceSet& set, const ConvexBox& box, double eps) {
  double sum6 = 0.0;
  std::vector<Piece> in, out, scratch;
  for (const PieceGroup& g : set.groups) {
    const Side side = box.empty ? Side::outside : detail::classify_bounds(g.bounds, box, eps);
    if (side == Side::outside) {
      sum6 += g.volume6;
      continue;
    }
    if (side == Side::inside) continue;
    for (std::uint32_t k = g.begin; k < g.end; ++k) {
      const Piece& p = set.pieces[k];
      const Side ps = detail::classify_box(p.tet, box, eps);
      if (ps == Side::inside) continue;
      if (ps == Side::outside) {
        sum6 += p.weight * detail::tet_volume6(p.tet);
        continue;
      }
      out.clear();
      detail::split_by_box(p, box, eps, in, out, scratch);
      for (const Piece& f : out) sum6 += f.weight * detail::tet_volume6(f.tet);
    }
  }
  return sum6;
}

}  // namespace

std::shared_ptr<const Arrangement> arrange(const Shape& shape, std::span<const ConvexBox> boxes) {
  auto arr = std::make_shared<Arrangement>();
  const PieceSet& set = *shape.pieces;
  arr->eps = set.eps;
  arr->boxes.assign(boxes.begin(), boxes.end());
  arr->uncovered.eps = set.eps;
  arr->single.resize(boxes.size());
  for (PieceSet& x : arr->single) x.eps = set.eps;
  const std::size_t n = boxes.size();
  Labeller lab{arr->boxes, nullptr, set.eps, *arr, std::vector<std::vector<Piece>>(n),
               std::vector<std::vector<Piece>>(n), {}};
  std::vector<Side> sides(n);
  std::vector<std::uint32_t> begins(n);
  for (const PieceGroup& g : set.groups) {
    for (std::size_t j = 0; j < n; ++j) {
      sides[j] = boxes[j].empty ? Side::outside : detail::classify_bounds(g.bounds, boxes[j], set.eps);
      begins[j] = static_cast<std::uint32_t>(arr->single[j].pieces.size());
    }
    const auto u_begin = static_cast<std::uint32_t>(arr->uncovered.pieces.size());
    lab.sides = sides.data();
    for (std::uint32_t k = g.begin; k < g.end; ++k) lab.run(set.pieces[k], 0, 0, 0);
    close_group(arr->uncovered, g.bounds, u_begin);
    for (std::size_t j = 0; j < n; ++j) close_group(arr->single[j], g.bounds, begins[j]);
  }
  detail::sum_groups(arr->uncovered);
  arr->uncovered_volume6 = detail::weighted_volume6(arr->uncovered.pieces, 0, arr->uncovered.pieces.size());
  arr->single_volume6.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    detail::sum_groups(arr->single[j]);
    arr->single_volume6[j] = detail::weighted_volume6(arr->single[j].pieces, 0, arr->single[j].pieces.size());
  }
  return arr;
}

double uncovered_volume(const Arrangement& arrangement) {
  return detail::finish_volume(arrangement.uncovered_volume6);
}

double replacement_residual(const Arrangement& arrangement, std::size_t i,
                            const ConvexBox& candidate) {
  if (i >= arrangement.boxes.size()) throw std::out_of_range("box index out of range");
  const double u6 = minus_box6(arrangement.uncovered, candidate, arrangement.eps);
  const double x6 = minus_box6(arrangement.single[i], candidate, arrangement.eps);
  return detail::finish_volume(u6 + x6);
}

double face_move_residual(const Arrangement& arrangement, std::size_t i, int bound, double value) {
  if (i >= arrangement.boxes.size()) throw std::out_of_range("box index out of range");
  if (bound < 0 || bound > 5) throw std::out_of_range("bound index out of range");
  const ConvexBox& box = arrangement.boxes[i];
  if (!box.has_frame) throw std::invalid_argument("box has no frame of its own");
  double bounds[6];
  for (int k = 0; k < 6; ++k) bounds[k] = box.frame_bounds[k];
  bounds[bound] = value;
  return replacement_residual(arrangement, i, box_from_bounds(bounds, box.frame_rotation));
}

}  // namespace kubox_volume
