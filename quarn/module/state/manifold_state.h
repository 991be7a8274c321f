// ManifoldState: the module's residual-volume state.  It owns one state
// handle of the volume bridge, which keeps the shape, the current boxes,
// the reward and union caches and the undo history; this object keeps only
// the action settings, the shape volume and the configuration that
// reset_to_initial returns to.
//
// Operations ending in _native return plain records for the in-module
// engine; the others return tuples in the layout the Python side sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn/module/kernels/conversions.h"

namespace kubox_quarn {

// Volume method names: "mesh" gives 0, "properties" and "get_properties"
// give 1; anything else throws "volume_method must be 'mesh' or
// 'properties'".
int volume_method_code(const std::string& volume_method);

class KuboxQuarnManifoldState {
 public:
  struct NativeAxisApply {
    double reward = 0.0;
    std::size_t bbox_idx = 0;
    double last_score = 0.0;
  };
  struct NativeReplacementApply {
    double reward = 0.0;
    std::size_t bbox_idx = 0;
    double last_score = 0.0;
  };
  struct NativeGreedySegment {
    std::vector<std::size_t> actions;
    std::vector<double> best_rewards;
    std::vector<double> applied_rewards;
    std::vector<bool> next_mask;
    double last_score = 0.0;
  };
  struct NativeBestAxisBatch {
    std::vector<std::int64_t> actions;
    std::vector<double> rewards;
  };

  // (reward, bbox_idx, bounds[6], rotation[9], last_score)
  using DeltaTuple =
      std::tuple<double, std::size_t, std::vector<double>, std::vector<double>, double>;
  // (bounds[6], rotation[9]) of one box
  using BoxParams = std::pair<std::vector<double>, std::vector<double>>;
  // (touched indices, their bounds rows, their rotation rows)
  using TouchedBoxes = std::tuple<std::vector<std::size_t>, DoubleRows, DoubleRows>;

  KuboxQuarnManifoldState(const DoubleRows& vertices, const SizeRows& faces,
                          const DoubleRows& bounds, const DoubleRows& rotations,
                          std::size_t num_action_scale, double action_unit, double volume_sum,
                          double last_bbox_score, bool stateful_union_cache,
                          std::size_t cache_capacity, const std::string& volume_method);
  ~KuboxQuarnManifoldState();
  KuboxQuarnManifoldState(const KuboxQuarnManifoldState&) = delete;
  KuboxQuarnManifoldState& operator=(const KuboxQuarnManifoldState&) = delete;

  // ---- Accessors ------------------------------------------------------------
  std::size_t num_boxes() const;
  std::size_t valid_count() const;
  double last_bbox_score() const;
  double total_volume() const;
  double bvs() const;
  double covered() const;
  double score(double cover_penalty, double pen_rate) const;
  std::pair<DoubleRows, DoubleRows> copy_bounds_rotations() const;
  DoubleRows bounds() const;
  DoubleRows rotations() const;
  std::tuple<DoubleRows, DoubleRows, double> state() const;
  BoxParams bbox_params(std::size_t bbox_idx) const;
  std::unordered_map<std::string, std::uint64_t> cache_stats() const;
  std::uint64_t state_hash() const;
  std::string state_key() const;

  // ---- Scoring without change -------------------------------------------------
  double score_axis_action(std::int64_t action, double cover_penalty, double pen_rate);
  double score_axis_action_reward(std::int64_t action, double cover_penalty, double pen_rate);
  double score_replacement(std::size_t bbox_idx, const std::vector<double>& candidate_bounds,
                           const std::vector<double>& candidate_rotation, double cover_penalty,
                           double pen_rate);

  // ---- Changes ----------------------------------------------------------------
  double apply_axis_action(std::int64_t action, double cover_penalty, double pen_rate);
  NativeAxisApply apply_axis_action_delta_native(std::int64_t action, double cover_penalty,
                                                 double pen_rate);
  DeltaTuple apply_axis_action_delta(std::int64_t action, double cover_penalty, double pen_rate);
  NativeReplacementApply apply_replacement_delta_native(
      std::size_t bbox_idx, const std::vector<double>& candidate_bounds,
      const std::vector<double>& candidate_rotation, double cover_penalty, double pen_rate);
  DeltaTuple apply_replacement_delta(std::size_t bbox_idx,
                                     const std::vector<double>& candidate_bounds,
                                     const std::vector<double>& candidate_rotation,
                                     double cover_penalty, double pen_rate);
  void rollback();
  void reset_to_state(const DoubleRows& bounds, const DoubleRows& rotations,
                      double last_bbox_score);
  void reset_to_initial();
  void commit_current_as_initial();

