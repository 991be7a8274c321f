// NativeKuboxEngine tree search and refine-then-search.  The engine's own
// residual-volume state is the environment: every episode resets it to the
// initial configuration, replays the chosen path, expands one node, rolls
// out greedily and backs the discounted return up the path.  Each node
// keeps the best return seen through it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>

#include "quarn/module/engine/native_engine.h"

namespace kubox_quarn {

namespace {

// Every move that cannot be made yields this value; through discounted_rewards it turns an
// episode's return into negative infinity.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kPosInf = std::numeric_limits<double>::infinity();

// A uniform index below n (n > 0): outputs at or above the largest
// multiple of floor((2^64 - 1) / n) are drawn again, so every index is
// equally likely.
std::size_t uniform_index(std::mt19937_64& rng, std::size_t n) {
  // Illustration with a toy generator giving 0..9 and n = 3: scaling is 3 and limit is 9, so a
  // draw of 9 is drawn again and 0-2, 3-5 and 6-8 map to 0, 1 and 2. Both callers here pass a
  // non-empty range, so n is never zero.
  const std::uint64_t scaling = std::numeric_limits<std::uint64_t>::max() / n;
  const std::uint64_t limit = static_cast<std::uint64_t>(n) * scaling;
  std::uint64_t draw = rng();
  while (draw >= limit) {
    draw = rng();
  }
  return static_cast<std::size_t>(draw / scaling);
}

// Each logit vector adds its weighted term only when it covers the action; otherwise it adds 0.
// For example, prior_weight 0.5 with logit 2 and value_weight 1 with logit -0.3 give 0.7.
double native_action_static_score(std::size_t action, const NativeMctsSettings& s) {
  double score = 0.0;
  if (action < s.action_prior_logits.size()) {
    score += s.prior_weight * s.action_prior_logits[action];
  }
  if (action < s.action_value_logits.size()) {
    score += s.value_weight * s.action_value_logits[action];
  }
  return score;
}

// Positions of the largest scores (exact ties kept; NaN never joins).  When
// every score is NaN, every position is kept.
std::vector<std::size_t> best_positions(const std::vector<double>& scores) {
  std::vector<std::size_t> kept;
  // The starting value of best is never compared, because the first non-NaN score always takes the
  // kept.empty() branch. For example, {1, NaN, 3, 3} keeps {2, 3}, and an empty input returns an
  // empty vector.
  double best = 0.0;
  for (std::size_t p = 0; p < scores.size(); ++p) {
    const double score = scores[p];
    if (std::isnan(score)) {
      continue;
    }
    if (kept.empty() || score > best) {
      kept.assign(1, p);
      best = score;
    } else if (score == best) {
      kept.push_back(p);
    }
  }
  if (kept.empty()) {
    for (std::size_t p = 0; p < scores.size(); ++p) {
      kept.push_back(p);
    }
  }
  return kept;
}

std::size_t native_ucb_select_position(const std::vector<MctsQuarnNode>& nodes,
                                       const MctsQuarnNode& node, const NativeMctsSettings& s,
                                       std::mt19937_64& rng) {
  // An unvisited parent uses 0 here, and the num_vis tests below then leave every child at
  // +infinity.
  const double log_parent =
      node.num_vis > 0 ? std::log(static_cast<double>(node.num_vis)) : 0.0;
  std::vector<double> scores(node.child_ids.size());
  for (std::size_t p = 0; p < node.child_ids.size(); ++p) {
    const MctsQuarnNode& child = nodes[node.child_ids[p]];
    const std::size_t action = node.child_actions[p];
    // Unvisited children start at +infinity, so each is tried before any visited sibling. A
    // -infinity logit term turns that score into NaN, which best_positions then skips.
    double score = kPosInf;
    if (node.num_vis != 0 && child.num_vis != 0) {
      // This is q plus exp_weight * sqrt(2 ln N / n), where q is the best return seen through the
      // child, not a mean. For example, N = 4, n = 1, q = 0.5 and exp_weight = 1 give 0.5 +
      // sqrt(2.773) ≈ 2.165.
      score = child.q + s.exp_weight * std::sqrt((log_parent + log_parent) /
                                                 static_cast<double>(child.num_vis));
    }
    if (action < s.action_prior_logits.size()) {
      score += s.prior_weight * s.action_prior_logits[action];
    }
    if (action < s.action_value_logits.size()) {
      score += s.value_weight * s.action_value_logits[action];
    }
    scores[p] = score;
  }
  const std::vector<std::size_t> kept = best_positions(scores);
  // Ties are broken with the run's seeded rng, so the same seed repeats the same choices.
  return kept[uniform_index(rng, kept.size())];
}

std::size_t choose_native_untried_action(const std::vector<std::size_t>& untried,
                                         const NativeMctsSettings& s, std::mt19937_64& rng) {
  // With both weights zero there is nothing to rank, so an untried action is drawn uniformly.
  if (s.prior_weight == 0.0 && s.value_weight == 0.0) {
    return untried[uniform_index(rng, untried.size())];
  }
  std::vector<double> scores(untried.size());
  for (std::size_t i = 0; i < untried.size(); ++i) {
    scores[i] = native_action_static_score(untried[i], s);
  }
  const std::vector<std::size_t> kept = best_positions(scores);
  return untried[kept[uniform_index(rng, kept.size())]];
}

double discounted_rewards(const std::vector<double>& rewards, double gamma) {
  double total = 0.0;
  double factor = 1.0;
  for (double reward : rewards) {
    total += reward * factor;
    factor *= gamma;
  }
  return total;
}

// The path is walked from leaf to root, skipping ids outside nodes. A node's first visit records
// the return as its reward, and q only ever rises to the largest return seen.
void backprop_native(std::vector<MctsQuarnNode>& nodes, const std::vector<std::size_t>& path,
                     double total_return) {
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (*it >= nodes.size()) {
      continue;
    }
    MctsQuarnNode& node = nodes[*it];
    if (node.num_vis == 0) {
      node.reward = total_return;
    }
    node.num_vis += 1;
    if (total_return > node.q) {
      node.q = total_return;
    }
  }
}

// The per-run tree: nodes, the transposition table with its store order,
// and the run's counters.
struct SearchRun {
  // This is held by reference, so the run must not outlive the settings passed to run_mcts.
  const NativeMctsSettings& settings;
  std::size_t num_actions;
  std::vector<MctsQuarnNode> nodes;
  std::unordered_map<std::string, MctsQuarnTranspositionEntry> transpositions;
  // This records keys in store order, and a key appears once per store, so it may repeat.
  std::deque<std::string> transposition_order;
  // How often each key occurs in transposition_order.
  std::unordered_map<std::string, std::size_t> order_counts;
  std::size_t transposition_hits = 0;
  std::size_t prior_pruned_nodes = 0;
  std::size_t prior_pruned_actions = 0;
  std::size_t prior_kept_actions = 0;

