// Scoring and applying single box changes through the reward cache and the
// two union caches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tests/bridge/bridge_fixtures.h"

namespace {

using namespace bridge_fixtures;

// Scores below come out in multiples of 1/8.
const MeshArrays kCube2 = box_mesh({0, 0, 0}, {2, 2, 2});  // volume 8
// Ids run box * 13 + bound * 2 + scale index, and local id 12 is the recenter slot, which these
// calls refuse.
const std::vector<double> kScales = {-1.0, 1.0};             // S = 2: 13 ids per box
// Each axis move is kUnit times a scale, so plus or minus 0.5 here.
constexpr double kUnit = 0.5;

std::vector<double> rotations_for(const std::vector<double>& bounds) {
  return repeated_rotation(kIdentity, bounds.size() / 6);
}

// Scores one axis action with S = 2 and kUnit without changing the state; the penalty arguments
// are part of the reward-cache key, as the RewardCache test shows.
double score(void* state, std::int64_t action, double cover_penalty = 1.0,
             double pen_rate = 1.0) {
  return kubox_manifold_state_score_axis_action(state, action, 2, kUnit, cover_penalty, pen_rate,
                                                kScales.data());
}

// Applies one axis action with both penalties at 1 and returns the reward, the new score minus the
// last score.
double apply(void* state, std::int64_t action) {
  return kubox_manifold_state_apply_axis_action(state, action, 2, kUnit, 1.0, 1.0,
                                                kScales.data());
}

TEST(AxisAction, RefusedIdsScoreNaNAndApplyTouchesNothing) {
  const std::vector<double> bounds = {0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2};
  StatePtr state = make_state(kCube2, bounds, rotations_for(bounds), {.volume_sum = 8.0});
  ASSERT_NE(state, nullptr);
  struct Case {
    const char* name;
    std::int64_t action;
    std::size_t num_action_scale;
  };
  // Ids 12 and 25 are the recenter slots of boxes 0 and 1, 26 would be box 2's first id though
  // only two boxes exist, and num_action_scale 0 leaves no valid id.
  const Case cases[] = {{"recenter slot of box 0", 12, 2},
                        {"recenter slot of box 1", 25, 2},
                        {"negative id", -1, 2},
                        {"first id past the last box", 26, 2},
                        {"no scales", 0, 0}};
  for (const Case& c : cases) {
    const CacheStats before = cache_stats(state.get());
    EXPECT_TRUE(std::isnan(kubox_manifold_state_apply_axis_action(
        state.get(), c.action, c.num_action_scale, kUnit, 1.0, 1.0, kScales.data())))
        << c.name;
    const CacheStats after_apply = cache_stats(state.get());
    // A refused apply records no miss and leaves the version unchanged, so nothing is pushed to
    // history.
    EXPECT_EQ(after_apply.misses, before.misses) << c.name;
    EXPECT_EQ(after_apply.version, before.version) << c.name;
    EXPECT_TRUE(std::isnan(kubox_manifold_state_score_axis_action(
        state.get(), c.action, c.num_action_scale, kUnit, 1.0, 1.0, kScales.data())))
        << c.name;
    const CacheStats after_score = cache_stats(state.get());
    // Scoring the same refused id does count a miss, but its NaN result is not added to the reward
    // cache.
    EXPECT_EQ(after_score.misses, before.misses + 1) << c.name;
    EXPECT_EQ(after_score.entries, before.entries) << c.name;  // NaN never stored
  }
  // None of the refused applies left history to roll back.
  EXPECT_EQ(kubox_manifold_state_rollback(state.get()), 0);
}

// Every entry point returns NaN for a null state.
TEST(AxisAction, NullHandleGivesNaN) {
  EXPECT_TRUE(std::isnan(score(nullptr, 0)));
  EXPECT_TRUE(std::isnan(apply(nullptr, 0)));
  const double row[6] = {0, 0, 0, 1, 1, 1};
  EXPECT_TRUE(std::isnan(
      kubox_manifold_state_score_replacement(nullptr, 0, row, kIdentity.data(), 1.0, 1.0)));
  EXPECT_TRUE(std::isnan(
      kubox_manifold_state_apply_replacement(nullptr, 0, row, kIdentity.data(), 1.0, 1.0)));
  EXPECT_TRUE(std::isnan(kubox_manifold_state_covered(nullptr)));
  EXPECT_TRUE(std::isnan(kubox_manifold_state_score(nullptr, 1.0, 1.0)));
}

TEST(AxisAction, ScoreApplyAndRewardAgree) {
  for (bool cache : {true, false}) {
    // Box 1 starts as [1,2]x[1,2]x[1,1.5].
    const std::vector<double> bounds = {0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 1.5};
    StatePtr state = make_state(kCube2, bounds, rotations_for(bounds),
                                {.volume_sum = 8.0, .last_bbox_score = -0.3,
                                 .stateful_union_cache = cache});
    ASSERT_NE(state, nullptr);
    // Box 1, max z +0.5 (bound 5, scale index 1): 13 + 11 = 24.  Boxes then
    // cover [0,1]^3 and [1,2]^3: total 2, covered 2/8.
    const double expected = -std::fabs(2.0 / 8.0 - 1.0) - ((1.0 - 0.25) * 1.0) * 1.0;
    // -|0.25 - 1| - 0.75 * 1 * 1 = -1.5.
    const double predicted = score(state.get(), 24);
    EXPECT_DOUBLE_EQ(predicted, expected);
    const double reward = apply(state.get(), 24);
    // The reward is the predicted score minus the starting last score, -1.5 - (-0.3) = -1.2, and
    // the apply then stores the prediction as the new last score.
    EXPECT_EQ(reward, predicted - (-0.3));
    EXPECT_EQ(kubox_manifold_state_last_bbox_score(state.get()), predicted);
    // Scoring the state directly after the apply matches the prediction.
    EXPECT_DOUBLE_EQ(kubox_manifold_state_score(state.get(), 1.0, 1.0), predicted);
  }
}

TEST(AxisAction, ActionThatInvalidatesItsBox) {
  for (bool cache : {true, false}) {
    // Box 0 is [0,0.5]x[0,2]x[0,2]; box 1 is [1,2]x[0,2]x[0,2] with volume 4.
    const std::vector<double> bounds = {0, 0, 0, 0.5, 2, 2, 1, 0, 0, 2, 2, 2};
    StatePtr state = make_state(kCube2, bounds, rotations_for(bounds),
                                {.volume_sum = 8.0, .stateful_union_cache = cache});
    ASSERT_NE(state, nullptr);
    // Box 0, max x -0.5 (bound 3, scale index 0): id 6; box 0 becomes flat.
    const double expected = -std::fabs(4.0 / 8.0 - 1.0) - (0.5 * 1.0) * 1.0;
    // Only box 1 remains: -|4/8 - 1| - 0.5 = -1.
    EXPECT_DOUBLE_EQ(score(state.get(), 6), expected);
    EXPECT_FALSE(std::isnan(apply(state.get(), 6)));
    // The flat box stays in the set but no longer counts as valid or toward the total.
    EXPECT_EQ(kubox_manifold_state_valid_count(state.get()), 1u);
    EXPECT_EQ(kubox_manifold_state_total_bbox_volume(state.get()), 4.0);
    EXPECT_DOUBLE_EQ(kubox_manifold_state_covered(state.get()), 0.5);
  }
}

TEST(AxisAction, NothingLeftCoversTheShape) {
  for (bool cache : {true, false}) {
    // Box 1 is invalid; moving box 0's max x down by 0.5 leaves no valid box.
    const std::vector<double> bounds = {0, 0, 0, 0.5, 1, 1, 0, 0, 0, 0, 1, 1};
    StatePtr state = make_state(kCube2, bounds, rotations_for(bounds),
                                {.volume_sum = 8.0, .stateful_union_cache = cache});
    ASSERT_NE(state, nullptr);
    // With no valid box the score reduces to -1 - pen_rate * cover_penalty, here -1 - 0.25 * 2.
    EXPECT_EQ(score(state.get(), 6, 2.0, 0.25), -1.0 - 0.25 * 2.0);
  }
}

TEST(RewardCache, HitsMissesRollbackAndCapacity) {
  for (bool cache : {true, false}) {
    const std::vector<double> bounds = {0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2};
    StatePtr state = make_state(kCube2, bounds, rotations_for(bounds),
                                {.volume_sum = 8.0, .stateful_union_cache = cache});
    ASSERT_NE(state, nullptr);
    // The first score of id 7 is a miss; the repeat is a hit with the same value.
    const double first = score(state.get(), 7);
    const double again = score(state.get(), 7);
    EXPECT_EQ(again, first);
    CacheStats s = cache_stats(state.get());
    EXPECT_EQ(s.misses, 1u);
    EXPECT_EQ(s.hits, 1u);
    // Other settings are other questions.
    score(state.get(), 7, 2.0, 1.0);
    EXPECT_EQ(cache_stats(state.get()).misses, 2u);

    // Id 13 is box 1, bound 0, scale index 0: min x moves from 1 to 0.5.
    ASSERT_FALSE(std::isnan(apply(state.get(), 13)));  // hit? no: a new action, a miss
    EXPECT_EQ(cache_stats(state.get()).misses, 3u);
    score(state.get(), 7);  // new box set: a miss
    EXPECT_EQ(cache_stats(state.get()).misses, 4u);
    // Rollback returns the set to its former hash, so entries cached for that set are found again.
    ASSERT_EQ(kubox_manifold_state_rollback(state.get()), 1);
    const std::uint64_t hits_before = cache_stats(state.get()).hits;
    EXPECT_EQ(score(state.get(), 7), first);  // found again after the rollback
    EXPECT_EQ(cache_stats(state.get()).hits, hits_before + 1);
  }

  const std::vector<double> bounds = {0, 0, 0, 1, 1, 1};
  // With capacity 0 the cache still keeps one entry, the latest, as the counts below show.
  StatePtr tiny = make_state(kCube2, bounds, rotations_for(bounds),
                             {.volume_sum = 8.0, .cache_capacity = 0});
  ASSERT_NE(tiny, nullptr);
  // The final 0 repeats the first id; by then ids 1, 2 and 7 have each replaced the stored entry.
  for (std::int64_t action : {0, 1, 2, 7, 0}) {
    score(tiny.get(), action);
    EXPECT_EQ(cache_stats(tiny.get()).entries, 1u);
  }
  EXPECT_EQ(cache_stats(tiny.get()).hits, 0u);  // action 0 was evicted by the others
}

TEST(Replacement, ScoresAndAppliesCandidateRows) {
  for (bool cache : {true, false}) {
    const std::vector<double> bounds = {0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2};
    StatePtr state = make_state(kCube2, bounds, rotations_for(bounds),
                                {.volume_sum = 8.0, .stateful_union_cache = cache});
    ASSERT_NE(state, nullptr);
    const double wide[6] = {0, 0, 0, 2, 2, 1};  // volume 4, covers the lower half
    // Wide plus box 1, which it does not overlap, gives total 5 inside the cube: -3/8 - 3/8 =
    // -0.75.
    const double expected = -std::fabs(5.0 / 8.0 - 1.0) - (1.0 - 5.0 / 8.0) * 1.0 * 1.0;
    EXPECT_DOUBLE_EQ(
        kubox_manifold_state_score_replacement(state.get(), 0, wide, kIdentity.data(), 1.0, 1.0),
        expected);
    // Index 2 is past the two boxes and a null row is refused; both give NaN.
    EXPECT_TRUE(std::isnan(
        kubox_manifold_state_score_replacement(state.get(), 2, wide, kIdentity.data(), 1.0, 1.0)));
    EXPECT_TRUE(std::isnan(
        kubox_manifold_state_apply_replacement(state.get(), 0, nullptr, kIdentity.data(), 1.0, 1.0)));

    // An invalid candidate is scored with the box left out, and applying it
    // stores its values anyway.
    const double flat[6] = {0, 0, 0, 1, 1, -1};
    // The candidate's rotation is stored with its row, so the copy below must return it exactly.
    const auto turned = rotation_about_z(0.3);
    // Only box 1 counts: -7/8 - 7/8 = -1.75.
    const double left_out = -std::fabs(1.0 / 8.0 - 1.0) - (1.0 - 1.0 / 8.0) * 1.0 * 1.0;
    const double reward =
        kubox_manifold_state_apply_replacement(state.get(), 0, flat, turned.data(), 1.0, 1.0);
    EXPECT_DOUBLE_EQ(reward, left_out);
    double out_bounds[6], out_rotation[9];
    ASSERT_EQ(kubox_manifold_state_copy_bbox(state.get(), 0, out_bounds, out_rotation), 1);
    EXPECT_EQ(std::vector<double>(out_bounds, out_bounds + 6), std::vector<double>(flat, flat + 6));
    EXPECT_EQ(std::vector<double>(out_rotation, out_rotation + 9),
              std::vector<double>(turned.begin(), turned.end()));
    // The stored flat row makes box 0 invalid, leaving one valid box with total volume 1.
    EXPECT_EQ(kubox_manifold_state_valid_count(state.get()), 1u);
    EXPECT_EQ(kubox_manifold_state_total_bbox_volume(state.get()), 1.0);
    // Rollback restores the original box 0, so both boxes are valid again.
    ASSERT_EQ(kubox_manifold_state_rollback(state.get()), 1);
    EXPECT_EQ(kubox_manifold_state_valid_count(state.get()), 2u);
  }
}

// Scripted call sequences and the counters they must leave behind.
TEST(UnionCaches, CounterProtocol) {
  // One scripted call and the counters expected right after it.
  struct Step {
    const char* op;      // "score", "apply", "rollback", "covered"
    std::int64_t action;
    CacheStats expected; // entries, hits, misses, version and hash are not compared here
  };
  // Three unit boxes: [0,1]^3, [1,2]^3 and [0,1]x[1,2]x[0,1]; with S = 2, ids 0, 13 and 26 are the
  // first ids of boxes 0, 1 and 2.
  const std::vector<double> bounds = {0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 0, 1, 0, 1, 2, 1};
  // Builds a fresh state for each script, so counts start from zero, and checks only the
  // reward-cache and union-cache counters after every step.
  auto run = [&](bool cache, const std::vector<Step>& steps) {
    StatePtr state = make_state(kCube2, bounds, rotations_for(bounds),
                                {.volume_sum = 8.0, .stateful_union_cache = cache});
    ASSERT_NE(state, nullptr);
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const Step& step = steps[k];
      const std::string op = step.op;
      if (op == "score") score(state.get(), step.action);
      if (op == "apply") apply(state.get(), step.action);
      if (op == "rollback") kubox_manifold_state_rollback(state.get());
      if (op == "covered") kubox_manifold_state_covered(state.get());
      // With the stateful cache each box's entry is built on the first scoring miss that touches
      // that box and hit afterwards; reward-cache hits, refused ids and covered do no union work.
      const CacheStats s = cache_stats(state.get());
      EXPECT_EQ(s.hits, step.expected.hits) << "cache " << cache << " step " << k;
      EXPECT_EQ(s.misses, step.expected.misses) << "cache " << cache << " step " << k;
      EXPECT_EQ(s.eu_builds, step.expected.eu_builds) << "cache " << cache << " step " << k;
      EXPECT_EQ(s.eu_hits, step.expected.eu_hits) << "cache " << cache << " step " << k;
      EXPECT_EQ(s.prefix_builds, step.expected.prefix_builds) << "cache " << cache << " step " << k;
      EXPECT_EQ(s.prefix_hits, step.expected.prefix_hits) << "cache " << cache << " step " << k;
    }
  };
  // Fields: entries, hits, misses, version, hash, eu builds, eu hits, prefix builds, prefix hits.
  run(true, {
                {"score", 0, {0, 0, 1, 0, 0, 1, 0, 0, 0}},   // box 0: entry 0 built
                {"score", 1, {0, 0, 2, 0, 0, 1, 1, 0, 0}},   // box 0 again: entry hit
                {"score", 13, {0, 0, 3, 0, 0, 2, 1, 0, 0}},  // box 1: entry 1 built
                {"score", 0, {0, 1, 3, 0, 0, 2, 1, 0, 0}},   // reward-cache hit: no residual
                {"score", 12, {0, 1, 4, 0, 0, 2, 1, 0, 0}},  // recenter slot: refused, no residual
                {"covered", 0, {0, 1, 4, 0, 0, 2, 1, 0, 0}},
                {"apply", 13, {0, 2, 4, 0, 0, 2, 1, 0, 0}},  // scored before: hit
                {"score", 13, {0, 2, 5, 0, 0, 3, 1, 0, 0}},  // caches dropped: rebuilt
                {"rollback", 0, {0, 2, 5, 0, 0, 3, 1, 0, 0}},
                {"score", 13, {0, 3, 5, 0, 0, 3, 1, 0, 0}},  // same set as before: hit
                {"score", 26, {0, 3, 6, 0, 0, 4, 1, 0, 0}},  // box 2: entry built after rollback
            });
  // Without the stateful cache one build serves every box of a set: later misses on the same set
  // are prefix hits whatever box they touch, and after an apply or a rollback the next miss builds
  // again.
  run(false, {
                 {"score", 0, {0, 0, 1, 0, 0, 0, 0, 1, 0}},   // all prefixes built at once
                 {"score", 1, {0, 0, 2, 0, 0, 0, 0, 1, 1}},
                 {"score", 13, {0, 0, 3, 0, 0, 0, 0, 1, 2}},
                 {"score", 0, {0, 1, 3, 0, 0, 0, 0, 1, 2}},
                 {"score", 12, {0, 1, 4, 0, 0, 0, 0, 1, 2}},
                 {"covered", 0, {0, 1, 4, 0, 0, 0, 0, 1, 2}},
                 {"apply", 13, {0, 2, 4, 0, 0, 0, 0, 1, 2}},
                 {"score", 13, {0, 2, 5, 0, 0, 0, 0, 2, 2}},
                 {"rollback", 0, {0, 2, 5, 0, 0, 0, 0, 2, 2}},
                 {"score", 13, {0, 3, 5, 0, 0, 0, 0, 2, 2}},
                 {"score", 26, {0, 3, 6, 0, 0, 0, 0, 3, 2}},
             });
}

