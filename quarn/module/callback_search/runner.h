// The tree search and the greedy refine that drive a Python environment
// through its methods (reset, step, render and optional fast paths).  Each
// runner lives for one call; nothing of it outlives the call.
//
// The runner's operations are spread over files by concern:
//   runner.cpp     construction, options, resets, keys, masks,
//                  transpositions, result
//   selection.cpp  child and untried-action choice, pruning, random draws
//   rollout.cpp    environment steps and the rollout
//   loop.cpp       descent, backup, best return, loop
//   greedy.cpp     the greedy refine
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "quarn/module/callback_search/rules.h"
#include "quarn/module/mcts_records.h"

namespace kubox_quarn {

// Holds one tree search over a Python environment. The constructor caches the environment's
// methods, sizes and options, then builds the root; run() is the only public entry, and
// result_dict reports the counters.
class MctsQuarnCallbackRunner {
 public:
  // Node path and per-step rewards returned by select and simulate, with the same shape that
  // backpropagate takes.
  struct SimResult {
    std::vector<std::size_t> path;
    std::vector<double> rewards;
  };

  MctsQuarnCallbackRunner(pybind11::object args, pybind11::object env, std::uint64_t num_iter,
                          const std::vector<double>& action_prior_logits,
                          const std::vector<double>& action_value_logits);
  // Copying is deleted, so each runner is used in place for its single call, together with its
  // Python references and counters.
  MctsQuarnCallbackRunner(const MctsQuarnCallbackRunner&) = delete;
  MctsQuarnCallbackRunner& operator=(const MctsQuarnCallbackRunner&) = delete;

  pybind11::dict run();

 private:
  // A segment of steps applied in one call: its actions and rewards.
  struct Segment {
    std::vector<std::size_t> actions;
    std::vector<double> rewards;
    bool done = false;
  };
  // (reward, done) of one applied action.
  using Applied = std::pair<double, bool>;

  // ---- Runner basics (runner.cpp) -------------------------------------------
  void read_options();
  // Clears runner_done_ and runner_step_cnt_, which env_done and env_step_count read and
  // mark_step_done and mark_steps advance.
  void reset_env();
  // Empty when the table is off or the environment gives no key.
  std::string env_state_key();
  // Throws for an action id at or above num_actions_.
  std::vector<bool> child_action_mask(std::size_t action, const std::vector<bool>* parent_mask) const;
  void seed_from_transposition(std::size_t node_id);
  void store_transposition(std::size_t node_id);
  // Returns 1.0 when pen_rate is missing or not a float, while interrupts and exit requests
  // propagate.
  double env_pen_rate();
  void add_env_count(pybind11::dict& result, const char* attribute, const char* key);
  // Every value is a float, and the environment counters appear only when the environment has
  // them.
  pybind11::dict result_dict();
  bool env_done() const { return runner_done_; }
  std::size_t env_step_count() const { return runner_step_cnt_; }
  void mark_step_done(bool done);
  // Adds count steps at once and sets the done flag from the last one.
  void mark_steps(std::size_t count, bool done);

  // ---- Choices (selection.cpp) ----------------------------------------------
  double prior(std::size_t action) const;
  double value(std::size_t action) const;
  bool action_prior_select_active() const;
  bool escape_active() const;
  std::size_t ucb_select_position(std::size_t node_id);
  std::size_t choose_untried_action(const std::vector<std::size_t>& actions);
  void prune_node_untried_actions(std::size_t node_id);
  std::vector<double> action_proposal_scores(const std::vector<std::size_t>& actions) const;
  std::size_t best_score_action(const std::vector<std::size_t>& actions,
                                const std::vector<double>& scores);
  std::vector<double> exp_prob(const std::vector<std::size_t>& actions) const;
  std::size_t random_choice(const std::vector<std::size_t>& actions,
                            const std::vector<double>& probs);
  std::size_t random_randint(std::size_t upper);
  double rand_f64();

