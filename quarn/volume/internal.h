// The kernel's own records behind the opaque classes of the contract.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quarn/volume/kernel.h"
#include "quarn/volume/pieces.h"

namespace kubox_volume {

// Pieces are kept in groups, one per grid cell, each with the bounds of its
// cell: a box that misses (or swallows) a cell is settled for all its
// pieces at once.
struct PieceGroup {
  std::uint32_t begin = 0;  // piece indices [begin, end)
  std::uint32_t end = 0;
  detail::Bounds bounds;
  double volume6 = 0.0;  // six times the signed volume of the group's pieces
};

// Pieces in groups (piece indices into the block's own pool).  A block is
// never changed once made: piece sets share the blocks, and a subtraction
// copies only the groups a box reaches.
struct PieceBlock {
  detail::PolyPool pool;
  std::vector<double> volume6;  // per piece: six times its signed volume
  std::vector<PieceGroup> groups;
};

class PieceSet {
 public:
  // Consecutive groups [begin, end) of one block.
  struct Run {
    std::shared_ptr<const PieceBlock> block;
    std::uint32_t begin = 0, end = 0;
  };
  double eps = 0.0;       // snap distance of the shape the pieces come from
  std::vector<Run> runs;  // the set's groups, in order
};

// Calls f(block, group) for every group of the set, in order.
template <class F>
void for_each_group(const PieceSet& set, F&& f) {
  for (const PieceSet::Run& run : set.runs) {
    for (std::uint32_t g = run.begin; g < run.end; ++g) f(*run.block, run.block->groups[g]);
  }
}

class Shape {
 public:
  double eps = 0.0;
  double volume = 0.0;
  int grid = 0;
  std::shared_ptr<const PieceSet> pieces;
};

// Labelled pieces of an arrangement: a piece the boxes left whole is
// referenced in the shape's pool, a cut one lives in the arrangement's
// fragment pool.
struct LabelledSet {
  std::vector<detail::Poly> polys;
  std::vector<std::uint8_t> cut;  // 1: in the fragment pool
  std::vector<double> volume6;    // per piece
  std::vector<PieceGroup> groups;
  std::size_t size() const { return polys.size(); }
};

// The slabs of one box's face moves (defined with the face-move code).
struct BoxSlabs;

class Arrangement {
 public:
  double eps = 0.0;
  std::vector<ConvexBox> boxes;
  std::shared_ptr<const PieceSet> shape;
  // The block whole pieces are referenced in: a shape's pieces are one
  // block; pieces of any other block are copied as fragments.
  std::shared_ptr<const PieceBlock> whole;
  detail::PolyPool fragments;
  LabelledSet uncovered;            // U0
  std::vector<LabelledSet> single;  // X_j
  double uncovered_volume6 = 0.0;
  const detail::PolyPool& pool_of(const LabelledSet& set, std::size_t k) const {
    return set.cut[k] ? fragments : whole->pool;
  }
  double volume6(const LabelledSet& set, std::size_t k) const { return set.volume6[k]; }
  // Filled on the first face move of each box: an arrangement is meant for
  // one caller at a time.
  mutable std::vector<std::shared_ptr<BoxSlabs>> faces;
};

namespace detail {

// Scratch space for box cuts.
struct BoxScratch {
  SplitScratch split;
  PolyPool a, b;
};

// Appends the fragments of piece \ box to `kept` in a fixed order: the
// part beyond the box's first plane, then what is beyond the second plane
// of the rest, and so on; the part inside every plane is dropped, or
// appended to `inside` when that is given.  `side` is the group's side of
// the box (outside or straddles).
void subtract_piece(const PolyPool& from, const Poly& piece, const ConvexBox& box, Side side,
                    double eps, PolyPool& kept, PolyPool* inside, BoxScratch& scratch);

// The cut of a straddling piece: fragments beyond the box's planes go to
// `kept` in plane order, the part inside every plane to `inside` (if given).
void peel_piece(const PolyPool& from, const Poly& piece, const ConvexBox& box, double eps,
                PolyPool& kept, PolyPool* inside, BoxScratch& scratch);

// Fills the per-piece and per-group volume6 fields.
void sum_groups(PieceBlock& block);

// Clamps a volume sum at 0 and takes the one division by 6.
inline double finish_volume(double volume6) {
  const double v = volume6 / 6.0;
  return v > 0.0 ? v : 0.0;
}

}  // namespace detail

}  // namespace kubox_volume