  // ---- Greedy and batch operations ------------------------------------------
  // (action, best_reward, applied_reward, next_mask, last_score, bbox_idx,
  //  bounds[6], rotation[9]); bbox_idx -1 and empty lists when nothing was
  // applied.
  using RolloutStepTuple = std::tuple<std::int64_t, double, double, std::vector<bool>, double,
                                      std::int64_t, std::vector<double>, std::vector<double>>;
  RolloutStepTuple greedy_axis_rollout_step(const std::vector<bool>& bbox_mask,
                                            double cover_penalty, double pen_rate);

  // (actions, best_rewards, applied_rewards, next_mask, bounds rows,
  //  rotation rows, last_score)
  using RolloutSegmentTuple =
      std::tuple<std::vector<std::size_t>, std::vector<double>, std::vector<double>,
                 std::vector<bool>, DoubleRows, DoubleRows, double>;
  RolloutSegmentTuple greedy_axis_rollout_segment(const std::vector<bool>& bbox_mask,
                                                  double cover_penalty, double pen_rate,
                                                  std::size_t max_steps);
  NativeGreedySegment greedy_axis_rollout_segment_native(const std::vector<bool>& bbox_mask,
                                                         double cover_penalty, double pen_rate,
                                                         std::size_t max_steps);
  // (actions, best_rewards, applied_rewards, next_mask, touched_indices,
  //  touched bounds rows, touched rotation rows, last_score)
  using RolloutDeltaTuple =
      std::tuple<std::vector<std::size_t>, std::vector<double>, std::vector<double>,
                 std::vector<bool>, std::vector<std::size_t>, DoubleRows, DoubleRows, double>;
  RolloutDeltaTuple greedy_axis_rollout_segment_delta(const std::vector<bool>& bbox_mask,
                                                      double cover_penalty, double pen_rate,
                                                      std::size_t max_steps);

  // (bounds rows, rotation rows, rewards, actions, last_score)
  using RefineSegmentTuple = std::tuple<DoubleRows, DoubleRows, std::vector<double>,
                                        std::vector<std::size_t>, double>;
  RefineSegmentTuple greedy_axis_refine_segment(double cover_penalty, double pen_rate,
                                                std::size_t max_steps);
  NativeGreedySegment greedy_axis_refine_segment_native(double cover_penalty, double pen_rate,
                                                        std::size_t max_steps);
  // (actions, rewards, touched_indices, touched bounds rows, touched
  //  rotation rows, last_score)
  using RefineDeltaTuple = std::tuple<std::vector<std::size_t>, std::vector<double>,
                                      std::vector<std::size_t>, DoubleRows, DoubleRows, double>;
  RefineDeltaTuple greedy_axis_refine_segment_delta(double cover_penalty, double pen_rate,
                                                    std::size_t max_steps);

  NativeBestAxisBatch best_axis_actions_native(const std::vector<bool>& bbox_mask,
                                               double cover_penalty, double pen_rate,
                                               double initial_best);
  std::pair<std::vector<std::int64_t>, std::vector<double>> score_action_batch(
      const std::vector<bool>& bbox_mask, double cover_penalty, double pen_rate,
      double initial_best);
  std::pair<std::vector<std::int64_t>, std::vector<double>> select_replacement_batch(
      const std::vector<bool>& bbox_mask, const DoubleRows& candidate_bounds,
      const DoubleRows& candidate_rotations, std::vector<std::int64_t> actions,
      std::vector<double> rewards, double cover_penalty, double pen_rate);

  TouchedBoxes touched_bbox_params(const std::vector<std::int64_t>& actions) const;
  TouchedBoxes touched_bbox_params(const std::vector<std::size_t>& actions) const;

 private:
  std::size_t actions_per_bbox() const { return 6 * num_action_scale_ + 1; }
  std::vector<std::uint8_t> mask_bytes(const std::vector<bool>& bbox_mask) const;

  void* ptr_ = nullptr;
  std::size_t num_action_scale_ = 0;
  double action_unit_ = 0.0;
  double volume_sum_ = 0.0;
  std::vector<double> action_scales_;
  DoubleRows initial_bounds_;
  DoubleRows initial_rotations_;
  double initial_last_bbox_score_ = 0.0;
};

}  // namespace kubox_quarn
