// The iteration loop of the callback tree search: the root, the descent
// with one expansion, the backup of the discounted return, the best-return
// bookkeeping with its summary and render calls, and the stop rules.
#include <algorithm>

#include "quarn/module/callback_search/runner.h"

namespace py = pybind11;

namespace kubox_quarn {

namespace {

// No return has reached this by the end of the 102nd iteration: stop.
constexpr double kMinUsefulReturn = 0.01;
// Drives the callback tree search iterations. Each iteration selects from the root, expanding at
// most one new node, then rolls out greedily through simulate. It backs the discounted return up
// the path, updates the best return (calling the environment's summary and render hooks on an
// improvement), and resets the environment. nodes_, best_reward_ and not_updated_ carry over
// between iterations. backpropagate runs before select_best, so it still sees the previous best
// return. The loop stops at num_iter_, when every return stays low, or after too many iterations
// without a new best.
constexpr std::size_t kMinUsefulReturnIterations = 100;
// Iterations in a row without a new best return before the search stops.
constexpr std::size_t kMaxIterationsWithoutUpdate = 400;

}  // namespace

// The root always sits at index 0. It starts with an all-false mask and an empty state key, and
// then gets its untried actions pruned.
void MctsQuarnCallbackRunner::create_root() {
  nodes_.emplace_back(std::vector<bool>(num_actions_, false), std::string());
  prune_node_untried_actions(0);
}

py::dict MctsQuarnCallbackRunner::run() {
  reset_env();
  // The root key is read only after the reset, so it describes the starting state that every
  // iteration begins from.
  if (use_transposition_table_) nodes_[0].state_key = env_state_key();
  for (std::uint64_t ith = 0; ith < num_iter_; ++ith) {
    SimResult selected = select(0);
    const SimResult sim = simulate(std::move(selected.path), std::move(selected.rewards));
    backpropagate(sim.path, sim.rewards);
    select_best(sim.rewards, ith);
    reset_env();
    iterations_run_ = ith + 1;
    // ith > 100 first holds at ith 101, the 102nd iteration.
    if (ith > kMinUsefulReturnIterations && best_reward_ < kMinUsefulReturn) break;
    // not_updated_ is reset only by a strictly better return, so this ends the search on the 401st
    // such iteration in a row.
    if (not_updated_ > kMaxIterationsWithoutUpdate) break;
  }
  return result_dict();
}

// Each action taken here also steps the environment, so the returned rewards match the path. A
// finished episode returns the path at the current node without expanding.
MctsQuarnCallbackRunner::SimResult MctsQuarnCallbackRunner::select(std::size_t root) {
  SimResult out;
  std::size_t node_id = root;
  for (;;) {
    out.path.push_back(node_id);
    if (runner_done_) return out;
    bool descend = nodes_[node_id].untried_actions.empty();
    // With pns_, a node that still has untried actions may be descended through anyway, with the
    // probability from prob_skip_exploration.
    if (!descend && pns_) {
      const double u = rand_f64();
      descend = u < prob_skip_exploration(node_id);
    }
    if (descend) {
      const auto [child, action] = ucb_select(node_id);
      out.rewards.push_back(env_step_reward(action));
      node_id = child;
      continue;
    }
    // No node is appended while the choice is made, so the list stays put.
    const std::size_t action = choose_untried_action(nodes_[node_id].untried_actions);
    out.rewards.push_back(env_step_reward(action));
    std::vector<bool> mask =
        child_action_mask(action, mask_prun_ ? &nodes_[node_id].action_mask : nullptr);
    // The new node's index is the current size, read before emplace_back appends it.
    const std::size_t child_id = nodes_.size();
    std::string key = use_transposition_table_ ? env_state_key() : std::string();
    nodes_.emplace_back(std::move(mask), std::move(key));
    if (use_transposition_table_) seed_from_transposition(child_id);
    prune_node_untried_actions(child_id);
    nodes_[node_id].add_child(action, child_id);
    out.path.push_back(child_id);
    // Remembered so that backpropagate can credit the return to the action that was expanded.
    exp_action_ = action;
    return out;
  }
}

std::pair<std::size_t, std::size_t> MctsQuarnCallbackRunner::ucb_select(std::size_t node_id) {
  const std::size_t position = ucb_select_position(node_id);
  const MctsQuarnNode& node = nodes_[node_id];
  return {node.child_ids[position], node.child_actions[position]};
}

// Takes the highest q among children whose first-visit reward beats this node's, relative to the
// best return, and clamps it to [0, skip_rate_]. With max_q 0.3 and a best return of 0.6 the ratio
// is 0.5, capped to 0.2 when skip_rate_ is 0.2. A node with no children, or none better, gives 0.
double MctsQuarnCallbackRunner::prob_skip_exploration(std::size_t node_id) const {
  const MctsQuarnNode& node = nodes_[node_id];
  if (node.child_ids.empty()) return 0.0;
  double max_q = 0.0;
  for (std::size_t child_id : node.child_ids) {
    const MctsQuarnNode& child = nodes_[child_id];
    if (child.reward > node.reward) max_q = std::max(max_q, child.q);
  }
  return std::min(skip_rate_, std::max(0.0, max_q / (best_reward_ + 1e-9)));
}

void MctsQuarnCallbackRunner::backpropagate(const std::vector<std::size_t>& path,
                                            const std::vector<double>& rewards) {
  const double ret = callback_search::discounted_reward(rewards, gamma_);
  if (pns_ && exp_action_ < num_actions_) {
    const std::size_t a = exp_action_;
    const double c = static_cast<double>(exp_action_cnt_[a]);
    // A running mean of how far the return fell short of or beat the best so far. With c 3, an old
    // mean of 0.2 and a difference of 0.6, the new mean is 0.15 + 0.15 = 0.3.
    exp_action_reward_[a] =
        exp_action_reward_[a] / (c + 1.0) * c + (ret - best_reward_) / (c + 1.0);
    exp_action_cnt_[a] += 1;
  }
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    MctsQuarnNode& node = nodes_[*it];
    // reward stays the return from the node's first visit, while q keeps the largest return seen
    // through it.
    if (node.num_vis == 0) node.reward = ret;
    node.num_vis += 1;
    if (ret > node.q) node.q = ret;
    if (use_transposition_table_) store_transposition(*it);
  }
}

void MctsQuarnCallbackRunner::select_best(const std::vector<double>& rewards, std::size_t ith) {
  const double ret = callback_search::discounted_reward(rewards, gamma_);
  not_updated_ += 1;
  // Only a strictly larger return counts; an equal or NaN return leaves the best unchanged and
  // keeps not_updated_ rising.
  if (!(ret > best_reward_)) return;
  not_updated_ = 0;
  best_reward_ = ret;
  if (!env_current_state_summary_.is_none() && !skip_summary_metrics_) {
    env_current_state_summary_();
  }
  // Rendered with the 1-based iteration number, and only when the best return improves.
  env_render_(ith + 1);
}

}  // namespace kubox_quarn
