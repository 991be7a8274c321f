// The residual-volume state: creation, hash, accessors, rollback, reset,
// coverage and score of the current box set.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "tests/bridge/bridge_fixtures.h"

namespace {

using namespace bridge_fixtures;

// The target mesh for most tests here, so every coverage ratio below is a multiple of 1/8.
const MeshArrays kCube2 = box_mesh({0, 0, 0}, {2, 2, 2});  // volume 8
// Two axis scales; an axis action moves one bound by unit times one of these, so with unit 0.5 the
// moves are -0.5 and +0.5.
const std::vector<double> kScales = {-1.0, 1.0};             // S = 2

// Gives each box in a flat bounds array, six values per box, one identity rotation in the
// nine-value row form the state takes per box.
std::vector<double> rotations_for(const std::vector<double>& bounds) {
  return repeated_rotation(kIdentity, bounds.size() / 6);
}

// Reads the state's current box set back out; the rotation buffer exists only because the copy
// call fills both arrays, and just the bounds are returned.
std::vector<double> copied_bounds(void* state) {
  const std::size_t n = kubox_manifold_state_num_boxes(state);
  std::vector<double> bounds(6 * n), rotations(9 * n);
  kubox_manifold_state_copy(state, bounds.data(), rotations.data());
  return bounds;
}

// Pins the hash of an empty set and of one unit box, so any change to how a set is hashed shows up
// here; the reset and rollback tests rely on equal sets giving equal hashes.
TEST(StateHash, KnownValues) {
  StatePtr empty = make_state(kCube2, {}, {}, {.volume_sum = 1.0});
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(cache_stats(empty.get()).hash, 0xc3d06ca5cdc907c3ULL);
  const std::vector<double> unit = {0, 0, 0, 1, 1, 1};
  StatePtr one = make_state(kCube2, unit, rotations_for(unit), {.volume_sum = 1.0});
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(cache_stats(one.get()).hash, 0x882d54f7968ba679ULL);
}

TEST(StateNew, FreshCountersAndRefusedVolumeSums) {
  const std::vector<double> unit = {0, 0, 0, 1, 1, 1};
  StatePtr state = make_state(kCube2, unit, rotations_for(unit), {.volume_sum = 8.0});
  ASSERT_NE(state, nullptr);
  // A new state has an empty reward cache and zeroed counters, and creation itself counts as
  // version 1.
  const CacheStats s = cache_stats(state.get());
  EXPECT_EQ(s.entries, 0u);
  EXPECT_EQ(s.hits, 0u);
  EXPECT_EQ(s.misses, 0u);
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.eu_builds + s.eu_hits + s.prefix_builds + s.prefix_hits, 0u);

  // A volume sum that is zero or negative is refused; -0.0 compares equal to zero, so it is
  // refused too.
  for (double volume_sum : {0.0, -1.0, -0.0}) {
    EXPECT_EQ(make_state(kCube2, unit, rotations_for(unit), {.volume_sum = volume_sum}), nullptr)
        << volume_sum;
  }
  // A NaN volume sum is accepted; every ratio is then NaN.
  StatePtr nan_state = make_state(kCube2, unit, rotations_for(unit),
                                  {.volume_sum = std::numeric_limits<double>::quiet_NaN()});
  ASSERT_NE(nan_state, nullptr);
  EXPECT_TRUE(std::isnan(kubox_manifold_state_score(nan_state.get(), 1.0, 1.0)));
  // Missing box arrays are refused rather than read.
  EXPECT_EQ(kubox_manifold_state_new(kCube2.vertices.data(), kCube2.n_vertices(),
                                     kCube2.faces.data(), kCube2.n_faces(), nullptr, nullptr, 1,
                                     8.0, 0.0, 1, 16, 0),
            nullptr);
}

