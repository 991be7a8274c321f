#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include "quarn/volume/internal.h"
#include "quarn/volume/kernel.h"
#include "tests/volume/fixtures.h"

namespace {

using kubox_volume::ConvexBox;
using volume_fixtures::BoxParams;
using volume_fixtures::build;

struct NamedShape {
  const char* name;
  volume_fixtures::Mesh mesh;
};

std::vector<NamedShape> random_shapes() {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> cell(0, 3);
  std::vector<std::array<int, 3>> blob;
  for (int k = 0; k < 30; ++k) blob.push_back({cell(rng), cell(rng), cell(rng)});
  return {{"icosphere", volume_fixtures::icosphere(3)},
          {"torus", volume_fixtures::torus(24, 12)},
          {"voxel blob", volume_fixtures::voxel_mesh(blob, 0.5)}};
}

double rel_error(double a, double b) { return std::fabs(a - b) / std::max(1.0, std::fabs(b)); }

TEST(VolumeIdentities, IntersectionAndResidualAddUpToTheShape) {
  std::mt19937_64 rng(11);
  for (const auto& named : random_shapes()) {
    auto s = build(named.mesh);
    ASSERT_TRUE(s) << named.name;
    const double v = kubox_volume::shape_volume(*s);
    EXPECT_GT(v, 0.0);
    for (const BoxParams& b : volume_fixtures::random_boxes(rng, 12, -0.5, 1.5, 0.2, 1.5)) {
      const ConvexBox box = b.box();
      const double in = kubox_volume::intersection_volume(*s, box);
      const double out = kubox_volume::residual_volume(*s, std::vector<ConvexBox>{box});
      EXPECT_LE(rel_error(in + out, v), 1e-12) << named.name;
    }
  }
}

TEST(VolumeIdentities, ChainedSubtractionEqualsResidualBitForBit) {
  std::mt19937_64 rng(5);
  for (const auto& named : random_shapes()) {
    auto s = build(named.mesh);
    ASSERT_TRUE(s) << named.name;
    std::vector<ConvexBox> boxes;
    for (const BoxParams& b : volume_fixtures::random_boxes(rng, 8, -0.5, 1.5, 0.3, 1.2)) {
      boxes.push_back(b.box());
    }
    boxes.insert(boxes.begin() + 3, ConvexBox{});  // empty boxes are skipped
    auto pieces = kubox_volume::shape_pieces(*s);
    for (const ConvexBox& b : boxes) pieces = kubox_volume::subtract_box(*pieces, b);
    const double chained = kubox_volume::pieces_volume(*pieces);
    const double direct = kubox_volume::residual_volume(*s, boxes);
    EXPECT_EQ(std::memcmp(&chained, &direct, sizeof(double)), 0) << named.name;
    // The same inputs give the same bits in a fresh shape.
    auto again = build(named.mesh);
    const double repeated = kubox_volume::residual_volume(*again, boxes);
    EXPECT_EQ(std::memcmp(&repeated, &direct, sizeof(double)), 0) << named.name;
  }
}

// Groups of `set` held in `block`.
std::size_t groups_in(const kubox_volume::PieceSet& set, const kubox_volume::PieceBlock* block) {
  std::size_t n = 0;
  for (const auto& run : set.runs) n += run.block.get() == block ? run.end - run.begin : 0;
  return n;
}

std::size_t group_count(const kubox_volume::PieceSet& set) {
  std::size_t n = 0;
  for (const auto& run : set.runs) n += run.end - run.begin;
  return n;
}

TEST(VolumeIdentities, SubtractionCopiesOnlyTheGroupsABoxReaches) {
  // 1,280 triangles on a grid of 8: each small box below reaches at most
  // 2 x 2 x 2 cells; every other group stays shared with the input set.
  auto s = build(volume_fixtures::icosphere(3));
  ASSERT_TRUE(s);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double right[6] = {0.55, -0.2, -0.2, 0.95, 0.2, 0.2};
  const double left[6] = {-0.95, -0.2, -0.2, -0.55, 0.2, 0.2};
  const ConvexBox boxes[2] = {kubox_volume::box_from_bounds(right, identity),
                              kubox_volume::box_from_bounds(left, identity)};
  auto whole = kubox_volume::shape_pieces(*s);
  ASSERT_EQ(whole->runs.size(), 1u);
  const auto* shape_block = whole->runs[0].block.get();
  const std::size_t total = group_count(*whole);

  auto once = kubox_volume::subtract_box(*whole, boxes[0]);
  const std::size_t copied = group_count(*once) - groups_in(*once, shape_block);
  EXPECT_GT(copied, 0u);
  EXPECT_LE(copied, 8u);
  EXPECT_GE(groups_in(*once, shape_block), total - 8);

  auto twice = kubox_volume::subtract_box(*once, boxes[1]);
  const kubox_volume::PieceBlock* first_cut = nullptr;
  for (const auto& run : once->runs) {
    if (run.block.get() != shape_block) first_cut = run.block.get();
  }
  ASSERT_NE(first_cut, nullptr);
  EXPECT_EQ(groups_in(*twice, first_cut), copied);  // far from the second box
  EXPECT_GE(groups_in(*twice, shape_block), total - 16);
  EXPECT_LE(group_count(*twice) - groups_in(*twice, shape_block) - copied, 8u);

  // Sharing leaves the input sets as they were.
  const double before = kubox_volume::pieces_volume(*whole);
  const double after_one = kubox_volume::residual_volume(*s, std::span(boxes, 1));
  const double after_two = kubox_volume::residual_volume(*s, boxes);
  const double got[3] = {kubox_volume::pieces_volume(*whole), kubox_volume::pieces_volume(*once),
                         kubox_volume::pieces_volume(*twice)};
  EXPECT_EQ(std::memcmp(&got[0], &before, sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&got[1], &after_one, sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&got[2], &after_two, sizeof(double)), 0);
  EXPECT_LT(got[2], got[1]);
  EXPECT_LT(got[1], got[0]);
}

TEST(VolumeIdentities, ArrangementAnswersEqualTheSequentialResidual) {
  std::mt19937_64 rng(3);
  for (const auto& named : random_shapes()) {
    auto s = build(named.mesh);
    ASSERT_TRUE(s) << named.name;
    std::vector<BoxParams> params = volume_fixtures::random_boxes(rng, 6, -0.3, 1.3, 0.4, 1.2);
    params[2].rotation = volume_fixtures::random_rotation(rng, true);  // a mirrored frame
    params[4].bounds = {0, 0, 0, 0, 1, 1};  // invalid until a move makes it valid
    std::vector<ConvexBox> boxes;
    for (const BoxParams& b : params) boxes.push_back(b.box());
    auto arr = kubox_volume::arrange(*s, boxes);
    const double full = kubox_volume::residual_volume(*s, boxes);
    EXPECT_LE(rel_error(kubox_volume::uncovered_volume(*arr), full), 1e-12) << named.name;
    std::uniform_real_distribution<double> step(-0.4, 0.4);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      // A fresh oriented candidate, and moves of every face.
      std::vector<ConvexBox> replaced = boxes;
      replaced[i] = volume_fixtures::random_boxes(rng, 1, 0.0, 1.0, 0.3, 1.0)[0].box();
      EXPECT_LE(rel_error(kubox_volume::replacement_residual(*arr, i, replaced[i]),
                          kubox_volume::residual_volume(*s, replaced)),
                1e-12)
          << named.name << " box " << i;
      for (int bound = 0; bound < 6; ++bound) {
        // Several moves of the same face: later answers reuse what the
        // earlier ones prepared.
        for (int move = 0; move < 3; ++move) {
          std::array<double, 6> moved = params[i].bounds;
          const double value = moved[bound] + step(rng);
          moved[bound] = value;
          replaced[i] = kubox_volume::box_from_bounds(moved.data(), params[i].rotation.data());
          const double expected = kubox_volume::residual_volume(*s, replaced);
          EXPECT_LE(rel_error(kubox_volume::face_move_residual(*arr, i, bound, value), expected), 1e-12)
              << named.name << " box " << i << " bound " << bound << " move " << move;
          EXPECT_LE(rel_error(kubox_volume::replacement_residual(*arr, i, replaced[i]), expected), 1e-12)
              << named.name << " box " << i << " bound " << bound << " move " << move;
        }
      }
    }
  }
}

