// Best actions per box, greedy refine and rollout segments, replacement
// selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "tests/bridge/bridge_fixtures.h"

namespace {

using namespace bridge_fixtures;

// Every test below passes volume_sum 8 to match this cube.
const MeshArrays kCube2 = box_mesh({0, 0, 0}, {2, 2, 2});  // volume 8
// The expected ids in these tests fit id = 13 * box + 2 * bound + scale index, with 12 as a
// replacement slot. For example, 4 moves min z by -unit, 11 grows max z by +unit and 25 is box 1's
// replacement.
const std::vector<double> kScales = {-1.0, 1.0};             // S = 2: 13 ids per box
// The lowest finite double, so any reward beats it as a starting best; the rollout step also
// reports it when it scores nothing.
constexpr double kLowest = -1.7976931348623157e308;

std::vector<double> rotations_for(const std::vector<double>& bounds) {
  return repeated_rotation(kIdentity, bounds.size() / 6);
}

// Reads back only the bounds; rotations get a buffer because the call writes both.
std::vector<double> copied_bounds(void* state) {
  const std::size_t n = kubox_manifold_state_num_boxes(state);
  std::vector<double> bounds(6 * n), rotations(9 * n);
  kubox_manifold_state_copy(state, bounds.data(), rotations.data());
  return bounds;
}

struct BestActions {
  int status;
  std::vector<std::int64_t> actions;
  std::vector<double> rewards;
};

// Outputs start at 99 so a test can tell which entries the call wrote. S is fixed at 2 to match
// kScales.
BestActions state_best(void* state, const std::vector<std::uint8_t>& mask, double unit,
                       double cover_penalty, double pen_rate, double initial_best) {
  const std::size_t n = mask.size();
  BestActions out{0, std::vector<std::int64_t>(n, 99), std::vector<double>(n, 99.0)};
  out.status = kubox_manifold_state_best_axis_actions_for_mask(
      state, mask.data(), 2, unit, cover_penalty, pen_rate, initial_best, kScales.data(),
      out.actions.data(), out.rewards.data());
  return out;
}

// Takes the mesh plus explicit boxes, the mask size as box count, and the volume sum and last bbox
// score a state would hold.
BestActions stateless_best(void* mesh, const std::vector<double>& bounds,
                           const std::vector<double>& rotations,
                           const std::vector<std::uint8_t>& mask, double unit, double volume_sum,
                           double last_bbox_score, double cover_penalty, double pen_rate,
                           double initial_best, int volume_method = 0) {
  const std::size_t n = mask.size();
  BestActions out{0, std::vector<std::int64_t>(n, 99), std::vector<double>(n, 99.0)};
  out.status = kubox_manifold_best_axis_actions_for_mask(
      mesh, bounds.data(), rotations.data(), mask.data(), n, 2, unit, volume_sum,
      last_bbox_score, cover_penalty, pen_rate, initial_best, kScales.data(), out.actions.data(),
      out.rewards.data(), volume_method);
  return out;
}

// With no box in the mask, each box keeps initial_best and action -1. This holds with and without
// the union cache and in the stateless form.
TEST(BestAxisActions, EmptyMaskScoresNothing) {
  const std::vector<double> bounds = {0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2};
  const std::vector<std::uint8_t> mask = {0, 0};
  MeshPtr mesh = make_mesh_handle(kCube2);
  for (bool cache : {true, false}) {
    StatePtr state = make_state(kCube2, bounds, rotations_for(bounds),
                                {.volume_sum = 8.0, .stateful_union_cache = cache});
    const BestActions best = state_best(state.get(), mask, 0.5, 1.0, 1.0, -0.75);
    EXPECT_EQ(best.status, 1);
    EXPECT_EQ(best.actions, (std::vector<std::int64_t>{-1, -1}));
    EXPECT_EQ(best.rewards, (std::vector<double>{-0.75, -0.75}));
    // Zero misses: no residual was measured.
    EXPECT_EQ(cache_stats(state.get()).misses, 0u);

    std::vector<std::uint8_t> next = {7, 7};
    std::int64_t action = 99;
    double best_reward = 0, applied = -1, last = 0;
    ASSERT_EQ(kubox_manifold_state_greedy_axis_rollout_step(
                  state.get(), mask.data(), 2, 0.5, 1.0, 1.0, kScales.data(), next.data(),
                  &action, &best_reward, &applied, &last),
              1);
    // An empty mask gives an all-zero next mask, no action and kLowest as best reward, and nothing
    // is applied, so the version stays 1.
    EXPECT_EQ(next, (std::vector<std::uint8_t>{0, 0}));
    EXPECT_EQ(action, -1);
    EXPECT_EQ(best_reward, kLowest);
    EXPECT_EQ(applied, 0.0);
    EXPECT_EQ(cache_stats(state.get()).version, 1u);
  }
  const BestActions stateless =
      stateless_best(mesh.get(), bounds, rotations_for(bounds), mask, 0.5, 8.0, 0.0, 1.0, 1.0, -0.75);
  EXPECT_EQ(stateless.status, 1);
  EXPECT_EQ(stateless.actions, (std::vector<std::int64_t>{-1, -1}));
  EXPECT_EQ(stateless.rewards, (std::vector<double>{-0.75, -0.75}));
}

TEST(BestAxisActions, InitialBestAboveEveryBoundScoresNothing) {
  const std::vector<double> bounds = {0, 0, 0, 1, 1, 1};
  StatePtr state = make_state(kCube2, bounds, rotations_for(bounds), {.volume_sum = 8.0});
  // No action can bring the bbox term above 0, so no reward exceeds 0 - last.
  const BestActions best = state_best(state.get(), {1}, 0.5, 1.0, 1.0, 0.0);
  // Every id was pruned by the bound before scoring, hence zero misses.
  EXPECT_EQ(best.actions[0], -1);
  EXPECT_EQ(best.rewards[0], 0.0);
  EXPECT_EQ(cache_stats(state.get()).misses, 0u);
}

// A scale table with a repeated factor makes two ids ask the very same
// question, so their rewards are equal to the bit.  With a coverage penalty
// the second is not pruned by the reward bound: the tie rule decides, and
// the lower id must win.
TEST(BestAxisActions, EqualRewardsGoToTheLowestId) {
  // Box spans the shape in y and z; only growing max x (bound 3) pays.
  const std::vector<double> bounds = {0.5, 0, 0, 1.5, 2, 2};
  // Both scale entries are +1, so ids 6 and 7 both grow max x by 0.5.
  const std::vector<double> repeated = {1.0, 1.0};
  const std::vector<std::uint8_t> mask = {1};
  MeshPtr mesh = make_mesh_handle(kCube2);
  for (bool cache : {true, false}) {
    StatePtr state = make_state(kCube2, bounds, rotations_for(bounds),
                                {.volume_sum = 8.0, .stateful_union_cache = cache});
    std::int64_t action = 99;
    double reward = 0;
    ASSERT_EQ(kubox_manifold_state_best_axis_actions_for_mask(state.get(), mask.data(), 2, 0.5,
                                                              1.0, 1.0, kLowest, repeated.data(),
                                                              &action, &reward),
              1);
    // 6 = 2 * bound 3 + scale index 0, the lower of the two tied ids.
    EXPECT_EQ(action, 6) << "cache " << cache;
    EXPECT_DOUBLE_EQ(reward, -0.5) << "cache " << cache;
    // 12 = 6 bounds times 2 scale entries: every id was scored.
    EXPECT_EQ(cache_stats(state.get()).misses, 12u);  // id 7 too: nothing was pruned
  }
  std::int64_t action = 99;
  double reward = 0;
  ASSERT_EQ(kubox_manifold_best_axis_actions_for_mask(
                mesh.get(), bounds.data(), rotations_for(bounds).data(), mask.data(), 1, 2, 0.5,
                8.0, 0.0, 1.0, 1.0, kLowest, repeated.data(), &action, &reward, 0),
            1);
  EXPECT_EQ(action, 6);
  EXPECT_DOUBLE_EQ(reward, -0.5);
}

// The stateless search and the state without union cache measure the same
// residuals, so they agree exactly; the except-union cache agrees on the
// chosen actions.
TEST(BestAxisActions, StatelessAgreesWithTheState) {
  const MeshArrays torus = torus_mesh(1.0, 0.4, 16, 8);
  MeshPtr mesh = make_mesh_handle(torus);
  // The volume sum is the torus's own volume.
  const double volume = kubox_manifold_handle_volume(mesh.get());
  const std::vector<double> bounds = {-1.5, -0.5, -0.5, -0.5, 0.5, 0.5,  //
                                      0.25, -0.75, -0.25, 1.25, 0.25, 0.25,  //
                                      -0.5, 0.5, -0.25, 0.5, 1.5, 0.5};
  std::vector<double> rotations = repeated_rotation(kIdentity, 2);
  const auto turned = rotation_about_z(std::numbers::pi / 7);
  rotations.insert(rotations.end(), turned.begin(), turned.end());
  const std::vector<std::uint8_t> mask = {1, 0, 1};
  const double last = -0.4;
  // Each volume method is checked against the state both without and with the union cache.
  for (int volume_method : {0, 1}) {
    const BestActions stateless = stateless_best(mesh.get(), bounds, rotations, mask, 0.125,
                                                 volume, last, 1.0, 1.0, kLowest, volume_method);
    ASSERT_EQ(stateless.status, 1);
    // Box 1 is out of the mask; box 2's ids start at 13 * 2 = 26.
    EXPECT_EQ(stateless.actions[1], -1);
    EXPECT_GE(stateless.actions[0], 0);
    EXPECT_GE(stateless.actions[2], 26);
    for (bool cache : {false, true}) {
      StatePtr state = make_state(torus, bounds, rotations,
                                  {.volume_sum = volume, .last_bbox_score = last,
                                   .stateful_union_cache = cache, .volume_method = volume_method});
      const BestActions best = state_best(state.get(), mask, 0.125, 1.0, 1.0, kLowest);
      EXPECT_EQ(best.actions, stateless.actions) << "cache " << cache;
      for (std::size_t i = 0; i < mask.size(); ++i) {
        // With the union cache, rewards only have to match to 1e-12; without it they must match to
        // the bit.
        if (cache) {
          EXPECT_NEAR(best.rewards[i], stateless.rewards[i], 1e-12) << i;
        } else {
          EXPECT_EQ(best.rewards[i], stateless.rewards[i]) << i;
        }
      }
    }
  }
}

TEST(RolloutStep, BestOfExactlyZeroStaysInMaskButIsNotApplied) {
  // Box 0 fills the shape (score 0); box 1 is flat.  With pen_rate 0 an
  // action that keeps box 1 flat changes nothing: reward exactly 0.
  const std::vector<double> bounds = {0, 0, 0, 2, 2, 2, 0, 0, 1, 1, 1, 1};
  // Box 1 has min z = max z = 1, so it has no volume.
  StatePtr state = make_state(kCube2, bounds, rotations_for(bounds), {.volume_sum = 8.0});
  const std::vector<std::uint8_t> mask = {0, 1};
  std::vector<std::uint8_t> next = {7, 7};
  std::int64_t action = 99;
  double best_reward = -1, applied = -1, last = -1;
  ASSERT_EQ(kubox_manifold_state_greedy_axis_rollout_step(state.get(), mask.data(), 2, 0.5, 1.0,
                                                          0.0, kScales.data(), next.data(),
                                                          &action, &best_reward, &applied, &last),
            1);
  // Box 1's best of exactly 0 keeps it in the next mask, but it is not applied. Applied and last
  // are both 0, and rollback finds nothing to undo.
  EXPECT_EQ(next, (std::vector<std::uint8_t>{0, 1}));
  // 13 is box 1's first id: bound 0 with scale -1.
  EXPECT_EQ(action, 13);  // min x of box 1 by -0.5: still flat
  EXPECT_EQ(best_reward, 0.0);
  EXPECT_EQ(applied, 0.0);
  EXPECT_EQ(last, 0.0);
  EXPECT_EQ(kubox_manifold_state_rollback(state.get()), 0);
}

TEST(RefineSegment, StartsFromTheUnchangedSetsBboxTerm) {
  // Box covers the lower half: bbox term -0.5, coverage penalty 0.5, score -1.
  // Growing max z by 0.25 earns +0.25, which does not beat the starting best
  // -0.5 - (-1) = 0.5, so nothing is taken although the reward is positive.
  const std::vector<double> bounds = {0, 0, 0, 2, 2, 1};
  StatePtr state = make_state(kCube2, bounds, rotations_for(bounds),
                              {.volume_sum = 8.0, .last_bbox_score = -1.0});
  // Growing max z to 1.25 gives volume 5, so the bbox term is -0.375 and the penalty 1 - 5/8 =
  // 0.375. The reward is then -0.75 - (-1) = 0.25, which beats the starting best 0 here.
  const BestActions best = state_best(state.get(), {1}, 0.25, 1.0, 1.0, 0.0);
  EXPECT_EQ(best.actions[0], 11);
  EXPECT_DOUBLE_EQ(best.rewards[0], 0.25);

  std::int64_t actions[4] = {};
  double rewards[4] = {};
  std::size_t steps = 99;
  double last = 0;
  ASSERT_EQ(kubox_manifold_state_greedy_axis_refine_segment(state.get(), 2, 0.25, 1.0, 1.0, 4,
                                                            kScales.data(), actions, rewards,
                                                            &steps, &last),
            1);
  // No step is taken, so the last score and the bounds are left as they were.
  EXPECT_EQ(steps, 0u);
  EXPECT_EQ(last, -1.0);
  EXPECT_EQ(copied_bounds(state.get()), bounds);
}

TEST(RefineSegment, AppliesImprovingStepsThatRollBack) {
  for (bool cache : {true, false}) {
    // Box covers z in [0, 1.5]: score -0.25 - 0.25.  Growing max z by 0.5
    // fills the shape (score 0, reward 0.5 > starting best 0.25); after that
    // nothing improves.
    const std::vector<double> bounds = {0, 0, 0, 2, 2, 1.5};
    StatePtr state = make_state(kCube2, bounds, rotations_for(bounds),
                                {.volume_sum = 8.0, .last_bbox_score = -0.5,
                                 .stateful_union_cache = cache});
    std::int64_t actions[8] = {};
    double rewards[8] = {};
    std::size_t steps = 0;
    double last = -7;
    ASSERT_EQ(kubox_manifold_state_greedy_axis_refine_segment(state.get(), 2, 0.5, 1.0, 1.0, 8,
                                                              kScales.data(), actions, rewards,
                                                              &steps, &last),
              1);
    // One step: id 11 raises max z to 2 and the state's last bbox score becomes 0.
    ASSERT_EQ(steps, 1u);
    EXPECT_EQ(actions[0], 11);
    EXPECT_EQ(rewards[0], 0.5);
    EXPECT_EQ(last, 0.0);
    EXPECT_EQ(kubox_manifold_state_last_bbox_score(state.get()), 0.0);
    EXPECT_EQ(copied_bounds(state.get()), (std::vector<double>{0, 0, 0, 2, 2, 2}));
    // One rollback restores bounds and last score; a second finds nothing and returns 0.
    EXPECT_EQ(kubox_manifold_state_rollback(state.get()), 1);
    EXPECT_EQ(copied_bounds(state.get()), bounds);
    EXPECT_EQ(kubox_manifold_state_last_bbox_score(state.get()), -0.5);
    EXPECT_EQ(kubox_manifold_state_rollback(state.get()), 0);
  }
}

TEST(RolloutSegment, RecordsStepsAndHandsOnTheNextMask) {
  const std::vector<double> bounds = {0.5, 0.5, 0.5, 1.5, 1.5, 1.5, 0, 0, 1, 1, 1, 1};
  StatePtr state = make_state(kCube2, bounds, rotations_for(bounds), {.volume_sum = 8.0});
  // The reset stores the current score as last score, so segment rewards are measured from this
  // state.
  const double start = kubox_manifold_state_score(state.get(), 1.0, 1.0);
  ASSERT_EQ(kubox_manifold_state_reset(state.get(), bounds.data(), rotations_for(bounds).data(),
                                       2, start),
            1);
  const std::vector<std::uint8_t> mask = {1, 0};
  std::int64_t actions[3] = {-5, -5, -5};
  double best_rewards[3] = {}, applied[3] = {};
  std::vector<std::uint8_t> next = {7, 7};
  std::size_t steps = 0;
  double last = 0;
  ASSERT_EQ(kubox_manifold_state_greedy_axis_rollout_segment(
                state.get(), mask.data(), 2, 0.5, 1.0, 1.0, 3, kScales.data(), actions,
                best_rewards, applied, next.data(), &steps, &last),
            1);
  // All three steps are taken; box 0 stays in the next mask and box 1 stays out.
  EXPECT_EQ(steps, 3u);
  EXPECT_EQ(next, (std::vector<std::uint8_t>{1, 0}));
  for (std::size_t k = 0; k < steps; ++k) {
    EXPECT_GE(actions[k], 0);
    // Ids 0..12 belong to box 0, the only box in the mask.
    EXPECT_LT(actions[k], 13);
    EXPECT_GT(applied[k], 0.0);
    EXPECT_DOUBLE_EQ(applied[k], best_rewards[k]);
  }
  EXPECT_EQ(last, kubox_manifold_state_last_bbox_score(state.get()));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(kubox_manifold_state_rollback(state.get()), 1);
  EXPECT_EQ(copied_bounds(state.get()), bounds);

  // max_steps 0: the input mask comes back, nothing else happens.
  const std::vector<std::uint8_t> other = {0, 1};
  // With max_steps 0 the per-step outputs are null and the call still succeeds.
  ASSERT_EQ(kubox_manifold_state_greedy_axis_rollout_segment(
                state.get(), other.data(), 2, 0.5, 1.0, 1.0, 0, kScales.data(), nullptr, nullptr,
                nullptr, next.data(), &steps, &last),
            1);
  EXPECT_EQ(next, other);
  EXPECT_EQ(steps, 0u);
  // last equals start because the rollbacks restored the score set by the reset.
  EXPECT_EQ(last, start);
  ASSERT_EQ(kubox_manifold_state_greedy_axis_refine_segment(state.get(), 2, 0.5, 1.0, 1.0, 0,
                                                            kScales.data(), nullptr, nullptr,
                                                            &steps, &last),
            1);
  EXPECT_EQ(steps, 0u);
  EXPECT_EQ(last, start);
}

// Growing one box towards the shape's volume with no coverage penalty: the
// bbox term rises by 0.25 per step until the boxes fill the shape (three
// steps); a smaller step budget ends the segment early.
TEST(RefineSegment, StopsAtTheStepBudgetOrWhenNothingImproves) {
  // Bbox term -|2/8 - 1| = -0.75, matching the starting last score.
  const std::vector<double> bounds = {0, 0, 0, 2, 2, 0.5};  // volume 2 of 8
  struct Case {
    std::size_t max_steps;
    std::size_t expected_steps;
    double expected_last;
  };
  // With cover penalty 0, each step lowers min z by 0.5 and adds volume 2: -0.75, -0.5, -0.25,
  // then 0 at volume 8. A fourth step would reach 10 and lose. Id 4 beats the equal max z id 11 as
  // the lower id.
  const Case cases[] = {{1, 1, -0.5}, {2, 2, -0.25}, {8, 3, 0.0}};
  for (const Case& c : cases) {
    StatePtr state = make_state(kCube2, bounds, rotations_for(bounds),
                                {.volume_sum = 8.0, .last_bbox_score = -0.75});
    std::vector<std::int64_t> actions(c.max_steps, -9);
    std::vector<double> rewards(c.max_steps, -9.0);
    std::size_t steps = 99;
    double last = -9;
    ASSERT_EQ(kubox_manifold_state_greedy_axis_refine_segment(
                  state.get(), 2, 0.5, 0.0, 1.0, c.max_steps, kScales.data(), actions.data(),
                  rewards.data(), &steps, &last),
              1);
    EXPECT_EQ(steps, c.expected_steps) << c.max_steps;
    EXPECT_EQ(last, c.expected_last) << c.max_steps;
    EXPECT_EQ(kubox_manifold_state_last_bbox_score(state.get()), c.expected_last);
    for (std::size_t k = 0; k < c.max_steps; ++k) {
      if (k < steps) {
        EXPECT_EQ(actions[k], 4) << c.max_steps << " step " << k;  // min z by -0.5
        EXPECT_EQ(rewards[k], 0.25) << c.max_steps << " step " << k;
      } else {
        EXPECT_EQ(actions[k], -9) << c.max_steps << " step " << k;  // nothing written
      }
    }
    // The version counts applied steps on top of the starting 1.
    EXPECT_EQ(cache_stats(state.get()).version, 1 + steps);
  }
}

// A segment that stops at a step it does not take still hands back that
// step's next mask, not the mask it was given.
TEST(RolloutSegment, StopsWithTheNextMaskOfTheLastStepRun) {
  // Box 0 covers z in [0, 1.5]; box 1 lies inside it and brings the total
  // to exactly the shape's volume, so every move of box 1 loses and the
  // best move of box 0 (max z +0.5) earns exactly 0.
  const std::vector<double> bounds = {0, 0, 0, 2, 2, 1.5, 0, 0.5, 0.25, 2, 1.5, 1.25};
  StatePtr state = make_state(kCube2, bounds, rotations_for(bounds),
                              {.volume_sum = 8.0, .last_bbox_score = -0.25});
  // Box 1 lies inside box 0: total box volume 8 gives bbox term 0, and the union of 6 gives
  // penalty 0.25.
  ASSERT_EQ(kubox_manifold_state_score(state.get(), 1.0, 1.0), -0.25);
  const std::vector<std::uint8_t> mask = {1, 1};
  std::int64_t actions[4] = {-5, -5, -5, -5};
  double best_rewards[4] = {}, applied[4] = {};
  std::vector<std::uint8_t> next = {7, 7};
  std::size_t steps = 99;
  double last = 0;
  ASSERT_EQ(kubox_manifold_state_greedy_axis_rollout_segment(
                state.get(), mask.data(), 2, 0.5, 1.0, 1.0, 4, kScales.data(), actions,
                best_rewards, applied, next.data(), &steps, &last),
            1);
  // No step taken and no action written, yet next drops box 1; the version is still 1.
  EXPECT_EQ(steps, 0u);
  EXPECT_EQ(next, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(last, -0.25);
  EXPECT_EQ(actions[0], -5);
  EXPECT_EQ(cache_stats(state.get()).version, 1u);
}

TEST(GreedySegments, RefuseMissingOutputsAndBadSettings) {
  const std::vector<double> bounds = {0, 0, 0, 1, 1, 1};
  StatePtr state = make_state(kCube2, bounds, rotations_for(bounds), {.volume_sum = 8.0});
  void* s = state.get();
  const std::uint8_t mask[1] = {1};
  std::uint8_t next[1];
  std::int64_t actions[2], action;
  double rewards[2], best_rewards[2], applied[2], best, applied_one, last;
  std::size_t steps;
  const double* scales = kScales.data();
  struct Case {
    const char* name;
    int status;
  };
  // Each call runs here as the table is built, before any check.
  const Case cases[] = {
      {"refine: no out_steps",
       kubox_manifold_state_greedy_axis_refine_segment(s, 2, 0.5, 1, 1, 2, scales, actions, rewards, nullptr, &last)},
      {"refine: no out_actions",
       kubox_manifold_state_greedy_axis_refine_segment(s, 2, 0.5, 1, 1, 2, scales, nullptr, rewards, &steps, &last)},
      {"refine: S = 0",
       kubox_manifold_state_greedy_axis_refine_segment(s, 0, 0.5, 1, 1, 2, scales, actions, rewards, &steps, &last)},
      {"refine: null handle",
       kubox_manifold_state_greedy_axis_refine_segment(nullptr, 2, 0.5, 1, 1, 2, scales, actions, rewards, &steps, &last)},
      {"step: no mask",
       kubox_manifold_state_greedy_axis_rollout_step(s, nullptr, 2, 0.5, 1, 1, scales, next, &action, &best, &applied_one, &last)},
      {"step: no last score",
       kubox_manifold_state_greedy_axis_rollout_step(s, mask, 2, 0.5, 1, 1, scales, next, &action, &best, &applied_one, nullptr)},
      {"step: S = 0",
       kubox_manifold_state_greedy_axis_rollout_step(s, mask, 0, 0.5, 1, 1, scales, next, &action, &best, &applied_one, &last)},
      {"segment: no applied rewards",
       kubox_manifold_state_greedy_axis_rollout_segment(s, mask, 2, 0.5, 1, 1, 2, scales, actions, best_rewards, nullptr, next, &steps, &last)},
      {"segment: no next mask",
       kubox_manifold_state_greedy_axis_rollout_segment(s, mask, 2, 0.5, 1, 1, 2, scales, actions, best_rewards, applied, nullptr, &steps, &last)},
      {"segment: S = 0",
       kubox_manifold_state_greedy_axis_rollout_segment(s, mask, 0, 0.5, 1, 1, 2, scales, actions, best_rewards, applied, next, &steps, &last)},
      {"best: null handle",
       kubox_manifold_state_best_axis_actions_for_mask(nullptr, mask, 2, 0.5, 1, 1, 0, scales, actions, rewards)},
      {"stateless best: null handle",
       kubox_manifold_best_axis_actions_for_mask(nullptr, bounds.data(), kIdentity.data(), mask, 1, 2, 0.5, 8, 0, 1, 1, 0, scales, actions, rewards, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, 0) << c.name;
  // After all refused calls the version is 1 and misses 0: nothing was scored or applied.
  EXPECT_EQ(cache_stats(s).version, 1u);
  EXPECT_EQ(cache_stats(s).misses, 0u);
}

TEST(SelectReplacements, IdentitySkipAndWinner) {
  // Three unit boxes, total volume 3 of 8.
  const std::vector<double> bounds = {0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 0, 0, 1, 1, 1, 2};
  StatePtr state = make_state(kCube2, bounds, rotations_for(bounds), {.volume_sum = 8.0});
  const double start = kubox_manifold_state_score(state.get(), 1.0, 1.0);
  ASSERT_EQ(kubox_manifold_state_reset(state.get(), bounds.data(), rotations_for(bounds).data(),
                                       3, start),
            1);
  // Box 0: candidate identical to the box.  Box 1: a wider box (winner).
  // Box 2: caller's best already at the bound -> skipped.
  std::vector<double> candidates = bounds;
  candidates[6 + 0] = 0.0;  // box 1 min x 1 -> 0: volume 2
  const std::vector<double> rotations = rotations_for(bounds);
  // Bbox term at the current total 3 of 8, minus start; box 2's caller best is set right at it.
  const double bound = -std::fabs(3.0 / 8.0 - 1.0) - start;
  std::vector<std::int64_t> actions = {-1, -1, -1};
  std::vector<double> rewards = {-1.0, -1.0, bound};
  const std::vector<std::uint8_t> mask = {1, 1, 1};
  ASSERT_EQ(kubox_manifold_state_select_replacements_for_mask(
                state.get(), mask.data(), candidates.data(), rotations.data(), 2, 1.0, 1.0,
                actions.data(), rewards.data()),
            1);
  // 12, 25 and 38 are the replacement slots of boxes 0, 1 and 2 (13 * box + 12).
  EXPECT_EQ(actions[0], 12);  // identical: reward exactly 0 beats -1
  EXPECT_EQ(rewards[0], 0.0);
  EXPECT_EQ(actions[1], 25);
  // Total 4 of 8: bbox term -0.5 and coverage penalty 1 - 4/8 = 0.5.
  const double wider = -std::fabs(4.0 / 8.0 - 1.0) - (1.0 - 4.0 / 8.0);
  EXPECT_DOUBLE_EQ(rewards[1], wider - start);
  EXPECT_EQ(actions[2], -1);
  EXPECT_EQ(rewards[2], bound);
  // Box 0's identical candidate gets 0 and box 2 is skipped, leaving one miss.
  EXPECT_EQ(cache_stats(state.get()).misses, 1u);  // only box 1 was scored
  // Still the version left by the reset: no candidate was applied.
  EXPECT_EQ(cache_stats(state.get()).version, 2u);  // nothing applied

  // Box 2 again, now with a candidate filling the whole shape: its reward
  // (1.0) exceeds the bound computed from the current total, yet a caller's
  // best at that bound still skips the box.
  std::vector<double> filling = candidates;
  const double whole[6] = {0, 0, 0, 2, 2, 2};
  std::copy(whole, whole + 6, filling.begin() + 12);
  EXPECT_EQ(kubox_manifold_state_score_replacement(state.get(), 2, whole, kIdentity.data(), 1.0,
                                                   1.0) -
                start,
            1.0);
  // Snapshot so the next check can show the skip scores nothing.
  const std::uint64_t misses = cache_stats(state.get()).misses;
  const std::vector<std::uint8_t> only_box_2 = {0, 0, 1};
  ASSERT_EQ(kubox_manifold_state_select_replacements_for_mask(
                state.get(), only_box_2.data(), filling.data(), rotations.data(), 2, 1.0, 1.0,
                actions.data(), rewards.data()),
            1);
  EXPECT_EQ(actions[2], -1);
  EXPECT_EQ(rewards[2], bound);
  EXPECT_EQ(cache_stats(state.get()).misses, misses);
  // Just below the bound the same candidate is scored and wins.
  rewards[2] = std::nextafter(bound, -1.0);
  ASSERT_EQ(kubox_manifold_state_select_replacements_for_mask(
                state.get(), only_box_2.data(), filling.data(), rotations.data(), 2, 1.0, 1.0,
                actions.data(), rewards.data()),
            1);
  EXPECT_EQ(actions[2], 38);
  EXPECT_EQ(rewards[2], 1.0);

  // A copy, so the refused calls below cannot alter rewards.
  std::vector<double> scratch = rewards;
  // Null candidates and S = 0 are both refused with 0.
  EXPECT_EQ(kubox_manifold_state_select_replacements_for_mask(
                state.get(), mask.data(), nullptr, rotations.data(), 2, 1.0, 1.0,
                actions.data(), scratch.data()),
            0);
  EXPECT_EQ(kubox_manifold_state_select_replacements_for_mask(
                state.get(), mask.data(), candidates.data(), rotations.data(), 0, 1.0, 1.0,
                actions.data(), scratch.data()),
            0);
}

}  // namespace