TEST(StateAccessors, NoBoxes) {
  StatePtr state = make_state(kCube2, {}, {}, {.volume_sum = 8.0});
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(kubox_manifold_state_num_boxes(state.get()), 0u);
  EXPECT_EQ(kubox_manifold_state_valid_count(state.get()), 0u);
  EXPECT_EQ(kubox_manifold_state_covered(state.get()), 0.0);
  // With no boxes the volume term is -1 and the whole shape is uncovered, so the score is -1 - (1
  // * 0.5) * 3 = -2.5.
  EXPECT_EQ(kubox_manifold_state_score(state.get(), 3.0, 0.5), -1.0 - 0.5 * 3.0);
  // Copying an empty set succeeds even with null output buffers, since there is nothing to write.
  EXPECT_EQ(kubox_manifold_state_copy(state.get(), nullptr, nullptr), 1);
}

TEST(StateAccessors, InvalidBoxesCountInNButCoverNothing) {
  // Box 1 is flat in z: invalid, volume 0, left out of every union.
  const std::vector<double> bounds = {0, 0, 0, 1, 1, 1, 0, 0, 1, 2, 2, 1};
  StatePtr state = make_state(kCube2, bounds, rotations_for(bounds), {.volume_sum = 8.0});
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(kubox_manifold_state_num_boxes(state.get()), 2u);
  EXPECT_EQ(kubox_manifold_state_valid_count(state.get()), 1u);
  // Only the valid unit box counts toward the total, though num_boxes still reports both.
  EXPECT_EQ(kubox_manifold_state_total_bbox_volume(state.get()), 1.0);
  // The valid unit box lies wholly inside the volume-8 cube, so covered is 1/8.
  EXPECT_DOUBLE_EQ(kubox_manifold_state_covered(state.get()), 1.0 / 8.0);
  // score = -|1/8 - 1| - ((1 - 1/8) * pen_rate) * cover_penalty
  EXPECT_DOUBLE_EQ(kubox_manifold_state_score(state.get(), 2.0, 0.5),
                   -0.875 - (0.875 * 0.5) * 2.0);

  // The -7 sentinels show whether a copy wrote anything.
  double out_bounds[6] = {-7, -7, -7, -7, -7, -7}, out_rotation[9] = {};
  // Index 2 is one past the last box, so the copy returns 0 and the sentinels stay.
  EXPECT_EQ(kubox_manifold_state_copy_bbox(state.get(), 2, out_bounds, out_rotation), 0);
  EXPECT_EQ(out_bounds[0], -7);
  // The invalid box is still stored, and its flat row reads back exactly as given.
  ASSERT_EQ(kubox_manifold_state_copy_bbox(state.get(), 1, out_bounds, out_rotation), 1);
  EXPECT_EQ(std::vector<double>(out_bounds, out_bounds + 6),
            std::vector<double>(bounds.begin() + 6, bounds.end()));
  // Index 4 is the middle diagonal entry of the identity rotation.
  EXPECT_EQ(out_rotation[4], 1.0);
}

// Rotated and mirrored frames cover the region their bounds describe.
TEST(StateCoverage, RotatedAndMirroredBoxes) {
  // The mesh spans -4 to 4 on each axis; the box's farthest corner is 2.5 from the z axis and its
  // z range stays within 1.5 of the origin under the mirror, so the box lies inside in every frame
  // and covered must be 18/512.
  const MeshArrays big = box_mesh({-4, -4, -4}, {4, 4, 4});  // volume 512
  const auto turned = rotation_about_z(std::numbers::pi / 6);
  auto mirrored = turned;
  for (int k = 6; k < 9; ++k) mirrored[k] = -mirrored[k];  // determinant -1
  const std::vector<double> bounds = {-1, -1.5, -0.5, 2, 1.5, 1.5};  // volume 18, inside
  for (const auto& rotation : {kIdentity, turned, mirrored}) {
    // Both union-cache modes must give the same coverage.
    for (bool cache : {true, false}) {
      StatePtr state = make_state(big, bounds, repeated_rotation(rotation, 1),
                                  {.volume_sum = 512.0, .stateful_union_cache = cache});
      ASSERT_NE(state, nullptr);
      EXPECT_NEAR(kubox_manifold_state_covered(state.get()), 18.0 / 512.0, 1e-6);
    }
  }
}