  // Pruning applies only when top_k is set, some weight is nonzero, some logits exist and the node
  // has more than top_k untried actions. It keeps the top_k actions by static score and closes all
  // others by setting their mask entries to true. For example, untried {0, 3, 5, 8} with scores
  // {0.1, 0.9, 0.9, -1} and top_k 2 keeps {3, 5}.
  void prune_node(std::size_t node_id) {
    const NativeMctsSettings& s = settings;
    MctsQuarnNode& node = nodes[node_id];
    if (s.action_prior_top_k == 0 || (s.prior_weight == 0.0 && s.value_weight == 0.0) ||
        (s.action_prior_logits.empty() && s.action_value_logits.empty()) ||
        node.untried_actions.size() <= s.action_prior_top_k) {
      return;
    }
    // Highest score first, ties by the smaller id; actions whose score is
    // NaN (only from NaN or infinite logits) rank last, by id.
    std::vector<std::pair<double, std::size_t>> ranked;
    ranked.reserve(node.untried_actions.size());
    for (std::size_t action : node.untried_actions) {
      ranked.emplace_back(native_action_static_score(action, s), action);
    }
    // NaN is handled explicitly so that the comparator stays a strict weak ordering, which
    // std::sort requires.
    std::sort(ranked.begin(), ranked.end(), [](const auto& left, const auto& right) {
      const bool left_nan = std::isnan(left.first);
      const bool right_nan = std::isnan(right.first);
      if (left_nan != right_nan) {
        return right_nan;
      }
      if (!left_nan && left.first != right.first) {
        return left.first > right.first;
      }
      return left.second < right.second;
    });
    // This is always positive, because the early return above catches size <= top_k.
    const std::size_t removed = ranked.size() - s.action_prior_top_k;
    node.untried_actions.clear();
    // The mask is rebuilt from scratch: only the kept actions are left open.
    node.action_mask.assign(num_actions, true);
    for (std::size_t i = 0; i < s.action_prior_top_k; ++i) {
      const std::size_t action = ranked[i].second;
      node.untried_actions.push_back(action);
      if (action < node.action_mask.size()) {
        node.action_mask[action] = false;
      }
    }
    prior_pruned_nodes += 1;
    prior_pruned_actions += removed;
    prior_kept_actions += s.action_prior_top_k;
  }

