// Greedy refine through the environment's callbacks: whole segments when
// the environment computes them, else its single best greedy step, until
// the episode ends or no step improves.  One progress line per step.
#include <utility>

#include <pybind11/stl.h>

#include "quarn/module/callback_search/runner.h"
#include "quarn/module/callback_search/internal.h"
#include "quarn/module/python/readers.h"

namespace py = pybind11;

namespace kubox_quarn {

using callback_search::as_tuple;
using callback_search::done_item;
using callback_search::optional_method;

// Runs a greedy refine episode by calling back into a Python environment and returns the rewards
// together with their count. The constructor looks up the environment's methods once; the three
// bridge methods may be missing and are then held as None. run resets the environment and repeats
// two moves. While steps remain and the environment offers it, the loop takes a whole segment of
// rewards; otherwise it takes one greedy sample and applies it through apply_action. The step
// counter and the done flag are shared between run, apply_action and the mark_step helpers.
GreedyRefineQuarnCallbackRunner::GreedyRefineQuarnCallbackRunner(py::object args, py::object env)
    : args_(std::move(args)), env_(std::move(env)) {
  // Both attributes are read once here. A missing max_step reads as 0, which makes remaining_steps
  // always return 0 and so disables the segment path.
  print_off_ = attr_bool_py(args_, "print_off", false);
  max_step_ = attr_size_py(env_, "max_step", 0);
  env_reset_ = env_.attr("reset");
  env_greedy_sample_ = env_.attr("greedy_sample");
  env_step_ = env_.attr("step");
  env_bridge_axis_refine_segment_ = optional_method(env_, "_bridge_axis_refine_segment");
  env_bridge_apply_scored_action_ = optional_method(env_, "_bridge_apply_scored_action");
  env_bridge_apply_cached_action_ = optional_method(env_, "_bridge_apply_cached_action");
}

// Leaves one step in reserve and clamps at zero to avoid unsigned wrap. With max_step 10 and
// step_count 3 the result is 6; with step_count 9 or more, or with max_step 0, it is 0.
std::size_t GreedyRefineQuarnCallbackRunner::remaining_steps() const {
  return max_step_ > step_count_ + 1 ? max_step_ - step_count_ - 1 : 0;
}

void GreedyRefineQuarnCallbackRunner::mark_step(bool done) {
  step_count_ += 1;
  done_ = done;
}

void GreedyRefineQuarnCallbackRunner::mark_steps(std::size_t count, bool done) {
  step_count_ += count;
  done_ = done;
}

// Tries the bridges from most to least specific: scored (which receives the expected reward), then
// cached, then env.step. A None result from a bridge means it declined, and the next one is tried.
double GreedyRefineQuarnCallbackRunner::apply_action(std::size_t action, double reward) {
  py::object result = py::none();
  if (!env_bridge_apply_scored_action_.is_none()) {
    result = env_bridge_apply_scored_action_(action, reward);
  }
  if (result.is_none() && !env_bridge_apply_cached_action_.is_none()) {
    result = env_bridge_apply_cached_action_(action);
  }
  // Bridge results carry done at index 1, while env.step results carry it at index 2. The index is
  // switched together with the fallback.
  std::size_t done_index = 1;
  if (result.is_none()) {
    result = env_step_(action);
    done_index = 2;
  }
  const py::tuple applied = as_tuple(std::move(result));
  const bool done = done_item(applied[done_index]);
  const double applied_reward = applied[0].cast<double>();
  mark_step(done);
  return applied_reward;
}

// Every run starts from a fresh environment and zeroed counters, so one runner can be run again.
py::tuple GreedyRefineQuarnCallbackRunner::run() {
  env_reset_();
  step_count_ = 0;
  done_ = false;
  std::vector<double> rewards;
  while (!done_) {
    const std::size_t remaining = remaining_steps();
    // A segment is asked for only with a positive step budget. A budget of 0 would not express "no
    // steps left" to the environment.
    if (remaining > 0 && !env_bridge_axis_refine_segment_.is_none()) {
      py::object raw = env_bridge_axis_refine_segment_(remaining);
      if (!raw.is_none()) {
        const py::tuple segment = as_tuple(std::move(raw));
        const auto segment_rewards = segment[0].cast<std::vector<double>>();
        const auto segment_actions = segment[1].cast<std::vector<std::size_t>>();
        const bool done = done_item(segment[2]);
        // Every reward in the segment counts as one step, whether or not the action list is as
        // long.
        mark_steps(segment_rewards.size(), done);
        for (std::size_t i = 0; i < segment_rewards.size(); ++i) {
          if (!print_off_) {
            // A reward without its action (a shorter action list) prints None.
            if (i < segment_actions.size()) {
              py::print(segment_actions[i], segment_rewards[i]);
            } else {
              py::print(py::none(), segment_rewards[i]);
            }
          }
          rewards.push_back(segment_rewards[i]);
        }
        if (done_) break;
        // A non-empty segment loops back for another segment. An empty or declined one falls
        // through to a single greedy sample.
        if (!segment_rewards.empty()) continue;
      }
    }
    const py::tuple sample = as_tuple(env_greedy_sample_(true));
    const auto action = sample[0].cast<std::size_t>();
    const double reward = sample[1].cast<double>();
    // The sampled action is never applied when its reward is not positive; the episode ends with
    // the rewards gathered so far.
    if (reward <= 0.0) break;
    const double applied = apply_action(action, reward);
    if (!print_off_) py::print(action, applied);
    rewards.push_back(applied);
  }
  const std::size_t count = rewards.size();
  // The count is the number of rewards gathered, segment and single steps alike.
  return py::make_tuple(rewards, count);
}

py::tuple run_greedy_refine_callbacks_py(py::object args, py::object env) {
  GreedyRefineQuarnCallbackRunner runner(std::move(args), std::move(env));
  return runner.run();
}

}  // namespace kubox_quarn