// Candidate scores against a fresh state that measures the changed set
// without any union cache.  Box volumes are dyadic, so every total is exact
// and the scores differ only if the residuals do.
TEST(UnionCaches, CandidateResidualMatchesTheUncachedResidual) {
  // A coarse torus, so the residuals depend on real mesh intersection rather than box arithmetic
  // alone.
  const MeshArrays torus = torus_mesh(1.0, 0.4, 16, 8);
  MeshPtr handle = make_mesh_handle(torus);
  const double volume = kubox_manifold_handle_volume(handle.get());
  const std::vector<double> bounds = {-1.5, -0.5, -0.5, -0.5, 0.5, 0.5,  //
                                      0.25, -0.75, -0.25, 1.25, 0.25, 0.25,  //
                                      -0.5, 0.5, -0.25, 0.5, 1.5, 0.5};
  // Boxes 0 and 1 use identity rotations; box 2 uses the turned frame.
  std::vector<double> rotations = repeated_rotation(kIdentity, 2);
  const auto turned = rotation_about_z(std::numbers::pi / 7);
  rotations.insert(rotations.end(), turned.begin(), turned.end());
  const std::vector<double> scales = {-2.0, -1.0, 1.0, 2.0};  // S = 4: 25 ids per box
  const double unit = 0.125;

  // off measures candidates without the stateful cache; on uses make_state's default setting.
  StatePtr off = make_state(torus, bounds, rotations,
                            {.volume_sum = volume, .stateful_union_cache = false});
  StatePtr on = make_state(torus, bounds, rotations, {.volume_sum = volume});
  ASSERT_NE(off, nullptr);
  ASSERT_NE(on, nullptr);
  int compared = 0;
  for (std::int64_t action = 0; action < 75; ++action) {
    // Local id 24 is each box's recenter slot, which scoring refuses; skipping it leaves 72 of the
    // 75 ids.
    if (action % 25 == 24) continue;
    const double cached_off =
        kubox_manifold_state_score_axis_action(off.get(), action, 4, unit, 1.0, 1.0, scales.data());
    const double cached_on =
        kubox_manifold_state_score_axis_action(on.get(), action, 4, unit, 1.0, 1.0, scales.data());
    std::vector<double> moved = bounds;
    // Rebuilds the candidate by hand: local / 4 picks the bound and local % 4 the scale, so id 30
    // is box 1, local 5, bound 1 moved by 0.125 * -1.0.
    const std::size_t box = action / 25, local = action % 25;
    moved[6 * box + local / 4] = unit * scales[local % 4] + moved[6 * box + local / 4];
    // A new state holding the moved set, without the stateful cache, gives the reference score.
    StatePtr fresh = make_state(torus, moved, rotations,
                                {.volume_sum = volume, .stateful_union_cache = false});
    const double uncached = kubox_manifold_state_score(fresh.get(), 1.0, 1.0);
    // Without the stateful cache the candidate score must equal the reference exactly; with it, a
    // relative difference up to 1e-12 is allowed.
    EXPECT_EQ(cached_off, uncached) << "action " << action;
    EXPECT_NEAR(cached_on, uncached, 1e-12 * std::max(1.0, std::fabs(uncached)))
        << "action " << action;
    ++compared;
  }
  // Every id except the recenter slots was compared.
  EXPECT_EQ(compared, 72);
}

}  // namespace