  // A new node whose configuration is already in the table starts with that entry's q, reward and
  // visit count. An empty key is never looked up.
  void seed_from_transposition(std::size_t node_id) {
    MctsQuarnNode& node = nodes[node_id];
    if (!settings.transposition_table || node.state_key.empty()) {
      return;
    }
    const auto found = transpositions.find(node.state_key);
    if (found == transpositions.end()) {
      return;
    }
    node.q = found->second.q;
    node.reward = found->second.reward;
    node.num_vis = found->second.num_vis;
    transposition_hits += 1;
  }

  // Nodes that have never been visited or have no key are not stored, and each store overwrites
  // the entry for its key. Eviction drops the least recently stored key. For example, with size 2,
  // storing A, B, A and then C pops A (still counted once, so kept) and then B (count 0, so
  // erased), leaving {A, C}.
  void store_transposition(std::size_t node_id) {
    if (!settings.transposition_table || settings.transposition_table_size == 0 ||
        node_id >= nodes.size()) {
      return;
    }
    const MctsQuarnNode& node = nodes[node_id];
    if (node.state_key.empty() || node.num_vis == 0) {
      return;
    }
    transpositions[node.state_key] = MctsQuarnTranspositionEntry{node.q, node.reward, node.num_vis};
    transposition_order.push_back(node.state_key);
    order_counts[node.state_key] += 1;
    while (transpositions.size() > settings.transposition_table_size &&
           !transposition_order.empty()) {
      const std::string front = std::move(transposition_order.front());
      transposition_order.pop_front();
      auto count = order_counts.find(front);
      if (--count->second == 0) {
        order_counts.erase(count);
        transpositions.erase(front);
      }
    }
  }
};

}  // namespace

// Sets every recenter slot to true, which closes it. For example, with 7 actions per box and a
// mask of 14, entries 6 and 13 are closed.
void NativeKuboxEngine::mask_recenter_actions(std::vector<bool>& mask) const {
  if (actions_per_bbox_ == 0) {
    return;
  }
  for (std::size_t i = actions_per_bbox_ - 1; i < mask.size(); i += actions_per_bbox_) {
    mask[i] = true;
  }
}

// In a mask, false means open. The root opens every action except the recenter slots when
// recentering is off.
std::vector<bool> NativeKuboxEngine::root_action_mask() const {
  std::vector<bool> mask(num_actions_, false);
  if (!native_recenter_enabled_) {
    mask_recenter_actions(mask);
  }
  return mask;
}

// Masks are inherited, so whatever a move closes stays closed for its whole subtree. A recenter
// action closes itself, while an axis action stays open but closes its opposite from
// opposite_actions_.
std::vector<bool> NativeKuboxEngine::child_action_mask(std::size_t action,
                                                       const std::vector<bool>& parent_mask) const {
  std::vector<bool> mask = parent_mask;
  if (is_recenter_action(action)) {
    if (action < mask.size()) {
      mask[action] = true;
    }
  } else if (action < opposite_actions_.size()) {
    const std::size_t opposite = opposite_actions_[action];
    if (opposite < mask.size()) {
      mask[opposite] = true;
    }
  }
  if (!native_recenter_enabled_) {
    mask_recenter_actions(mask);
  }
  return mask;
}

