// Construction of the callback tree-search runner, its options, the
// environment resets, state keys, child masks, the transposition table and
// the result dictionary.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include <pybind11/stl.h>

#include "quarn/module/kernels/action_functions.h"
#include "quarn/module/callback_search/runner.h"
#include "quarn/module/callback_search/internal.h"
#include "quarn/module/python/readers.h"

namespace py = pybind11;

namespace kubox_quarn {

using callback_search::optional_method;

// Order matters here. The sizes are read and checked before any vector is sized, and read_options
// runs before the generator is seeded and the table is built from its seed and capacity.
// create_root runs last, after every member it could read is set.
MctsQuarnCallbackRunner::MctsQuarnCallbackRunner(py::object args, py::object env,
                                                 std::uint64_t num_iter,
                                                 const std::vector<double>& action_prior_logits,
                                                 const std::vector<double>& action_value_logits)
    : args_(std::move(args)), env_(std::move(env)), num_iter_(num_iter) {
  // NumPy's global generator serves the draws unless the own generator is
  // chosen; it is looked up once, whichever is used.
  const py::module_ numpy = py::module_::import("numpy");
  // If numpy cannot be imported, construction throws before any environment method is looked up.
  np_random_ = numpy.attr("random");
  np_random_rand_ = np_random_.attr("rand");
  np_random_randint_ = np_random_.attr("randint");

  // reset, step and render are required, and fetching them throws if the environment lacks them.
  // The optional methods below are tested with is_none() before a call, as reset_env does.
  env_reset_ = env_.attr("reset");
  env_step_ = env_.attr("step");
  env_render_ = env_.attr("render");
  env_current_state_summary_ = optional_method(env_, "current_state_summary");
  env_state_cache_key_ = optional_method(env_, "_state_cache_key");
  env_bridge_apply_cached_action_ = optional_method(env_, "_bridge_apply_cached_action");
  env_bridge_apply_unscored_action_ = optional_method(env_, "_bridge_apply_unscored_action");
  env_bridge_recenter_bbox_params_ = optional_method(env_, "_bridge_recenter_bbox_params");
  env_bridge_apply_scored_action_ = optional_method(env_, "_bridge_apply_scored_action");
  env_bridge_mcts_greedy_rollout_segment_ =
      optional_method(env_, "_bridge_mcts_greedy_rollout_segment");
  env_bridge_reset_for_quarn_mcts_ = optional_method(env_, "_bridge_reset_for_quarn_mcts");
  env_ensure_manifold_stateful_state_ = optional_method(env_, "_ensure_manifold_stateful_state");
  env_bridge_sync_axis_deltas_ = optional_method(env_, "_bridge_sync_axis_deltas");
  env_trace_action_ = optional_method(env_, "_trace_action");
  env_bridge_mcts_greedy_rollout_step_ = optional_method(env_, "_bridge_mcts_greedy_rollout_step");
  env_bridge_greedy_samples_for_mask_ = optional_method(env_, "_bridge_greedy_samples_for_mask");
  env_ith_bbox_greedy_sample_ = optional_method(env_, "ith_bbox_greedy_sample");

  // cast throws when the attribute does not convert to an unsigned size, such as a negative
  // number.
  num_bbox_ = env_.attr("num_bbox").cast<std::size_t>();
  num_action_scale_ = env_.attr("num_action_scale").cast<std::size_t>();
  num_actions_ = callback_search::checked_action_count(num_bbox_, num_action_scale_);
  // This equals 6 * num_action_scale + 1 whenever there is at least one box; with no boxes the
  // guard avoids dividing by zero.
  actions_per_bbox_ = num_bbox_ == 0 ? 0 : num_actions_ / num_bbox_;

  read_options();
  quarn_rng_.seed(quarn_rng_seed_);
  transposition_table_ = callback_search::TranspositionTable(transposition_table_size_);
  // For example, 2 boxes with num_action_scale 10 give 122 actions and leave this off, while 3
  // boxes give 183 and turn it on.
  use_native_action_selection_ = num_actions_ > 127;

  exp_action_reward_.assign(num_actions_, 0.0);
  exp_action_cnt_.assign(num_actions_, 0);
  action_prior_logits_.assign(num_actions_, 0.0);
  // At most num_actions_ logits are copied, so shorter input leaves zeros and longer input is cut;
  // for example, 2 logits for 13 actions leave 11 zeros.
  std::copy_n(action_prior_logits.begin(), std::min(action_prior_logits.size(), num_actions_),
              action_prior_logits_.begin());
  action_value_logits_.assign(num_actions_, 0.0);
  std::copy_n(action_value_logits.begin(), std::min(action_value_logits.size(), num_actions_),
              action_value_logits_.begin());

  opposite_actions_ = native_opposite_actions_py(num_bbox_, num_action_scale_);
  // Every opposite names an action of the same box; checked once here so
  // that no mask is ever written outside its length.
  for (std::size_t opposite : opposite_actions_) {
    // This guarantees that child_action_mask can write the mask at any opposite without a further
    // bound check.
    if (opposite >= num_actions_) throw std::runtime_error("opposite action is out of range");
  }
  create_root();
}

// Each read passes the same fallback that the member has as its initialiser in runner.h, so the
// two agree.
void MctsQuarnCallbackRunner::read_options() {
  const py::handle a = args_;
  exp_weight_ = attr_double_py(a, "exp_w", 1.0);
  skip_rate_ = attr_double_py(a, "skip_rate", 0.7);
  gamma_ = attr_double_py(a, "gamma", 1.0);
  cover_penalty_ = attr_double_py(a, "cover_penalty", 100.0);
  max_step_ = attr_size_py(a, "max_step", 0);
  pns_ = attr_bool_py(a, "pns", false);
  grdexp_ = attr_bool_py(a, "grdexp", false);
  mask_prun_ = attr_bool_py(a, "mask_prun", false);
  skip_summary_metrics_ = attr_bool_py(a, "skip_summary_metrics", false);
  stateful_unscored_apply_ = attr_bool_py(a, "stateful_unscored_apply", false);
  // Any of the three names turns the fused rollout step on; reading stops
  // at the first true one.
  use_fused_rollout_step_ = attr_bool_py(a, "mcts_fused_rollout_step", false) ||
                            attr_bool_py(a, "mcts_native_axis_rollout_step", false) ||
                            attr_bool_py(a, "mcts_native_axis_rollout_segment", false);
  // The segment option is also read in the fused test above, so setting it turns on both members.
  use_native_axis_rollout_segment_ = attr_bool_py(a, "mcts_native_axis_rollout_segment", false);
  // Tracing is on for any non-empty path; the path text itself is not kept.
  trace_actions_enabled_ = !attr_string_py(a, "trace_actions_path", "").empty();
  use_transposition_table_ = attr_bool_py(a, "transposition_table", false);
  transposition_table_size_ = attr_size_py(a, "transposition_table_size", 8192);
  use_quarn_rng_ = attr_bool_py(a, "mcts_quarn_rng", false);
  const std::size_t seed = attr_size_py(a, "seed", 7777);
  // Without mcts_quarn_rng_seed, the own generator takes the general seed, which is itself 7777
  // when absent.
  quarn_rng_seed_ = attr_size_py(a, "mcts_quarn_rng_seed", seed);
  action_prior_weight_ = attr_double_py(a, "action_prior_weight", 0.0);
  puct_prior_weight_ = attr_double_py(a, "puct_prior_weight", 0.0);
  action_value_weight_ = attr_double_py(a, "action_value_weight", 0.0);
  action_prior_top_k_ = attr_size_py(a, "action_prior_top_k", 0);
  // Unknown selection names fall back to "legacy" instead of failing.
  action_prior_select_ = attr_string_py(a, "action_prior_select", "legacy");
  if (action_prior_select_ != "legacy" && action_prior_select_ != "best" &&
      action_prior_select_ != "softmax") {
    action_prior_select_ = "legacy";
  }
  // The floor keeps the temperature strictly positive, so 0 or -1 become 1e-6.
  action_prior_select_temperature_ =
      std::max(1e-6, attr_double_py(a, "action_prior_select_temperature", 1.0));
  escape_policy_ = attr_bool_py(a, "escape_policy", false);
  escape_after_no_update_ = attr_size_py(a, "escape_after_no_update", 20);
  escape_action_top_k_ = attr_size_py(a, "escape_action_top_k", 0);
  const double escape_probability = attr_double_py(a, "escape_probability", 0.5);
  // This clamps the value into [0, 1], so -0.2 becomes 0 and 1.5 becomes 1.
  escape_probability_ = escape_probability < 0.0   ? 0.0
                        : escape_probability > 1.0 ? 1.0
                                                   : escape_probability;
}

void MctsQuarnCallbackRunner::reset_env() {
  bool fast = false;
  // The fast reset counts only when the bridge exists and returns a truthy value; None or False
  // falls back to env.reset().
  if (!env_bridge_reset_for_quarn_mcts_.is_none()) {
    const py::object result = env_bridge_reset_for_quarn_mcts_();
    fast = !result.is_none() && result.cast<bool>();
  }
  if (fast) {
    ++quarn_fast_resets_;
  } else {
    env_reset_();
    ++python_resets_;
  }
  // Both paths clear the step count and the done flag, so env_done and env_step_count describe the
  // episode since this reset.
  runner_done_ = false;
  runner_step_cnt_ = 0;
}

std::string MctsQuarnCallbackRunner::env_state_key() {
  // An empty string means no key. With the table off, or with no key method, the environment is
  // not called, and seed_from_transposition and store_transposition both skip empty keys.
  if (!use_transposition_table_ || env_state_cache_key_.is_none()) return {};
  const py::object key = env_state_cache_key_();
  if (key.is_none()) return {};
  if (py::isinstance<py::str>(key)) return key.cast<std::string>();
  // Keys that are not strings become text through Python's str(), so two states share an entry
  // only when those texts match.
  return py::str(key).cast<std::string>();
}

std::vector<bool> MctsQuarnCallbackRunner::child_action_mask(
    std::size_t action, const std::vector<bool>* parent_mask) const {
  if (action >= num_actions_) throw std::runtime_error("action is out of range");
  // The child takes the parent's mask, widened to num_actions_ if shorter, and also marks the
  // opposite of the action just taken. For example, a parent marking {4} and an action whose
  // opposite is 7 give {4, 7}.
  std::vector<bool> mask = parent_mask != nullptr ? *parent_mask : std::vector<bool>(num_actions_, false);
  mask.resize(num_actions_, false);
  mask[opposite_actions_[action]] = true;
  return mask;
}

void MctsQuarnCallbackRunner::seed_from_transposition(std::size_t node_id) {
  MctsQuarnNode& node = nodes_[node_id];
  if (node.state_key.empty()) return;
  const MctsQuarnTranspositionEntry* entry = transposition_table_.find(node.state_key);
  if (entry == nullptr) return;
  // A hit replaces the node's q, reward and num_vis with the stored ones.
  node.q = entry->q;
  node.reward = entry->reward;
  node.num_vis = entry->num_vis;
  ++transposition_hits_;
}

void MctsQuarnCallbackRunner::store_transposition(std::size_t node_id) {
  const MctsQuarnNode& node = nodes_[node_id];
  // Unvisited nodes are never stored, so a later hit cannot copy zero visits onto a node.
  if (transposition_table_size_ == 0 || node.num_vis == 0 || node.state_key.empty()) return;
  MctsQuarnTranspositionEntry entry;
  entry.q = node.q;
  entry.reward = node.reward;
  entry.num_vis = node.num_vis;
  transposition_table_.store(node.state_key, entry);
}

double MctsQuarnCallbackRunner::env_pen_rate() {
  // Any failure to read the rate gives 1.0, except an interrupt or an exit
  // request, which must reach the caller.
  auto passes_through = [] {
    return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ||
           PyErr_ExceptionMatches(PyExc_SystemExit);
  };
  // The raw C API lets the error type be checked before it is cleared; GetAttrString returns a new
  // reference, which is released after the conversion.
  PyObject* rate = PyObject_GetAttrString(env_.ptr(), "pen_rate");
  if (rate == nullptr) {
    if (passes_through()) throw py::error_already_set();
    PyErr_Clear();
    return 1.0;
  }
  const double value = PyFloat_AsDouble(rate);
  Py_DECREF(rate);
  // PyFloat_AsDouble signals failure as -1.0 with an error set, so a real rate of -1.0 with no
  // error passes through. A missing pen_rate or a string value both give 1.0.
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    if (passes_through()) throw py::error_already_set();
    PyErr_Clear();
    return 1.0;
  }
  return value;
}