TEST(VolumeIdentities, GridAlignedBoxesCountGridCellsExactly) {
  // A 4×4×4 block of unit cells minus boxes that share faces with each
  // other and with the shape: the residual is a whole number of cells.
  std::vector<std::array<int, 3>> cells;
  for (int x = 0; x < 4; ++x) {
    for (int y = 0; y < 4; ++y) {
      for (int z = 0; z < 4; ++z) cells.push_back({x, y, z});
    }
  }
  auto block = build(volume_fixtures::voxel_mesh(cells, 0.25));
  ASSERT_TRUE(block);
  EXPECT_EQ(kubox_volume::shape_volume(*block), 1.0);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double cell = 0.25 * 0.25 * 0.25;
  const struct {
    std::array<double, 6> bounds;
  } boxes_in[] = {{{0, 0, 0, 0.5, 0.5, 1}},     // 16 cells
                  {{0.5, 0, 0, 1, 0.25, 1}},    // 8 cells, shares the face x = 0.5
                  {{0.25, 0.25, 0, 0.75, 0.5, 0.5}},  // 4 cells, 2 of them under the first
                  {{0.75, 0.75, 0.75, 2, 2, 2}}};     // 1 cell, reaches outside
  std::vector<ConvexBox> boxes;
  for (const auto& b : boxes_in) boxes.push_back(kubox_volume::box_from_bounds(b.bounds.data(), identity));
  EXPECT_EQ(kubox_volume::residual_volume(*block, boxes), (64 - 16 - 8 - 2 - 1) * cell);
  auto arr = kubox_volume::arrange(*block, boxes);
  EXPECT_EQ(kubox_volume::uncovered_volume(*arr), (64 - 16 - 8 - 2 - 1) * cell);
  // Without box 1, its 8 cells are uncovered again.
  EXPECT_EQ(kubox_volume::replacement_residual(*arr, 1, ConvexBox{}), (64 - 16 - 2 - 1) * cell);
  // Moving box 3's minimum x down to 0.5 covers one more cell; moving it
  // up past the shape leaves its cell uncovered.
  EXPECT_EQ(kubox_volume::face_move_residual(*arr, 3, 0, 0.5), (64 - 16 - 8 - 2 - 2) * cell);
  EXPECT_EQ(kubox_volume::face_move_residual(*arr, 3, 0, 1.0), (64 - 16 - 8 - 2) * cell);
  // Shrinking box 0 to half its height uncovers its upper 8 cells.
  EXPECT_EQ(kubox_volume::face_move_residual(*arr, 0, 5, 0.5), (64 - 8 - 8 - 2 - 1) * cell);
}

}  // namespace