// Each iteration resets the state, descends by UCB through expanded nodes, expands one untried
// action, rolls out greedily outside the tree, backs the return up the path and stores the path in
// the table. At the end, the state is reset from best_bounds_, best_rotations_ and best_score_.
NativeMctsResult NativeKuboxEngine::run_mcts(std::size_t num_iter, std::size_t max_step,
                                             const NativeMctsSettings& settings) {
  const double cover_penalty = settings.cover_penalty;
  const double pen_rate = settings.pen_rate;
  std::mt19937_64 rng(settings.seed);
  // The braced values follow SearchRun's field order; reordering its fields would misassign them.
  SearchRun run{settings, num_actions_, {}, {}, {}, {}, 0, 0, 0, 0};

  // Every episode starts from the initial configuration, so with the
  // transposition table on the root is keyed by that configuration: the
  // root's statistics must not land on the entry of whatever boxes the
  // state held before the first reset.
  if (settings.transposition_table) {
    state_->reset_to_initial();
  }
  run.nodes.emplace_back(root_action_mask(), state_->state_key());
  run.prune_node(0);

  double best_return = kNegInf;
  std::vector<double> best_rewards;
  std::vector<std::size_t> best_actions;
  std::size_t iterations_run = 0;

  for (std::size_t iter = 0; iter < num_iter; ++iter) {
    state_->reset_to_initial();
    std::vector<double> rewards;
    std::vector<std::size_t> path;
    std::vector<std::size_t> rollout_actions;
    std::size_t node_id = 0;
    std::size_t steps = 0;
    bool expanded = false;

    // The steps counter counts only UCB descent moves. The expansion move is charged through the
    // remaining budget below.
    while (steps < max_step) {
      path.push_back(node_id);
      if (!run.nodes[node_id].untried_actions.empty()) {
        expanded = true;
        const std::size_t parent_id = node_id;
        const std::size_t action =
            choose_native_untried_action(run.nodes[parent_id].untried_actions, settings, rng);
        // The expansion applies the move to the live state, and the reward may be kNegInf.
        const double reward = apply_native_action(action, cover_penalty, pen_rate);
        rewards.push_back(reward);
        rollout_actions.push_back(action);

        // A failed move leaves the state at the parent's geometry: its child
        // gets no key, so it neither borrows nor overwrites that entry.
        const std::size_t child_id = run.nodes.size();
        std::string key = std::isfinite(reward) ? state_->state_key() : std::string();
        std::vector<bool> mask = child_action_mask(action, run.nodes[parent_id].action_mask);
        run.nodes.emplace_back(std::move(mask), std::move(key));
        run.seed_from_transposition(child_id);
        // Pruning runs after seeding, because seeding copies only statistics and leaves the
        // untried actions to prune.
        run.prune_node(child_id);
        run.nodes[parent_id].add_child(action, child_id);
        path.push_back(child_id);

        // A rollout follows only a positive, finite expansion reward when the budget has room
        // left. For example, max_step 5 with steps 2 leaves 2 rollout moves. Rollout moves join
        // the return but add no tree nodes.
        if (std::isfinite(reward) && reward > 0.0 && steps + 1 < max_step) {
          const std::size_t remaining = max_step - steps - 1;
          const KuboxQuarnManifoldState::NativeGreedySegment segment =
              state_->greedy_axis_rollout_segment_native(
                  std::vector<bool>(state_->num_boxes(), true), cover_penalty, pen_rate,
                  remaining);
          // The loop reads only up to the shorter vector and stops at the first non-positive or
          // non-finite reward, taking at most remaining moves.
          const std::size_t count =
              std::min(segment.actions.size(), segment.applied_rewards.size());
          std::size_t taken = 0;
          for (std::size_t idx = 0; idx < count && taken < remaining; ++idx) {
            const double applied = segment.applied_rewards[idx];
            if (!std::isfinite(applied) || !(applied > 0.0)) {
              break;
            }
            rollout_actions.push_back(segment.actions[idx]);
            rewards.push_back(applied);
            ++taken;
          }
        }
        break;
      }
      const MctsQuarnNode& node = run.nodes[node_id];
      // A node with no untried actions and no children ends the descent.
      if (node.child_ids.empty()) {
        break;
      }
      const std::size_t pos = native_ucb_select_position(run.nodes, node, settings, rng);
      const std::size_t action = node.child_actions[pos];
      const std::size_t next_id = node.child_ids[pos];
      const double reward = apply_native_action(action, cover_penalty, pen_rate);
      rewards.push_back(reward);
      rollout_actions.push_back(action);
      steps += 1;
      node_id = next_id;
      // A failed or non-positive move still counts in the return, but the descent stops there.
      if (!std::isfinite(reward) || reward <= 0.0) {
        break;
      }
    }

    const double total_return = discounted_rewards(rewards, settings.gamma);
    backprop_native(run.nodes, path, total_return);
    for (std::size_t id : path) {
      run.store_transposition(id);
    }
    // Because the test is strict, the earliest best return is kept on ties. The snapshot is taken
    // from the state as it stands after this episode's moves.
    if (total_return > best_return) {
      best_return = total_return;
      best_rewards = rewards;
      best_actions = rollout_actions;
      snapshot_best_from_state();
    }
    // With nothing applied and nothing expanded, for example when max_step is 0 or the root is
    // exhausted, further iterations would repeat, so the loop stops without counting this one.
    if (!expanded && rewards.empty()) {
      break;
    }
    iterations_run += 1;
  }

  state_->reset_to_state(best_bounds_, best_rotations_, best_score_);

  stats_["native_mcts_runs"] += 1.0;
  stats_["native_mcts_iterations"] += static_cast<double>(iterations_run);
  stats_["native_mcts_axis_only"] = native_recenter_enabled_ ? 0.0 : 1.0;
  stats_["native_mcts_tree"] = 1.0;
  stats_["native_mcts_nodes"] = static_cast<double>(run.nodes.size());
  stats_["native_mcts_transposition_table"] = settings.transposition_table ? 1.0 : 0.0;
  stats_["native_mcts_transposition_hits"] = static_cast<double>(run.transposition_hits);
  stats_["native_mcts_transposition_table_size"] =
      static_cast<double>(run.transpositions.size());
  stats_["native_mcts_action_prior_top_k"] = static_cast<double>(settings.action_prior_top_k);
  stats_["native_mcts_prior_pruned_nodes"] = static_cast<double>(run.prior_pruned_nodes);
  stats_["native_mcts_prior_pruned_actions"] = static_cast<double>(run.prior_pruned_actions);
  stats_["native_mcts_prior_kept_actions"] = static_cast<double>(run.prior_kept_actions);

  NativeMctsResult result;
  result.best_reward = best_return;
  result.iterations_run = iterations_run;
  result.node_count = run.nodes.size();
  result.actions = std::move(best_actions);
  result.rewards = std::move(best_rewards);
  result.last_bbox_score = state_->last_bbox_score();
  result.best_bbox_score = best_score_;
  result.axis_only = !native_recenter_enabled_;
  result.recenter_enabled = native_recenter_enabled_;
  result.tree = true;
  result.transposition_hits = run.transposition_hits;
  result.transposition_table_size = run.transpositions.size();
  return result;
}

NativeRefineMctsResult NativeKuboxEngine::run_refine_then_mcts(std::size_t refine_max_steps,
                                                               std::size_t mcts_iter,
                                                               std::size_t mcts_max_step,
                                                               const NativeMctsSettings& settings) {
  NativeRefineMctsResult result;
  result.refine = run_refine(refine_max_steps, settings.cover_penalty, settings.pen_rate);
  // The refined state becomes the initial configuration before the search, because run_mcts resets
  // to the initial configuration at the start of every episode.
  state_->commit_current_as_initial();
  snapshot_best_from_state();
  result.mcts = run_mcts(mcts_iter, mcts_max_step, settings);
  stats_["native_refine_then_mcts_runs"] += 1.0;
  stats_["native_refine_then_mcts_single_state_bridge"] = 1.0;
  result.last_bbox_score = state_->last_bbox_score();
  result.best_bbox_score = best_score_;
  result.stats = stats();
  return result;
}

}  // namespace kubox_quarn