void MctsQuarnCallbackRunner::add_env_count(py::dict& result, const char* attribute,
                                            const char* key) {
  const py::object value = callback_search::lookup_attribute(env_, attribute);
  // A null lookup leaves the key out, so environments without these counters still produce a
  // dictionary; a present value that is not numeric makes cast throw.
  if (!value) return;
  result[key] = value.cast<double>();
}

void MctsQuarnCallbackRunner::mark_step_done(bool done) {
  // Steps accumulate across calls, while done is replaced, not combined, by the latest flag.
  runner_step_cnt_ += 1;
  runner_done_ = done;
}

void MctsQuarnCallbackRunner::mark_steps(std::size_t count, bool done) {
  runner_step_cnt_ += count;
  runner_done_ = done;
}

py::dict MctsQuarnCallbackRunner::result_dict() {
  // Counts and flags become Python floats, so every value in the dictionary is a float, and flags
  // are 1.0 or 0.0.
  auto f = [](std::size_t v) { return static_cast<double>(v); };
  auto flag = [](bool v) { return v ? 1.0 : 0.0; };
  py::dict result;
  result["best_reward"] = best_reward_;
  result["iterations_run"] = f(iterations_run_);
  result["node_count"] = f(nodes_.size());
  result["transposition_hits"] = f(transposition_hits_);
  result["transposition_table_size"] = f(transposition_table_.size());
  result["native_axis_rollout_segment_enabled"] = flag(use_native_axis_rollout_segment_);
  result["fused_rollout_step_enabled"] = flag(use_fused_rollout_step_);
  result["quarn_rng_enabled"] = flag(use_quarn_rng_);
  result["fused_rollout_steps"] = f(fused_rollout_steps_);
  result["direct_stateful_segments"] = f(direct_stateful_segments_);
  result["direct_stateful_segment_steps"] = f(direct_stateful_segment_steps_);
  result["direct_stateful_axis_applies"] = f(direct_stateful_axis_applies_);
  result["direct_stateful_recenter_applies"] = f(direct_stateful_recenter_applies_);
  result["quarn_fast_resets"] = f(quarn_fast_resets_);
  result["python_resets"] = f(python_resets_);
  result["prior_pruned_nodes"] = f(prior_pruned_nodes_);
  result["prior_pruned_actions"] = f(prior_pruned_actions_);
  result["prior_kept_actions"] = f(prior_kept_actions_);
  result["puct_prior_selections"] = f(puct_prior_selections_);
  result["escape_pruned_nodes"] = f(escape_pruned_nodes_);
  result["escape_kept_actions"] = f(escape_kept_actions_);
  result["escape_choices"] = f(escape_choices_);
  // This constant is set in every dictionary this runner returns.
  result["mcts_runner_quarn"] = 1.0;
  add_env_count(result, "_initial_bbox_cache_hits", "initial_bbox_cache_hits");
  add_env_count(result, "_initial_bbox_cache_misses", "initial_bbox_cache_misses");
  return result;
}

py::dict run_mcts_callbacks_py(py::object args, py::object env, std::uint64_t num_iter,
                               const std::vector<double>& action_prior_logits,
                               const std::vector<double>& action_value_logits) {
  // The runner and all of its state exist only for this call, and run() is called once.
  MctsQuarnCallbackRunner runner(std::move(args), std::move(env), num_iter, action_prior_logits,
                                 action_value_logits);
  return runner.run();
}

}  // namespace kubox_quarn
