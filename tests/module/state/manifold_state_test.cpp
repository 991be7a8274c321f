// ManifoldState and ManifoldBridgeMesh over the real bridge: the buffer
// handling of every operation (run under the sanitizers in CI) and the
// agreement of the stateful and the stateless searches.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "quarn/module/state/bridge_mesh.h"
#include "quarn/module/state/manifold_state.h"
#include "tests/module/state/cube_fixture.h"

namespace {

using kubox_quarn::DoubleRows;
using kubox_quarn::KuboxQuarnManifoldBridgeMesh;
using kubox_quarn::KuboxQuarnManifoldState;
using namespace module_fixture;

// Each box owns kPerBox consecutive action indices, so action a belongs to box a / kPerBox: with
// two boxes the valid actions are 0 to 25, 20 / 13 gives box 1 and 7 / 13 gives box 0.
constexpr std::size_t kScales = 2;
constexpr std::size_t kPerBox = 6 * kScales + 1;

// Builds a state over the cube fixture with one identity rotation per box; only the bounds and
// `last` vary between tests, and the stateless mesh call further down passes the same kScales,
// 0.25 and 1.0.
KuboxQuarnManifoldState make_state(const DoubleRows& bounds, double last = 0.0) {
  return KuboxQuarnManifoldState(cube_vertices(), cube_faces(), bounds,
                                 identities(bounds.size()), kScales, 0.25, 1.0, last, true,
                                 65536, "mesh");
}

// Returns the message of a std::runtime_error thrown by fn, or "<no error>" when fn returns;
// exceptions of other types are not caught here and fail the test.
template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(ModuleManifoldState, CoverageAndScoresMatchTheStatelessMesh) {
  KuboxQuarnManifoldState state = make_state({kHalf, kCorner, kFlat});
  KuboxQuarnManifoldBridgeMesh mesh(cube_vertices(), cube_faces());
  EXPECT_EQ(state.num_boxes(), 3u);
  // kFlat is not counted as valid, so two of the three boxes count, and the residual check passes
  // just kHalf and kCorner.
  EXPECT_EQ(state.valid_count(), 2u);
  const double residual = mesh.residual_volume_for_box_params({kHalf, kCorner}, identities(2));
  EXPECT_NEAR(state.covered(), 1.0 - residual, 1e-12);
  EXPECT_NEAR(state.covered(), mesh.covered_for_bounds(state.bounds(), state.rotations(), 1.0,
                                                       "mesh"),
              1e-12);
  EXPECT_NEAR(state.score(1.0, 1.0), -0.25 - 0.375, 1e-12);
}

TEST(ModuleManifoldState, ApplyRollbackAndDeltaForms) {
  KuboxQuarnManifoldState state = make_state({kHalf, kCorner});
  const auto before = state.state();
  const std::string key = state.state_key();
  // Action 11 lies in box 0's range and changes only its sixth bound, to 0.75; the returned last
  // value equals the step's reward.
  const auto [reward, box, bounds, rotation, last] = state.apply_axis_action_delta(11, 1.0, 1.0);
  EXPECT_EQ(box, 0u);
  EXPECT_EQ(bounds, (std::vector<double>{0, 0, 0, 1, 1, 0.75}));
  EXPECT_EQ(rotation, kIdentity);
  EXPECT_DOUBLE_EQ(last, reward);
  state.rollback();
  EXPECT_EQ(state.state(), before);
  EXPECT_EQ(state.state_key(), key);
  // Only one step was applied, so a second rollback has nothing to undo and throws; action 12, the
  // last slot of box 0, is refused by the axis delta apply.
  EXPECT_EQ(error_of([&] { state.rollback(); }), "Manifold state rollback failed");
  EXPECT_EQ(error_of([&] { state.apply_axis_action_delta(12, 1.0, 1.0); }),
            "action is out of range for axis delta apply");
}

TEST(ModuleManifoldState, GreedyOperationsAgreeWithTheirDeltaForms) {
  const double cp = 0.1;
  KuboxQuarnManifoldState full = make_state({kHalf, kCorner});
  const double start = full.score(cp, 1.0);
  // Resetting with its own score sets the full state's last value to `start`, so it and the delta
  // state built with `start` begin from the same point.
  full.reset_to_state(full.bounds(), full.rotations(), start);
  KuboxQuarnManifoldState delta = make_state({kHalf, kCorner}, start);

  const auto refined = full.greedy_axis_refine_segment(cp, 1.0, 6);
  const auto touched = delta.greedy_axis_refine_segment_delta(cp, 1.0, 6);
  const auto& actions = std::get<3>(refined);
  ASSERT_FALSE(actions.empty());
  // The delta form reports the same actions as the full form and, for each box it touched, the
  // bounds the full form returns for that box.
  EXPECT_EQ(std::get<0>(touched), actions);
  EXPECT_EQ(std::get<1>(touched), std::get<2>(refined));
  EXPECT_EQ(std::get<5>(touched), std::get<4>(refined));
  for (std::size_t i = 0; i < std::get<2>(touched).size(); ++i) {
    const std::size_t box = std::get<2>(touched)[i];
    EXPECT_EQ(std::get<3>(touched)[i], std::get<0>(refined)[box]);
  }

  // The stateless search takes the same steps.
  KuboxQuarnManifoldBridgeMesh mesh(cube_vertices(), cube_faces());
  const auto stateless = mesh.greedy_axis_refine_segment({kHalf, kCorner}, identities(2),
                                                         kScales, 0.25, 1.0, start, cp, 1.0, 6);
  EXPECT_EQ(std::get<3>(stateless), actions);
  EXPECT_EQ(std::get<0>(stateless), std::get<0>(refined));

  // Every applied step is undone by one rollback.
  for (std::size_t i = 0; i < actions.size(); ++i) {
    delta.rollback();
  }
  EXPECT_EQ(delta.bounds(), (DoubleRows{kHalf, kCorner}));

  const auto segment = delta.greedy_axis_rollout_segment_native({true, true}, cp, 1.0, 4);
  EXPECT_EQ(segment.actions.size(), segment.best_rewards.size());
  EXPECT_EQ(segment.actions.size(), segment.applied_rewards.size());
  EXPECT_EQ(segment.next_mask.size(), 2u);
  for (std::size_t action : segment.actions) {
    // Every action must fall below 2 * kPerBox = 26, the end of the two boxes' range.
    EXPECT_LT(action, 2 * kPerBox);
  }
}

TEST(ModuleManifoldState, BatchScoringAndReplacements) {
  KuboxQuarnManifoldState state = make_state({kHalf, kCorner});
  const double start = state.score(1.0, 1.0);
  state.reset_to_state(state.bounds(), state.rotations(), start);
  // Box 1 is masked off, so it gets action -1 and the last argument, -1.0, as its reward; box 0's
  // best is action 11 with reward 0.4375.
  const auto batch = state.best_axis_actions_native({true, false}, 1.0, 1.0, -1.0);
  EXPECT_EQ(batch.actions, (std::vector<std::int64_t>{11, -1}));
  EXPECT_NEAR(batch.rewards[0], 0.4375, 1e-12);
  EXPECT_EQ(batch.rewards[1], -1.0);

  // With mask {false, true}, entry 0 keeps the given action 3 and reward 0.5, while entry 1 is
  // replaced by action kPerBox + 12 = 25 with reward 0.0.
  const auto [actions, rewards] = state.select_replacement_batch(
      {false, true}, {kHalf, kCorner}, identities(2), {3, -1}, {0.5, -10.0}, 1.0, 1.0);
  EXPECT_EQ(actions, (std::vector<std::int64_t>{3, static_cast<std::int64_t>(kPerBox + 12)}));
  EXPECT_EQ(rewards, (std::vector<double>{0.5, 0.0}));
}

TEST(ModuleManifoldState, TouchedBoxesInFirstUseOrder) {
  KuboxQuarnManifoldState state = make_state({kHalf, kCorner});
  const auto [indices, bounds, rotations] =
      state.touched_bbox_params(std::vector<std::int64_t>{20, 7, 7, -1});
  // 20 maps to box 1 and 7 to box 0; the repeated 7 adds nothing and -1 is skipped, so the boxes
  // come out in first-use order {1, 0}.
  EXPECT_EQ(indices, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(bounds, (DoubleRows{kCorner, kHalf}));
  EXPECT_EQ(rotations, identities(2));
  const auto unsigned_form = state.touched_bbox_params(std::vector<std::size_t>{7, 7, 20});
  EXPECT_EQ(std::get<0>(unsigned_form), (std::vector<std::size_t>{0, 1}));
  // 26 is 2 * kPerBox, the first index past the last box.
  EXPECT_EQ(error_of([&] { state.touched_bbox_params(std::vector<std::int64_t>{26}); }),
            "selected action is out of range");
}

TEST(ModuleManifoldState, EmptyBoxSet) {
  KuboxQuarnManifoldState state = make_state({});
  EXPECT_EQ(state.num_boxes(), 0u);
  EXPECT_EQ(state.covered(), 0.0);
  EXPECT_EQ(state.score(2.0, 0.5), -2.0);
  EXPECT_TRUE(state.bounds().empty());
  EXPECT_TRUE(state.greedy_axis_refine_segment_native(1.0, 1.0, 3).actions.empty());
  // With no boxes a rollout step with an empty mask throws instead of returning a move.
  EXPECT_EQ(error_of([&] { state.greedy_axis_rollout_step({}, 1.0, 1.0); }),
            "Manifold state native rollout step failed");
  state.reset_to_state({kHalf}, identities(1), 0.0);
  EXPECT_EQ(state.num_boxes(), 1u);
  // reset_to_initial returns to the constructor's empty set, not to the box installed by
  // reset_to_state.
  state.reset_to_initial();
  EXPECT_EQ(state.num_boxes(), 0u);
}

TEST(ModuleManifoldState, CommitCurrentAsInitialMovesTheResetTarget) {
  KuboxQuarnManifoldState state = make_state({kHalf});
  state.apply_axis_action(11, 1.0, 1.0);
  const auto moved = state.state();
  // From here reset_to_initial restores the state reached by action 11, not the constructor's
  // bounds.
  state.commit_current_as_initial();
  state.reset_to_state({kCorner}, identities(1), -3.0);
  state.reset_to_initial();
  EXPECT_EQ(state.state(), moved);
}

TEST(ModuleBridgeMesh, OrientedCornersFollowTheCornerOrder) {
  const double c = std::cos(0.3);
  const double s = std::sin(0.3);
  const std::vector<double> rotation = {c, s, 0, -s, c, 0, 0, 0, 1};
  const std::vector<double> bounds = {1, 2, 3, 4, 6, 8};
  const std::vector<float> flat =
      kubox_quarn::flatten_bridge_oriented_box_vertices({bounds}, {rotation});
  ASSERT_EQ(flat.size(), 24u);
  for (int corner = 0; corner < 8; ++corner) {
    // Bit 4 of the corner index picks bounds[3] over bounds[0] for x, bit 2 picks y and bit 1
    // picks z; corner 5 (binary 101) is local (4, 2, 8).
    const double lx = corner & 4 ? bounds[3] : bounds[0];
    const double ly = corner & 2 ? bounds[4] : bounds[1];
    const double lz = corner & 1 ? bounds[5] : bounds[2];
    // world = R^T local
    EXPECT_FLOAT_EQ(flat[corner * 3 + 0], float(c * lx - s * ly));
    EXPECT_FLOAT_EQ(flat[corner * 3 + 1], float(s * lx + c * ly));
    EXPECT_FLOAT_EQ(flat[corner * 3 + 2], float(lz));
  }
}

}  // namespace