namespace {

TEST(VolumeIdentities, FaceMovesDoNotDependOnEarlierQueries) {
  auto s = build(volume_fixtures::torus(24, 12));
  ASSERT_TRUE(s);
  std::mt19937_64 rng(17);
  std::vector<BoxParams> params = volume_fixtures::random_boxes(rng, 5, -0.5, 0.5, 0.4, 1.0);
  std::vector<ConvexBox> boxes;
  for (const BoxParams& b : params) boxes.push_back(b.box());
  // One arrangement sees a long move of every face first, the other only
  // the short ones: the short answers agree bit for bit.
  auto warmed = kubox_volume::arrange(*s, boxes);
  auto fresh = kubox_volume::arrange(*s, boxes);
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    for (int bound = 0; bound < 6; ++bound) {
      const double sign = bound < 3 ? -1.0 : 1.0;
      kubox_volume::face_move_residual(*warmed, i, bound, params[i].bounds[bound] + sign * 0.6);
      kubox_volume::face_move_residual(*warmed, i, bound, params[i].bounds[bound] - sign * 0.3);
    }
  }
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    for (int bound = 0; bound < 6; ++bound) {
      for (double step : {-0.05, 0.02, 0.05}) {
        const double value = params[i].bounds[bound] + step;
        const double a = kubox_volume::face_move_residual(*warmed, i, bound, value);
        const double b = kubox_volume::face_move_residual(*fresh, i, bound, value);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof(double)), 0) << "box " << i << " bound " << bound;
      }
    }
  }
}

TEST(VolumeIdentities, ArrangementQueriesRefuseBadArguments) {
  auto s = build(volume_fixtures::box_mesh({0, 0, 0}, {1, 1, 1}));
  ASSERT_TRUE(s);
  const float corners[24] = {0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1};
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double bounds[6] = {0, 0, 0, 0.5, 1, 1};
  const std::vector<ConvexBox> boxes = {kubox_volume::box_from_bounds(bounds, identity),
                                        kubox_volume::box_from_corners(corners)};
  auto arr = kubox_volume::arrange(*s, boxes);
  EXPECT_THROW(kubox_volume::replacement_residual(*arr, 2, boxes[0]), std::out_of_range);
  EXPECT_THROW(kubox_volume::face_move_residual(*arr, 2, 0, 0.1), std::out_of_range);
  EXPECT_THROW(kubox_volume::face_move_residual(*arr, 0, 6, 0.1), std::out_of_range);
  // A box given by corners has no frame of its own to move a face in.
  EXPECT_THROW(kubox_volume::face_move_residual(*arr, 1, 0, 0.1), std::invalid_argument);
  // Without box 1 the shape is half covered; moving box 0's face past its
  // other face leaves the box empty.
  EXPECT_EQ(kubox_volume::replacement_residual(*arr, 1, ConvexBox{}), 0.5);
  EXPECT_EQ(kubox_volume::face_move_residual(*arr, 0, 3, -1.0), 0.0);
}

}  // namespace