TEST(StateRollback, RestoresTheFormerBoxSetExactly) {
  const std::vector<double> bounds = {0.25, 0.25, 0.25, 1, 1, 1};
  StatePtr state = make_state(kCube2, bounds, rotations_for(bounds),
                              {.volume_sum = 8.0, .last_bbox_score = -0.5});
  ASSERT_NE(state, nullptr);
  const CacheStats fresh = cache_stats(state.get());
  // With no history, rollback returns 0 and does not bump the version.
  EXPECT_EQ(kubox_manifold_state_rollback(state.get()), 0);
  EXPECT_EQ(cache_stats(state.get()).version, fresh.version);

  // Grow max x by +1 (box 0, bound 3, scale index 1): id 3*2 + 1 = 7.
  const double reward = kubox_manifold_state_apply_axis_action(state.get(), 7, 2, 0.5, 1.0, 1.0,
                                                               kScales.data());
  ASSERT_FALSE(std::isnan(reward));
  // Bound 3 moves by 0.5 * +1.0, from 1 to 1.5.
  EXPECT_EQ(copied_bounds(state.get())[3], 1.5);
  EXPECT_NE(cache_stats(state.get()).hash, fresh.hash);

  // Rollback returns 1 and restores bounds, last score and total volume; 0.75 cubed is exact in
  // binary, so exact equality holds.
  EXPECT_EQ(kubox_manifold_state_rollback(state.get()), 1);
  EXPECT_EQ(copied_bounds(state.get()), bounds);
  EXPECT_EQ(kubox_manifold_state_last_bbox_score(state.get()), -0.5);
  EXPECT_EQ(kubox_manifold_state_total_bbox_volume(state.get()), 0.75 * 0.75 * 0.75);
  const CacheStats after = cache_stats(state.get());
  EXPECT_EQ(after.hash, fresh.hash);
  // The apply and the rollback each bump the version, while the hash returns to the fresh value
  // because it follows the box set.
  EXPECT_EQ(after.version, fresh.version + 2);
  // The one apply has been undone, so a second rollback finds nothing.
  EXPECT_EQ(kubox_manifold_state_rollback(state.get()), 0);
}

TEST(StateReset, ReplacesTheSetDropsHistoryKeepsCacheAndCounters) {
  const std::vector<double> first = {0, 0, 0, 1, 1, 1};
  StatePtr state = make_state(kCube2, first, rotations_for(first), {.volume_sum = 8.0});
  ASSERT_NE(state, nullptr);
  // Scoring action 7 first puts it in the reward cache, so the apply below is a hit.
  const double score = kubox_manifold_state_score_axis_action(state.get(), 7, 2, 0.5, 1.0, 1.0,
                                                              kScales.data());
  ASSERT_FALSE(std::isnan(kubox_manifold_state_apply_axis_action(state.get(), 7, 2, 0.5, 1.0,
                                                                 1.0, kScales.data())));
  const std::uint64_t first_hash = cache_stats(state.get()).hash;
  (void)first_hash;

  // A different number of boxes.
  const std::vector<double> second = {0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2};
  // Reset takes a new box count of 2 and a new last score, and clears history, as the rollback
  // below shows.
  ASSERT_EQ(kubox_manifold_state_reset(state.get(), second.data(), rotations_for(second).data(),
                                       2, -0.25),
            1);
  EXPECT_EQ(kubox_manifold_state_num_boxes(state.get()), 2u);
  EXPECT_EQ(kubox_manifold_state_last_bbox_score(state.get()), -0.25);
  // Boxes [0,1]^3 and [1,2]^3 each add volume 1 inside the volume-8 cube: 2/8 = 0.25.
  EXPECT_DOUBLE_EQ(kubox_manifold_state_covered(state.get()), 0.25);
  EXPECT_EQ(kubox_manifold_state_rollback(state.get()), 0);

  // Back to the first set: same hash, so its cached score is found again.
  ASSERT_EQ(kubox_manifold_state_reset(state.get(), first.data(), rotations_for(first).data(), 1,
                                       0.0),
            1);
  // A freshly made state with the same set supplies the reference hash.
  StatePtr twin = make_state(kCube2, first, rotations_for(first), {.volume_sum = 8.0});
  EXPECT_EQ(cache_stats(state.get()).hash, cache_stats(twin.get()).hash);
  const CacheStats before = cache_stats(state.get());
  EXPECT_EQ(before.misses, 1u);  // the apply's scoring was a hit
  // The reward cache survives both resets: the score of action 7 taken before them is returned
  // unchanged, as a hit.
  EXPECT_EQ(kubox_manifold_state_score_axis_action(state.get(), 7, 2, 0.5, 1.0, 1.0,
                                                   kScales.data()),
            score);
  const CacheStats after = cache_stats(state.get());
  EXPECT_EQ(after.hits, before.hits + 1);
  EXPECT_EQ(after.version, 4u);  // creation, apply, two resets
}

