// How the callback tree search moves the environment by one action, and
// its greedy rollout from the node that the selection reached.
#include <cmath>
#include <limits>
#include <stdexcept>

#include <pybind11/stl.h>

#include "quarn/module/kernels/action_functions.h"
#include "quarn/module/callback_search/runner.h"
#include "quarn/module/callback_search/internal.h"

namespace py = pybind11;

namespace kubox_quarn {

using callback_search::as_tuple;
using callback_search::done_item;

namespace {

// (reward, done) of an apply result; done is item done_index when present.
std::pair<double, bool> reward_and_done(const py::tuple& result, std::size_t done_index) {
  // Moves the environment by one action for the callback tree search, and rolls out greedily from
  // the node that selection reached. An action is applied by the first of these that takes it: the
  // cached bridge, a direct delta on the environment's manifold stateful state (after which only
  // the changed boxes are synced back through _sync_axis_deltas), the unscored or scored bridge,
  // and finally env.step. simulate tries three ways in turn: a whole greedy segment, a fused step
  // chosen by the environment, or the best of the per-box greedy samples. Every applied step
  // updates the runner's step count and done flag.
  const bool done = result.size() > done_index ? done_item(result[done_index]) : false;
  return {result[0].cast<double>(), done};
}

}  // namespace

bool MctsQuarnCallbackRunner::step_limit_reached(std::size_t steps) const {
  // A max_step_ of 0 means no limit. Otherwise the limit counts as reached one step early: with
  // max_step_ 9, step count 7 and 1 more step, 8 >= 8 holds.
  return max_step_ != 0 && runner_step_cnt_ + steps >= max_step_ - 1;
}

void MctsQuarnCallbackRunner::sync_axis_deltas(const py::object& indices, const py::object& bounds,
                                               const py::object& rotations, double next_score,
                                               std::size_t steps) {
  // Tells the environment that its state already holds the change, so it only records the changed
  // boxes.
  env_bridge_sync_axis_deltas_(indices, bounds, rotations, next_score, steps,
                               py::arg("state_already_current") = true);
}

void MctsQuarnCallbackRunner::trace_action(const char* label, std::size_t action, double reward) {
  if (trace_actions_enabled_ && !env_trace_action_.is_none()) {
    env_trace_action_(label, action, reward);
  }
}

// The stateful direct applies and the unscored bridge are tried only when stateful_unscored_apply_
// is set; otherwise the action goes from the cached bridge straight to env.step.
double MctsQuarnCallbackRunner::env_step_reward(std::size_t action) {
  if (!env_bridge_apply_cached_action_.is_none()) {
    py::object result = env_bridge_apply_cached_action_(action);
    if (!result.is_none()) {
      const auto [reward, done] = reward_and_done(as_tuple(std::move(result)), 1);
      mark_step_done(done);
      return reward;
    }
  }
  if (stateful_unscored_apply_) {
    std::optional<Applied> applied = direct_stateful_axis_apply(action);
    if (!applied) applied = direct_stateful_recenter_apply(action);
    if (applied) {
      mark_step_done(applied->second);
      return applied->first;
    }
    if (!env_bridge_apply_unscored_action_.is_none()) {
      py::object result = env_bridge_apply_unscored_action_(action);
      if (!result.is_none()) {
        const auto [reward, done] = reward_and_done(as_tuple(std::move(result)), 1);
        mark_step_done(done);
        return reward;
      }
    }
  }
  const auto [reward, done] = reward_and_done(as_tuple(env_step_(action)), 2);
  mark_step_done(done);
  return reward;
}

// Falls back to env_step_reward, which asks the cached bridge a second time before going on.
double MctsQuarnCallbackRunner::env_step_scored_reward(std::size_t action,
                                                       double expected_reward) {
  if (!env_bridge_apply_cached_action_.is_none()) {
    py::object result = env_bridge_apply_cached_action_(action);
    if (!result.is_none()) {
      const auto [reward, done] = reward_and_done(as_tuple(std::move(result)), 1);
      mark_step_done(done);
      return reward;
    }
  }
  if (!env_bridge_apply_scored_action_.is_none()) {
    py::object result = env_bridge_apply_scored_action_(action, expected_reward);
    if (!result.is_none()) {
      const auto [reward, done] = reward_and_done(as_tuple(std::move(result)), 1);
      mark_step_done(done);
      return reward;
    }
  }
  return env_step_reward(action);
}

std::optional<MctsQuarnCallbackRunner::Applied> MctsQuarnCallbackRunner::direct_stateful_axis_apply(
    std::size_t action) {
  // Takes only the axis actions, meaning every action except the last one in each box's block.
  // With actions_per_bbox_ 4, action 6 (6 % 4 = 2) qualifies, while action 7 (remainder 3) goes to
  // the recenter path.
  if (env_ensure_manifold_stateful_state_.is_none() || env_bridge_sync_axis_deltas_.is_none() ||
      actions_per_bbox_ == 0 || action >= num_actions_ ||
      action % actions_per_bbox_ == actions_per_bbox_ - 1) {
    return std::nullopt;
  }
  const py::object state = env_ensure_manifold_stateful_state_();
  if (state.is_none() || !py::hasattr(state, "apply_axis_action_delta")) return std::nullopt;
  const std::optional<double> reward = sync_single_box_delta(
      state.attr("apply_axis_action_delta")(action, cover_penalty_, env_pen_rate()));
  if (!reward) return std::nullopt;
  ++direct_stateful_axis_applies_;
  trace_action("manifold_stateful_direct_axis_apply", action, *reward);
  // done comes from the runner's own step limit, not from the environment.
  return Applied{*reward, step_limit_reached(1)};
}

// Reads the result of a one-box delta apply (reward, box index, bounds,
// rotation, next score, ...) and reports the changed box back to the
// environment.  None or a result that is too short: not taken.
std::optional<double> MctsQuarnCallbackRunner::sync_single_box_delta(py::object raw) {
  if (raw.is_none()) return std::nullopt;
  const py::tuple result = as_tuple(std::move(raw));
  // At least five items (reward, box index, bounds, rotation, next score) are needed; any extra
  // items are ignored.
  if (result.size() <= 4) return std::nullopt;
  const double reward = result[0].cast<double>();
  const auto bbox_idx = result[1].cast<std::size_t>();
  const auto bounds = result[2].cast<std::vector<double>>();
  const auto rotation = result[3].cast<std::vector<double>>();
  const double next_score = result[4].cast<double>();
  // A single changed box is wrapped as one-element lists, so the environment gets the same shape
  // that a multi-box segment sync uses.
  sync_axis_deltas(py::cast(std::vector<std::size_t>{bbox_idx}),
                   py::cast(std::vector<std::vector<double>>{bounds}),
                   py::cast(std::vector<std::vector<double>>{rotation}), next_score, 1);
  return reward;
}

std::optional<MctsQuarnCallbackRunner::Applied>
MctsQuarnCallbackRunner::direct_stateful_recenter_apply(std::size_t action) {
  if (env_ensure_manifold_stateful_state_.is_none() || env_bridge_sync_axis_deltas_.is_none() ||
      env_bridge_recenter_bbox_params_.is_none() || actions_per_bbox_ == 0 ||
      action >= num_actions_ || action % actions_per_bbox_ != actions_per_bbox_ - 1) {
    return std::nullopt;
  }
  // With actions_per_bbox_ 4, the recenter action 7 belongs to box 7 / 4 = 1.
  const std::size_t bbox_idx = action / actions_per_bbox_;
  const py::object state = env_ensure_manifold_stateful_state_();
  if (state.is_none() || !py::hasattr(state, "apply_replacement_delta")) return std::nullopt;
  py::object raw_candidate = env_bridge_recenter_bbox_params_(bbox_idx);
  if (raw_candidate.is_none()) return std::nullopt;
  const py::tuple candidate = as_tuple(std::move(raw_candidate));
  // The recenter candidate needs its bounds and rotation; a shorter tuple means no direct apply.
  if (candidate.size() < 2) return std::nullopt;
  const auto candidate_bounds = candidate[0].cast<std::vector<double>>();
  const auto candidate_rotation = candidate[1].cast<std::vector<double>>();
  const std::optional<double> reward = sync_single_box_delta(state.attr("apply_replacement_delta")(
      bbox_idx, candidate_bounds, candidate_rotation, cover_penalty_, env_pen_rate()));
  if (!reward) return std::nullopt;
  ++direct_stateful_recenter_applies_;
  trace_action("manifold_stateful_direct_recenter_apply", action, *reward);
  return Applied{*reward, step_limit_reached(1)};
}

// Has the state compute and apply a whole greedy axis segment in one call. Item 1 of its result is
// not read. An empty segment syncs nothing and leaves the counters unchanged.
std::optional<MctsQuarnCallbackRunner::Segment>
MctsQuarnCallbackRunner::direct_stateful_rollout_segment(const std::vector<bool>& mask_bbox,
                                                         std::size_t remaining) {
  if (remaining == 0 || env_ensure_manifold_stateful_state_.is_none() ||
      env_bridge_sync_axis_deltas_.is_none()) {
    return std::nullopt;
  }
  const py::object state = env_ensure_manifold_stateful_state_();
  if (state.is_none() || !py::hasattr(state, "greedy_axis_rollout_segment_delta")) {
    return std::nullopt;
  }
  py::object raw = state.attr("greedy_axis_rollout_segment_delta")(mask_bbox, cover_penalty_,
                                                                   env_pen_rate(), remaining);
  if (raw.is_none()) return std::nullopt;
  const py::tuple result = as_tuple(std::move(raw));
  if (result.size() <= 7) return std::nullopt;
  Segment segment;
  segment.actions = result[0].cast<std::vector<std::size_t>>();
  segment.rewards = result[2].cast<std::vector<double>>();
  (void)result[3].cast<std::vector<bool>>();  // the next mask: converted, not used
  const auto touched = result[4].cast<std::vector<std::size_t>>();
  const auto touched_bounds = result[5].cast<DoubleRows>();
  const auto touched_rotations = result[6].cast<DoubleRows>();
  const double next_score = result[7].cast<double>();
  if (!segment.actions.empty()) {
    sync_axis_deltas(py::cast(touched), py::cast(touched_bounds), py::cast(touched_rotations),
                     next_score, segment.actions.size());
    ++direct_stateful_segments_;
    direct_stateful_segment_steps_ += segment.actions.size();
    if (trace_actions_enabled_ && !env_trace_action_.is_none()) {
      for (std::size_t i = 0; i < segment.actions.size() && i < segment.rewards.size(); ++i) {
        trace_action("manifold_stateful_direct_segment", segment.actions[i], segment.rewards[i]);
      }
    }
  }
  // done again reflects only the runner's step limit, counted after the segment's steps.
  segment.done = step_limit_reached(segment.actions.size());
  return segment;
}

// Turns a rollout step into a tree node. The parent is narrowed to just this action, so later
// descents follow it. The child's mask is built without parent pruning, and node_id moves on to
// the child so the next step hangs below it.
void MctsQuarnCallbackRunner::add_rollout_step(std::size_t& node_id, std::vector<std::size_t>& path,
                                               std::size_t action, bool keyed) {
  std::vector<bool> single = single_untried_action_mask_py(num_actions_, action);
  nodes_[node_id].untried_actions.assign(1, action);
  nodes_[node_id].action_mask = std::move(single);
  const std::size_t child_id = nodes_.size();
  std::vector<bool> mask = child_action_mask(action, nullptr);
  std::string key = keyed ? env_state_key() : std::string();
  nodes_.emplace_back(std::move(mask), std::move(key));
  if (keyed && use_transposition_table_) seed_from_transposition(child_id);
  prune_node_untried_actions(child_id);
  nodes_[node_id].add_child(action, child_id);
  path.push_back(child_id);
  node_id = child_id;
}

// Ends at the first way that stops the rollout or finishes the episode. When grdexp_ is set, each
// accepted step is also added to the tree.
MctsQuarnCallbackRunner::SimResult MctsQuarnCallbackRunner::simulate(std::vector<std::size_t> path,
                                                                     std::vector<double> rewards) {
  std::vector<bool> mask_bbox(num_bbox_, true);
  std::size_t node_id = path.empty() ? 0 : path.back();
  while (!runner_done_) {
    // Way 1: one greedy segment ends the rollout.
    if (use_native_axis_rollout_segment_) {
      const std::size_t c = runner_step_cnt_;
      // The same budget as in the greedy runner: one step is held back, clamped at zero.
      const std::size_t remaining = max_step_ > c + 1 ? max_step_ - c - 1 : 0;
      // With a step limit that is used up there is nothing left to ask the
      // environment for (a segment of 0 steps would mean "no limit" to it);
      // without its segment method the other ways go on as usual.
      if (max_step_ != 0 && remaining == 0 && !env_bridge_mcts_greedy_rollout_segment_.is_none()) {
        break;
      }
      // The state's own segment comes first; the environment's segment method is asked only when
      // that declines.
      std::optional<Segment> segment = direct_stateful_rollout_segment(mask_bbox, remaining);
      if (!segment && !env_bridge_mcts_greedy_rollout_segment_.is_none()) {
        py::object raw = env_bridge_mcts_greedy_rollout_segment_(mask_bbox, remaining);
        if (!raw.is_none()) {
          const py::tuple result = as_tuple(std::move(raw));
          Segment from_env;
          from_env.actions = result[0].cast<std::vector<std::size_t>>();
          from_env.rewards = result[1].cast<std::vector<double>>();
          from_env.done = result.size() > 3 ? done_item(result[3]) : false;
          segment = std::move(from_env);
        }
      }
      if (segment) {
        if (segment->actions.empty()) break;
        // All of the segment's actions count as steps, but rewards are kept only up to the first
        // one that is non-finite or not positive.
        mark_steps(segment->actions.size(), segment->done);
        for (std::size_t i = 0; i < segment->actions.size() && i < segment->rewards.size(); ++i) {
          const double reward = segment->rewards[i];
          if (!std::isfinite(reward) || !(reward > 0.0)) break;
          ++fused_rollout_steps_;
          rewards.push_back(reward);
          // Unkeyed because the environment has already applied the whole segment, so its state
          // key would not belong to step i.
          if (grdexp_) add_rollout_step(node_id, path, segment->actions[i], false);
        }
        // A taken segment always ends the rollout, even when the episode is not done.
        break;
      }
    }

    // Way 2: a fused step chosen and applied by the environment.
    if (use_native_action_selection_ && use_fused_rollout_step_ &&
        !env_bridge_mcts_greedy_rollout_step_.is_none()) {
      py::object raw = env_bridge_mcts_greedy_rollout_step_(mask_bbox);
      if (!raw.is_none()) {
        const py::tuple fused = as_tuple(std::move(raw));
        const py::object action_item = fused[0];
        const bool has_action = !action_item.is_none();
        const std::size_t action = has_action ? action_item.cast<std::size_t>() : 0;
        const double expected = fused[1].cast<double>();
        const double reward = fused[2].cast<double>();
        const bool done = done_item(fused[3]);
        std::vector<bool> next_mask = fused[4].cast<std::vector<bool>>();
        if (next_mask.size() != num_bbox_) {
          throw std::runtime_error("fused rollout step mask length does not match bbox count");
        }
        // The new mask is kept even when the loop stops just below.
        mask_bbox = std::move(next_mask);
        // With no action or a non-positive expected reward, nothing was applied and the rollout
        // ends.
        if (!has_action || expected <= 0.0) break;
        if (!std::isfinite(reward) || !(reward > 0.0)) break;
        mark_step_done(done);
        ++fused_rollout_steps_;
        rewards.push_back(reward);
        if (grdexp_) add_rollout_step(node_id, path, action, true);
        if (done) break;
        continue;
      }
    }

    // Way 3: the best of the per-box greedy samples.
    double best_reward = std::numeric_limits<double>::lowest();
    std::optional<std::size_t> best_action;
    bool have_batch = false;
    std::vector<long long> batch_actions;
    std::vector<double> batch_rewards;
    if (use_native_action_selection_ && !env_bridge_greedy_samples_for_mask_.is_none()) {
      py::object raw = env_bridge_greedy_samples_for_mask_(mask_bbox);
      if (!raw.is_none()) {
        const py::tuple batch = as_tuple(std::move(raw));
        batch_actions = batch[0].cast<std::vector<long long>>();
        batch_rewards = batch[1].cast<std::vector<double>>();
        have_batch = true;
      }
    }
    for (std::size_t idx = 0; idx < num_bbox_; ++idx) {
      if (!mask_bbox[idx]) continue;
      long long action = -1;
      double reward = 0.0;
      if (have_batch) {
        // The batch length is checked only once some box is still in the mask.
        if (batch_actions.size() != num_bbox_ || batch_rewards.size() != num_bbox_) {
          throw std::runtime_error("bridge batch greedy result length does not match bbox count");
        }
        action = batch_actions[idx];
        reward = batch_rewards[idx];
      } else {
        if (env_ith_bbox_greedy_sample_.is_none()) {
          throw std::runtime_error("env.ith_bbox_greedy_sample is required");
        }
        const py::tuple sample = as_tuple(env_ith_bbox_greedy_sample_(idx));
        action = sample[0].cast<long long>();
        reward = sample[1].cast<double>();
      }
      // Strict > keeps the first box among equal rewards. A negative action index is recorded as
      // no action.
      if (reward > best_reward) {
        best_reward = reward;
        best_action = action >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(action))
                                  : std::nullopt;
      }
      // Boxes with a negative reward drop out of the mask for later steps; a reward of exactly 0
      // keeps the box in.
      if (reward < 0.0) mask_bbox[idx] = false;
    }
    if (best_reward <= 0.0 || !best_action) break;
    const double applied = env_step_scored_reward(*best_action, best_reward);
    if (!std::isfinite(applied) || !(applied > 0.0)) break;
    // A relative tolerance of 1e-9 plus a floor of 1e-12. For example, a best of 0.5 and an
    // applied reward of 0.5000000001 match, so the sampled value is recorded.
    const bool matches = std::fabs(applied - best_reward) <= 1e-9 * std::fabs(best_reward) + 1e-12;
    rewards.push_back(matches ? best_reward : applied);
    if (grdexp_) add_rollout_step(node_id, path, *best_action, true);
  }
  return SimResult{std::move(path), std::move(rewards)};
}

}  // namespace kubox_quarn
