// NativeKuboxEngine moves and greedy refine.  A move that cannot be made
// (an action out of range, a recenter without a usable candidate, a failed
// bridge application) yields the reward negative infinity.
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "quarn/module/engine/native_engine.h"

namespace kubox_quarn {

namespace {

// Every move that cannot be made returns this value, and callers test the result with
// std::isfinite rather than comparing it against this constant.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

}  // namespace

// A recenter action is the last slot of each box's block of actions_per_bbox_ actions. For
// example, with actions_per_bbox_ = 7, actions 6, 13 and 20 are recenter actions and 5 is not. The
// zero test prevents a modulo by zero. An out-of-range action is never a recenter action, so
// apply_native_action sends it down the axis path.
bool NativeKuboxEngine::is_recenter_action(std::size_t action) const {
  return actions_per_bbox_ != 0 && action < num_actions_ &&
         action % actions_per_bbox_ == actions_per_bbox_ - 1;
}

double NativeKuboxEngine::apply_native_action(std::size_t action, double cover_penalty,
                                              double pen_rate) {
  // Anything that is not a recenter action goes to the axis path. This includes out-of-range
  // numbers, whose failure is then caught there and turned into kNegInf.
  if (is_recenter_action(action)) {
    return apply_native_recenter_action(action, cover_penalty, pen_rate);
  }
  return apply_native_axis_action(action, cover_penalty, pen_rate);
}

double NativeKuboxEngine::apply_native_axis_action(std::size_t action, double cover_penalty,
                                                   double pen_rate) {
  // Any std::exception thrown while the state applies the axis delta becomes kNegInf. Only the
  // reward field of the returned delta is used.
  try {
    return state_
        ->apply_axis_action_delta_native(static_cast<std::int64_t>(action), cover_penalty,
                                         pen_rate)
        .reward;
  } catch (const std::exception&) {
    return kNegInf;
  }
}

double NativeKuboxEngine::apply_native_recenter_action(std::size_t action, double cover_penalty,
                                                       double pen_rate) {
  // With recentering off, the action is refused before any candidate is looked up, so neither
  // recenter counter moves.
  if (!native_recenter_enabled_) {
    return kNegInf;
  }
  // The box index is the action's block number. For example, action 13 with 7 actions per box is
  // the recenter slot of box 1.
  const RecenterCandidate candidate = recenter_candidate_for_bbox(action / actions_per_bbox_);
  if (!candidate.valid) {
    // A missing candidate and a thrown application both count in native_recenter_invalid_.
    ++native_recenter_invalid_;
    return kNegInf;
  }
  try {
    const double reward =
        state_
            ->apply_replacement_delta_native(candidate.bbox_idx, candidate.bounds,
                                             candidate.rotation, cover_penalty, pen_rate)
            .reward;
    // Counted only once the replacement has returned without throwing.
    ++native_recenter_applies_;
    return reward;
  } catch (const std::exception&) {
    ++native_recenter_invalid_;
    return kNegInf;
  }
}

NativeRefineResult NativeKuboxEngine::run_refine(std::size_t max_steps, double cover_penalty,
                                                 double pen_rate) {
  NativeRefineResult result;
  // If no step is accepted, score keeps the state's score from before the call.
  double score = state_->last_bbox_score();
  // Axis-only mode hands the whole greedy loop to the state in one call. The recenter mode below
  // instead picks each step here, choosing between the best axis action of every box and every
  // box's valid recenter candidate.
  if (!native_recenter_enabled_) {
    KuboxQuarnManifoldState::NativeGreedySegment segment =
        state_->greedy_axis_refine_segment_native(cover_penalty, pen_rate, max_steps);
    result.actions = std::move(segment.actions);
    result.rewards = std::move(segment.applied_rewards);
    score = segment.last_score;
    stats_["native_refine_recenter_enabled"] = 0.0;
  } else {
    for (std::size_t step = 0; step < max_steps; ++step) {
      const std::size_t n = state_->num_boxes();
      // This is the floor that a candidate must beat, used both by the batch search and by the
      // local scan. For example, bvs = 1.2 and a score of 0.5 give -0.2 - 0.5 = -0.7.
      const double initial_best = -std::fabs(state_->bvs() - 1.0) - state_->last_bbox_score();

      std::int64_t best_action = -1;
      double best_reward = initial_best;
      const KuboxQuarnManifoldState::NativeBestAxisBatch batch = state_->best_axis_actions_native(
          std::vector<bool>(n, true), cover_penalty, pen_rate, initial_best);
      for (std::size_t box = 0; box < batch.actions.size(); ++box) {
        // A negative entry means that box offered no axis action. The strict > keeps the earlier
        // box on ties.
        if (batch.actions[box] >= 0 && batch.rewards[box] > best_reward) {
          best_reward = batch.rewards[box];
          best_action = batch.actions[box];
        }
      }
      for (std::size_t box = 0; box < n; ++box) {
        const RecenterCandidate candidate = recenter_candidate_for_bbox(box);
        if (!candidate.valid) {
          continue;
        }
        // A recenter gain is scored as the replacement's score minus the current score, without
        // applying the replacement. Because the comparison is strict, a tie with the axis best
        // keeps the axis action.
        const double reward = state_->score_replacement(box, candidate.bounds,
                                                        candidate.rotation, cover_penalty,
                                                        pen_rate) -
                              state_->last_bbox_score();
        if (reward > best_reward) {
          best_reward = reward;
          // This encodes the box's recenter slot; for example, box 2 with 7 actions per box gives
          // 20.
          best_action =
              static_cast<std::int64_t>(box * actions_per_bbox_ + actions_per_bbox_ - 1);
        }
      }
      // A step is taken only on a finite gain strictly above zero, even though the floor may be
      // negative.
      if (best_action < 0 || !std::isfinite(best_reward) || best_reward <= 0.0) {
        break;
      }
      const double applied =
          apply_native_action(static_cast<std::size_t>(best_action), cover_penalty, pen_rate);
      // The applied reward is checked again because the application itself can fail. Only finite,
      // positive applied rewards are recorded.
      if (!std::isfinite(applied) || applied <= 0.0) {
        break;
      }
      result.actions.push_back(static_cast<std::size_t>(best_action));
      result.rewards.push_back(applied);
      score = state_->last_bbox_score();
    }
    stats_["native_refine_recenter_enabled"] = 1.0;
  }
  // Using >= means an equal score still refreshes the snapshot.
  if (score >= best_score_) {
    snapshot_best_from_state();
  }
  stats_["native_refine_runs"] += 1.0;
  stats_["native_refine_steps"] += static_cast<double>(result.actions.size());
  stats_["native_refine_axis_only"] = native_recenter_enabled_ ? 0.0 : 1.0;
  result.last_bbox_score = state_->last_bbox_score();
  result.best_bbox_score = best_score_;
  result.axis_only = !native_recenter_enabled_;
  result.recenter_enabled = native_recenter_enabled_;
  return result;
}

}  // namespace kubox_quarn