  // ---- Environment steps and rollout (rollout.cpp) --------------------------
  double env_step_reward(std::size_t action);
  double env_step_scored_reward(std::size_t action, double expected_reward);
  bool step_limit_reached(std::size_t steps) const;
  std::optional<Applied> direct_stateful_axis_apply(std::size_t action);
  std::optional<Applied> direct_stateful_recenter_apply(std::size_t action);
  std::optional<Segment> direct_stateful_rollout_segment(const std::vector<bool>& mask_bbox,
                                                         std::size_t remaining);
  void sync_axis_deltas(const pybind11::object& indices, const pybind11::object& bounds,
                        const pybind11::object& rotations, double next_score, std::size_t steps);
  std::optional<double> sync_single_box_delta(pybind11::object raw);
  void trace_action(const char* label, std::size_t action, double reward);
  void add_rollout_step(std::size_t& node_id, std::vector<std::size_t>& path, std::size_t action,
                        bool keyed);
  SimResult simulate(std::vector<std::size_t> path, std::vector<double> rewards);

  // ---- Loop (loop.cpp) ------------------------------------------------------
  void create_root();
  SimResult select(std::size_t root);
  std::pair<std::size_t, std::size_t> ucb_select(std::size_t node_id);
  double prob_skip_exploration(std::size_t node_id) const;
  void backpropagate(const std::vector<std::size_t>& path, const std::vector<double>& rewards);
  void select_best(const std::vector<double>& rewards, std::size_t ith);

  // References to the options object and the environment, held for the runner's lifetime.
  pybind11::object args_;
  pybind11::object env_;
  // Looked up from numpy.random once in the constructor, whichever generator serves the draws.
  pybind11::object np_random_;
  pybind11::object np_random_rand_;
  pybind11::object np_random_randint_;
  // Required methods, fetched in the constructor, which throws if any is missing.
  pybind11::object env_reset_;
  pybind11::object env_step_;
  pybind11::object env_render_;
  // These come from optional_method, and callers test them with is_none() before a call, as
  // reset_env does for the reset bridge.
  pybind11::object env_current_state_summary_;
  pybind11::object env_state_cache_key_;
  pybind11::object env_bridge_apply_cached_action_;
  pybind11::object env_bridge_apply_unscored_action_;
  pybind11::object env_bridge_recenter_bbox_params_;
  pybind11::object env_bridge_apply_scored_action_;
  pybind11::object env_bridge_mcts_greedy_rollout_segment_;
  pybind11::object env_bridge_reset_for_quarn_mcts_;
  pybind11::object env_ensure_manifold_stateful_state_;
  pybind11::object env_bridge_sync_axis_deltas_;
  pybind11::object env_trace_action_;
  pybind11::object env_bridge_mcts_greedy_rollout_step_;
  pybind11::object env_bridge_greedy_samples_for_mask_;
  pybind11::object env_ith_bbox_greedy_sample_;

