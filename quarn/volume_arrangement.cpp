// The arrangement of a shape's pieces against a box set, for the caches:
// every piece is split by the boxes and each fragment labelled by how many
// boxes cover it.  With U0 the uncovered fragments and X_j those covered
// by box j alone, the shape minus every box but i is U0 ∪ X_i.
#include <stdexcept>

#include "quarn/volume_internal.h"

namespace kubox_volume {

using detail::Poly;
using detail::PolyPool;
using detail::Side;

class Arrangement {
 public:
  double eps = 0.0;
  std::vector<ConvexBox> boxes;
  PieceSet uncovered;            // U0
  std::vector<PieceSet> single;  // X_j
  double uncovered_volume6 = 0.0;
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
    if (count == 0) out.uncovered.pool.append(from, piece);
    else out.single[owner].pool.append(from, piece);
  }
};

void close_group(PieceSet& set, const detail::Bounds& bounds, std::uint32_t begin) {
  const auto end = static_cast<std::uint32_t>(set.pool.size());
  if (end > begin) set.groups.push_back(PieceGroup{begin, end, bounds, 0.0});
}

// Six times vol(set \ box), groups outside the box taken whole.
double minus_box6(const PieceSet& set, const ConvexBox& box, double eps, PolyPool& kept,
                  detail::BoxScratch& scratch) {
  double sum6 = 0.0;
  for (const PieceGroup& g : set.groups) {
    const Side side = box.empty ? Side::outside : detail::classify_bounds(g.bounds, box, eps);
    if (side == Side::outside) {
      sum6 += g.volume6;
      continue;
    }
    if (side == Side::inside) continue;
    for (std::uint32_t k = g.begin; k < g.end; ++k) {
      const Poly& p = set.pool.polys[k];
      const Side ps = detail::classify_box(set.pool, p, box, eps);
      if (ps == Side::inside) continue;
      if (ps == Side::outside) {
        sum6 += detail::weighted_volume6(set.pool, p);
        continue;
      }
      kept.clear();
      detail::peel_piece(set.pool, p, box, eps, kept, nullptr, scratch);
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
  arr->uncovered.eps = set.eps;
  arr->single.resize(n);
  for (PieceSet& x : arr->single) x.eps = set.eps;
  Labeller lab{arr->boxes, nullptr, set.eps, *arr, std::vector<PolyPool>(n), std::vector<PolyPool>(n), {}};
  std::vector<Side> sides(n);
  std::vector<std::uint32_t> begins(n);
  for (const PieceGroup& g : set.groups) {
    for (std::size_t j = 0; j < n; ++j) {
      sides[j] = boxes[j].empty ? Side::outside : detail::classify_bounds(g.bounds, boxes[j], set.eps);
      begins[j] = static_cast<std::uint32_t>(arr->single[j].pool.size());
    }
    const auto u_begin = static_cast<std::uint32_t>(arr->uncovered.pool.size());
    lab.sides = sides.data();
    for (std::uint32_t k = g.begin; k < g.end; ++k) lab.run(set.pool, set.pool.polys[k], 0, 0, 0);
    close_group(arr->uncovered, g.bounds, u_begin);
    for (std::size_t j = 0; j < n; ++j) close_group(arr->single[j], g.bounds, begins[j]);
  }
  detail::sum_groups(arr->uncovered);
  for (PieceSet& x : arr->single) detail::sum_groups(x);
  arr->uncovered_volume6 = detail::weighted_volume6(arr->uncovered.pool, 0, arr->uncovered.pool.size());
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
  const double u6 = minus_box6(arrangement.uncovered, candidate, arrangement.eps, kept, scratch);
  const double x6 = minus_box6(arrangement.single[i], candidate, arrangement.eps, kept, scratch);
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