TEST(StateReset, FailureLeavesTheStateAsItWas) {
  const std::vector<double> bounds = {0, 0, 0, 1, 1, 1};
  StatePtr state = make_state(kCube2, bounds, rotations_for(bounds), {.volume_sum = 8.0});
  ASSERT_NE(state, nullptr);
  ASSERT_FALSE(std::isnan(kubox_manifold_state_apply_axis_action(state.get(), 7, 2, 0.5, 1.0,
                                                                 1.0, kScales.data())));
  const CacheStats before = cache_stats(state.get());
  // Null box arrays with a count of 3, and a null state, both make reset return 0.
  EXPECT_EQ(kubox_manifold_state_reset(state.get(), nullptr, nullptr, 3, 0.0), 0);
  EXPECT_EQ(kubox_manifold_state_reset(nullptr, bounds.data(), rotations_for(bounds).data(), 1,
                                       0.0),
            0);
  const CacheStats after = cache_stats(state.get());
  // Neither failed reset touched the version, hash, box count or history.
  EXPECT_EQ(after.version, before.version);
  EXPECT_EQ(after.hash, before.hash);
  EXPECT_EQ(kubox_manifold_state_num_boxes(state.get()), 1u);
  EXPECT_EQ(kubox_manifold_state_rollback(state.get()), 1);  // history kept
}

// volume_method 1 must give a residual within 1e-6 of the default method on a torus, in both
// union-cache modes.
TEST(StateCoverage, PropertiesMethodRoundsToSinglePrecision) {
  const MeshArrays torus = torus_mesh(1.0, 0.4, 24, 12);
  const std::vector<double> bounds = {0.1, 0.1, -0.3, 1.7, 0.9, 0.2};
  MeshPtr handle = make_mesh_handle(torus);
  // The handle's mesh volume serves as volume_sum, so (1 - covered) times it is the residual
  // volume.
  const double volume = kubox_manifold_handle_volume(handle.get());
  for (bool cache : {true, false}) {
    StatePtr mesh_state = make_state(torus, bounds, rotations_for(bounds),
                                     {.volume_sum = volume, .stateful_union_cache = cache});
    StatePtr prop_state =
        make_state(torus, bounds, rotations_for(bounds),
                   {.volume_sum = volume, .stateful_union_cache = cache, .volume_method = 1});
    const double mesh_residual = (1.0 - kubox_manifold_state_covered(mesh_state.get())) * volume;
    const double prop_residual = (1.0 - kubox_manifold_state_covered(prop_state.get())) * volume;
    EXPECT_NEAR(mesh_residual, prop_residual, 1e-6);
    // Repeated questions give the same answer with and without the cache.
    EXPECT_EQ(kubox_manifold_state_covered(mesh_state.get()),
              kubox_manifold_state_covered(mesh_state.get()));
  }
}

}  // namespace
