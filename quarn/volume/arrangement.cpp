// The arrangement of a shape's pieces against a box set, for the caches:
// every piece is split by the boxes and each fragment labelled by how many
// boxes cover it.  With U0 the uncovered fragments and X_j those covered
// by box j alone, the shape minus every box but i is U0 ∪ X_i.
#include <stdexcept>

#include "quarn/volume/internal.h"

namespace kubox_volume {

using detail::Poly;
using detail::PolyPool;
using detail::Side;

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
    if (&from == &out.whole->pool) {
      to.polys.push_back(piece);
      to.cut.push_back(0);
      to.volume6.push_back(out.whole->volume6[&piece - out.whole->pool.polys.data()]);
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
        sum6 += arr.volume6(set, k);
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
  arr->whole = set.runs.empty() ? std::make_shared<const PieceBlock>() : set.runs.front().block;
  const PolyPool& whole = arr->whole->pool;
  arr->single.resize(n);
  // Room for as much as the shape holds, reserved once: growing by copies
  // would touch every page twice.
  arr->fragments.verts.reserve(whole.verts.size());
  arr->fragments.face_size.reserve(whole.face_size.size());
  arr->fragments.index.reserve(whole.index.size());
  arr->fragments.polys.reserve(whole.size());
  arr->uncovered.polys.reserve(whole.size());
  arr->uncovered.cut.reserve(whole.size());
  arr->uncovered.volume6.reserve(whole.size());
  Labeller lab{arr->boxes, nullptr, set.eps, *arr, std::vector<PolyPool>(n), std::vector<PolyPool>(n), {}};
  std::vector<Side> sides(n);
  std::vector<std::uint32_t> begins(n);
  for_each_group(set, [&](const PieceBlock& block, const PieceGroup& g) {
    for (std::size_t j = 0; j < n; ++j) {
      sides[j] = boxes[j].empty ? Side::outside : detail::classify_bounds(g.bounds, boxes[j], set.eps);
      begins[j] = static_cast<std::uint32_t>(arr->single[j].size());
    }
    const auto u_begin = static_cast<std::uint32_t>(arr->uncovered.size());
    lab.sides = sides.data();
    for (std::uint32_t k = g.begin; k < g.end; ++k) lab.run(block.pool, block.pool.polys[k], 0, 0, 0);
    close_group(arr->uncovered, g.bounds, u_begin);
    for (std::size_t j = 0; j < n; ++j) close_group(arr->single[j], g.bounds, begins[j]);
  });
  sum_groups(*arr, arr->uncovered);
  for (LabelledSet& x : arr->single) sum_groups(*arr, x);
  arr->uncovered_volume6 = sum_range6(*arr, arr->uncovered, 0, arr->uncovered.size());
  arr->faces.resize(n);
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


}  // namespace kubox_volume