  std::uint64_t num_iter_ = 0;
  std::vector<MctsQuarnNode> nodes_;
  std::size_t num_bbox_ = 0;
  std::size_t num_action_scale_ = 0;
  // Set by checked_action_count, so it never wraps; every per-action vector below has this length.
  std::size_t num_actions_ = 0;
  // Equals 6 * num_action_scale_ + 1, or 0 when there are no boxes.
  std::size_t actions_per_bbox_ = 0;
  // Options filled by read_options; each initialiser here equals the fallback that read_options
  // passes.
  double exp_weight_ = 1.0;
  double skip_rate_ = 0.7;
  double gamma_ = 1.0;
  double cover_penalty_ = 100.0;
  std::size_t max_step_ = 0;
  bool pns_ = false;
  bool grdexp_ = false;
  bool mask_prun_ = false;
  bool skip_summary_metrics_ = false;
  bool stateful_unscored_apply_ = false;
  bool use_fused_rollout_step_ = false;
  bool use_native_axis_rollout_segment_ = false;
  bool use_transposition_table_ = false;
  // True when there are more than 127 actions; it is derived from the size, not read as an option.
  bool use_native_action_selection_ = false;
  // Reported as quarn_rng_enabled.
  bool use_quarn_rng_ = false;
  bool trace_actions_enabled_ = false;
  bool runner_done_ = false;
  std::size_t runner_step_cnt_ = 0;
  // Counters reported under the same names in result_dict.
  std::size_t direct_stateful_segments_ = 0;
  std::size_t direct_stateful_segment_steps_ = 0;
  std::size_t direct_stateful_axis_applies_ = 0;
  std::size_t direct_stateful_recenter_applies_ = 0;
  // Incremented by reset_env for a truthy bridge reset and for a full env.reset() call,
  // respectively.
  std::size_t quarn_fast_resets_ = 0;
  std::size_t python_resets_ = 0;
  // Seeded from quarn_rng_seed_ in the constructor whether or not use_quarn_rng_ is set.
  std::mt19937_64 quarn_rng_;
  std::uint64_t quarn_rng_seed_ = 7777;
  // Capacity for transposition_table_; a value of 0 also makes store_transposition return early.
  std::size_t transposition_table_size_ = 8192;
  // Incremented by each successful seed_from_transposition.
  std::size_t transposition_hits_ = 0;
  // Starts with capacity 0, which stores nothing, and is replaced in the constructor by a table of
  // transposition_table_size_ capacity.
  callback_search::TranspositionTable transposition_table_{0};
  // Each holds one zero-filled slot per action id, set in the constructor.
  std::vector<double> exp_action_reward_;
  std::vector<std::size_t> exp_action_cnt_;
  double action_prior_weight_ = 0.0;
  double puct_prior_weight_ = 0.0;
  double action_value_weight_ = 0.0;
  std::size_t action_prior_top_k_ = 0;
  // Always "legacy", "best" or "softmax" after read_options.
  std::string action_prior_select_ = "legacy";
  // At least 1e-6 after read_options.
  double action_prior_select_temperature_ = 1.0;
  bool escape_policy_ = false;
  std::size_t escape_after_no_update_ = 20;
  std::size_t escape_action_top_k_ = 0;
  // Within [0, 1] after read_options.
  double escape_probability_ = 0.5;
  // Each holds exactly num_actions_ entries, filled from the constructor arguments and padded with
  // zeros or cut.
  std::vector<double> action_prior_logits_;
  std::vector<double> action_value_logits_;
  std::size_t exp_action_ = 0;
  // Every entry is below num_actions_, as checked in the constructor.
  std::vector<std::size_t> opposite_actions_;
  // Reported as best_reward.
  double best_reward_ = 0.0;
  std::size_t not_updated_ = 0;
  std::size_t iterations_run_ = 0;
  std::size_t fused_rollout_steps_ = 0;
  std::size_t prior_pruned_nodes_ = 0;
  std::size_t prior_pruned_actions_ = 0;
  std::size_t prior_kept_actions_ = 0;
  std::size_t puct_prior_selections_ = 0;
  std::size_t escape_pruned_nodes_ = 0;
  std::size_t escape_kept_actions_ = 0;
  std::size_t escape_choices_ = 0;
};

// A second runner with its own cached environment methods, step count and done flag, sharing no
// state with the tree-search runner; copying is deleted.
class GreedyRefineQuarnCallbackRunner {
 public:
  GreedyRefineQuarnCallbackRunner(pybind11::object args, pybind11::object env);
  GreedyRefineQuarnCallbackRunner(const GreedyRefineQuarnCallbackRunner&) = delete;
  GreedyRefineQuarnCallbackRunner& operator=(const GreedyRefineQuarnCallbackRunner&) = delete;

  pybind11::tuple run();

 private:
  double apply_action(std::size_t action, double reward);
  std::size_t remaining_steps() const;
  void mark_step(bool done);
  void mark_steps(std::size_t count, bool done);

  pybind11::object args_;
  pybind11::object env_;
  pybind11::object env_reset_;
  pybind11::object env_greedy_sample_;
  pybind11::object env_step_;
  pybind11::object env_bridge_axis_refine_segment_;
  pybind11::object env_bridge_apply_scored_action_;
  pybind11::object env_bridge_apply_cached_action_;
  std::size_t max_step_ = 0;
  std::size_t step_count_ = 0;
  bool done_ = false;
  bool print_off_ = false;
};

// Builds a tree-search runner for this call only and returns its run() dictionary.
pybind11::dict run_mcts_callbacks_py(pybind11::object args, pybind11::object env,
                                     std::uint64_t num_iter,
                                     const std::vector<double>& action_prior_logits,
                                     const std::vector<double>& action_value_logits);

pybind11::tuple run_greedy_refine_callbacks_py(pybind11::object args, pybind11::object env);

// Registers bbox_rot_state_key, run_mcts_callbacks and
// run_greedy_refine_callbacks, in that order.
void register_callback_search_functions(pybind11::module_& m);

}  // namespace kubox_quarn
