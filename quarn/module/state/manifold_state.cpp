/*
 * Wraps one opaque volume-bridge handle, ptr_, and turns each request into a
 * kubox_manifold_state_* call. Every method checks its arguments first, flattens row data into
 * contiguous buffers for the call, and rebuilds the results into rows or tuples afterwards. The
 * action count, unit and scale table are fixed at construction and passed unchanged on every axis
 * call. initial_bounds_, initial_rotations_ and initial_last_bbox_score_ hold the configuration
 * that reset_to_initial restores, and commit_current_as_initial moves it forward. The apply and
 * greedy operations change the handle's boxes; their delta forms then read back only the boxes the
 * applied actions touched, while the other forms copy every box.
 */
#include "quarn/module/state/manifold_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "quarn/bridge/manifold_bridge.h"
#include "quarn/module/kernels/action_functions.h"

namespace kubox_quarn {

namespace {

// Some messages are shared: kLastScoreFailed is used by last_bbox_score, kCacheStatsFailed by both
// cache_stats and state_hash, and kActionOutOfRange by to_unsigned_actions and
// touched_bbox_params.
constexpr const char* kLastScoreFailed = "Manifold state last score failed";
constexpr const char* kTotalVolumeFailed = "Manifold state total volume failed";
constexpr const char* kCopyFailed = "Manifold state copy failed";
constexpr const char* kCacheStatsFailed = "Manifold state cache stats failed";
constexpr const char* kActionOutOfRange = "selected action is out of range";

// Most steps a greedy segment hands to one bridge call.
constexpr std::size_t kSegmentChunk = 64;

// Converts each action to size_t and throws on the first negative one, so a -1 "no action" entry
// must never reach it. For example, {3, 0, 130} becomes {3, 0, 130}, and {5, -1} throws
// kActionOutOfRange.
std::vector<std::size_t> to_unsigned_actions(const std::vector<std::int64_t>& actions) {
  std::vector<std::size_t> out;
  out.reserve(actions.size());
  for (std::int64_t action : actions) {
    if (action < 0) {
      throw std::runtime_error(kActionOutOfRange);
    }
    out.push_back(static_cast<std::size_t>(action));
  }
  return out;
}

// One box is 6 bound values plus a 3x3 rotation of 9. The bridge calls that follow receive only
// raw .data() pointers with no length, so the sizes are fixed here first.
void require_candidate_lengths(const std::vector<double>& candidate_bounds,
                               const std::vector<double>& candidate_rotation) {
  if (candidate_bounds.size() != 6 || candidate_rotation.size() != 9) {
    throw std::runtime_error("candidate bounds/rotation must have lengths 6 and 9");
  }
}

}  // namespace

int volume_method_code(const std::string& volume_method) {
  if (volume_method == "mesh") {
    return 0;
  }
  if (volume_method == "properties" || volume_method == "get_properties") {
    return 1;
  }
  // The constructor calls this before creating the bridge handle, so a bad name throws with
  // nothing yet to free.
  throw std::runtime_error("volume_method must be 'mesh' or 'properties'");
}

KuboxQuarnManifoldState::KuboxQuarnManifoldState(
    const DoubleRows& vertices, const SizeRows& faces, const DoubleRows& bounds,
    const DoubleRows& rotations, std::size_t num_action_scale, double action_unit,
    double volume_sum, double last_bbox_score, bool stateful_union_cache,
    std::size_t cache_capacity, const std::string& volume_method) {
  // A NaN volume passes this test on purpose; every score is then NaN.
  if (volume_sum <= 0.0) {
    throw std::runtime_error("volume_sum must be positive");
  }
  // An axis action block per box holds 6 * num_action_scale + 1 entries (see actions_per_bbox).
  // For example, num_action_scale 4 gives 25 actions per box.
  if (num_action_scale == 0 || num_action_scale % 2 != 0) {
    throw std::runtime_error("num_action_scale must be a positive even number");
  }
  // The bridge is given a single count, bounds.size(), for both flat arrays, so the two row lists
  // must be the same length.
  if (bounds.size() != rotations.size()) {
    throw std::runtime_error("bounds and rotations must have the same length");
  }
  num_action_scale_ = num_action_scale;
  action_unit_ = action_unit;
  volume_sum_ = volume_sum;
  // Computed once and passed by pointer on every axis call. It is never resized afterwards, so
  // that pointer stays valid for the object's lifetime.
  action_scales_ = native_action_scales_py(num_action_scale);
  // These keep the caller's rows, not a read-back from the bridge; reset_to_initial replays them
  // until commit_current_as_initial replaces them.
  initial_bounds_ = bounds;
  initial_rotations_ = rotations;
  initial_last_bbox_score_ = last_bbox_score;

  // Vertices are narrowed from double to float before they reach the bridge.
  const std::vector<float> vertex_floats = flatten_vertices_float(vertices);
  check_row_width(faces, 3, "faces");
  const std::vector<double> flat_bounds = flatten_double_rows(bounds, 6, "bounds");
  const std::vector<double> flat_rotations = flatten_double_rows(rotations, 9, "rotations");
  const int method = volume_method_code(volume_method);

  // A face naming a vertex that does not exist is a shape the bridge
  // cannot build; refuse it here rather than narrow its index.
  constexpr const char* kConstructionFailed = "Manifold state construction failed";
  if (!face_indices_in_range(faces, vertices.size())) {
    throw std::runtime_error(kConstructionFailed);
  }
  // The uint32 face buffer is built only after the range check above has passed.
  const std::vector<std::uint32_t> face_indices = flatten_faces_uint32(faces);
  // A cache_capacity of 0 is sent as 1, so the bridge is never given a zero capacity, and the
  // union-cache flag is sent as an int, 1 or 0.
  ptr_ = kubox_manifold_state_new(
      data_or_null(vertex_floats), vertices.size(), data_or_null(face_indices), faces.size(),
      data_or_null(flat_bounds), data_or_null(flat_rotations), bounds.size(), volume_sum,
      last_bbox_score, stateful_union_cache ? 1 : 0, cache_capacity == 0 ? 1 : cache_capacity,
      method);
  // The constructor throws here, so the destructor never runs; ptr_ is null anyway, so nothing is
  // leaked. Any object that finishes construction therefore has a non-null handle.
  if (ptr_ == nullptr) {
    throw std::runtime_error(kConstructionFailed);
  }
}

// Copying is deleted in the class, so each handle has exactly one owner and is deleted once.
KuboxQuarnManifoldState::~KuboxQuarnManifoldState() {
  if (ptr_ != nullptr) {
    kubox_manifold_state_delete(ptr_);
  }
}

// ---- Accessors --------------------------------------------------------------

std::size_t KuboxQuarnManifoldState::num_boxes() const {
  // The accessors pass ptr_ through unchecked; the constructor guarantees it is non-null.
  return kubox_manifold_state_num_boxes(ptr_);
}

std::size_t KuboxQuarnManifoldState::valid_count() const {
  return kubox_manifold_state_valid_count(ptr_);
}

double KuboxQuarnManifoldState::last_bbox_score() const {
  return finite_or_throw(kubox_manifold_state_last_bbox_score(ptr_), kLastScoreFailed);
}

double KuboxQuarnManifoldState::total_volume() const {
  return finite_or_throw(kubox_manifold_state_total_bbox_volume(ptr_), kTotalVolumeFailed);
}

// Total box volume divided by the shape volume given at construction. For example, 3.0 / 2.0 gives
// 1.5. Only the numerator goes through finite_or_throw here, so a NaN volume_sum_ yields NaN.
double KuboxQuarnManifoldState::bvs() const {
  return total_volume() / volume_sum_;
}

double KuboxQuarnManifoldState::covered() const {
  return finite_or_throw(kubox_manifold_state_covered(ptr_), "Manifold state coverage failed");
}

double KuboxQuarnManifoldState::score(double cover_penalty, double pen_rate) const {
  return finite_or_throw(kubox_manifold_state_score(ptr_, cover_penalty, pen_rate),
                         "Manifold state score failed");
}

// Buffers are sized from num_boxes() at call time, with 6 and 9 doubles per box. For example, 2
// boxes give 12 bound doubles, which become 2 rows of 6. bounds() and rotations() each make this
// full copy, so calling both copies twice.
std::pair<DoubleRows, DoubleRows> KuboxQuarnManifoldState::copy_bounds_rotations() const {
  const std::size_t n = num_boxes();
  std::vector<double> flat_bounds(6 * n);
  std::vector<double> flat_rotations(9 * n);
  require_status(kubox_manifold_state_copy(ptr_, data_or_null(flat_bounds),
                                           data_or_null(flat_rotations)),
                 kCopyFailed);
  return {unflatten_double_rows(flat_bounds, 6), unflatten_double_rows(flat_rotations, 9)};
}

DoubleRows KuboxQuarnManifoldState::bounds() const {
  return copy_bounds_rotations().first;
}

DoubleRows KuboxQuarnManifoldState::rotations() const {
  return copy_bounds_rotations().second;
}

// The result has the same shape as reset_to_state's arguments (bounds, rotations, last score), so
// it can be passed back to restore this configuration.
std::tuple<DoubleRows, DoubleRows, double> KuboxQuarnManifoldState::state() const {
  auto [bounds_rows, rotation_rows] = copy_bounds_rotations();
  const double last = last_bbox_score();
  return {std::move(bounds_rows), std::move(rotation_rows), last};
}

KuboxQuarnManifoldState::BoxParams KuboxQuarnManifoldState::bbox_params(
    std::size_t bbox_idx) const {
  // The index is checked before fixed 6- and 9-element buffers are handed to the bridge, which is
  // given no box count.
  if (bbox_idx >= num_boxes()) {
    throw std::runtime_error("bbox_idx is out of range");
  }
  std::vector<double> box_bounds(6);
  std::vector<double> box_rotation(9);
  require_status(
      kubox_manifold_state_copy_bbox(ptr_, bbox_idx, box_bounds.data(), box_rotation.data()),
      "Manifold state bbox copy failed");
  return {std::move(box_bounds), std::move(box_rotation)};
}

std::unordered_map<std::string, std::uint64_t> KuboxQuarnManifoldState::cache_stats() const {
  // The bridge fills nine counters in a fixed order. kKeys must stay aligned with that order slot
  // by slot, and state_hash depends on slot 4.
  std::uint64_t values[9] = {};
  require_status(kubox_manifold_state_cache_stats(ptr_, values), kCacheStatsFailed);
  static constexpr const char* kKeys[9] = {
      "reward_cache_size",     "reward_cache_hits",       "reward_cache_misses",
      "version",               "state_hash",              "except_union_builds",
      "except_union_cache_hits", "ordered_prefix_builds", "ordered_prefix_cache_hits"};
  std::unordered_map<std::string, std::uint64_t> stats;
  for (std::size_t i = 0; i < 9; ++i) {
    stats.emplace(kKeys[i], values[i]);
  }
  return stats;
}

std::uint64_t KuboxQuarnManifoldState::state_hash() const {
  // Fetches all nine counters and keeps slot 4, the slot kKeys names "state_hash".
  std::uint64_t values[9] = {};
  require_status(kubox_manifold_state_cache_stats(ptr_, values), kCacheStatsFailed);
  return values[4];
}

std::string KuboxQuarnManifoldState::state_key() const {
  char text[17];
  // Formats the hash as 16 zero-padded lowercase hex digits; the 17th byte holds snprintf's
  // terminator. For example, a hash of 255 gives "00000000000000ff".
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(state_hash()));
  return std::string(text, 16);
}

// ---- Scoring without change ---------------------------------------------------

double KuboxQuarnManifoldState::score_axis_action(std::int64_t action, double cover_penalty,
                                                  double pen_rate) {
  // The action stays signed and is not range-checked here. Only apply_axis_action_delta_native
  // bounds it before calling the bridge.
  return finite_or_throw(
      kubox_manifold_state_score_axis_action(ptr_, action, num_action_scale_, action_unit_,
                                             cover_penalty, pen_rate, action_scales_.data()),
      "Manifold state action score failed");
}

double KuboxQuarnManifoldState::score_axis_action_reward(std::int64_t action,
                                                         double cover_penalty, double pen_rate) {
  // The reward is the scored value minus the current last score. For example, 0.82 - 0.80 gives
  // 0.02. That takes two bridge calls, each passed through finite_or_throw.
  const double new_score = score_axis_action(action, cover_penalty, pen_rate);
  return new_score - last_bbox_score();
}

double KuboxQuarnManifoldState::score_replacement(std::size_t bbox_idx,
                                                  const std::vector<double>& candidate_bounds,
                                                  const std::vector<double>& candidate_rotation,
                                                  double cover_penalty, double pen_rate) {
  // The lengths are checked before the raw pointers are passed.
  require_candidate_lengths(candidate_bounds, candidate_rotation);
  return finite_or_throw(
      kubox_manifold_state_score_replacement(ptr_, bbox_idx, candidate_bounds.data(),
                                             candidate_rotation.data(), cover_penalty, pen_rate),
      "Manifold state replacement score failed");
}

// ---- Changes ------------------------------------------------------------------

double KuboxQuarnManifoldState::apply_axis_action(std::int64_t action, double cover_penalty,
                                                  double pen_rate) {
  return finite_or_throw(
      kubox_manifold_state_apply_axis_action(ptr_, action, num_action_scale_, action_unit_,
                                             cover_penalty, pen_rate, action_scales_.data()),
      "Manifold state apply failed");
}

KuboxQuarnManifoldState::NativeAxisApply KuboxQuarnManifoldState::apply_axis_action_delta_native(
    std::int64_t action, double cover_penalty, double pen_rate) {
  const std::size_t per_bbox = actions_per_bbox();
  const std::size_t n = num_boxes();
  // Valid actions lie in [0, per_bbox * n), and the offset 6 * num_action_scale_ within each block
  // is rejected. For example, with num_action_scale 2, per_bbox is 13, box 0 owns 0..12 and box 1
  // owns 13..25; 12 and 25 are refused, as is 26 when there are two boxes.
  if (action < 0 || static_cast<std::size_t>(action) >= per_bbox * n ||
      static_cast<std::size_t>(action) % per_bbox == 6 * num_action_scale_) {
    throw std::runtime_error("action is out of range for axis delta apply");
  }
  NativeAxisApply result;
  // The reward is the apply call's own return value. The last score is read only after the apply,
  // so it reflects the changed state.
  result.reward = apply_axis_action(action, cover_penalty, pen_rate);
  // Integer division maps the action to its box. For example, 17 / 13 gives box 1.
  result.bbox_idx = static_cast<std::size_t>(action) / per_bbox;
  result.last_score = last_bbox_score();
  return result;
}

KuboxQuarnManifoldState::DeltaTuple KuboxQuarnManifoldState::apply_axis_action_delta(
    std::int64_t action, double cover_penalty, double pen_rate) {
  const NativeAxisApply applied = apply_axis_action_delta_native(action, cover_penalty, pen_rate);
  // Only the one box the action belongs to is read back, rather than every box.
  auto [box_bounds, box_rotation] = bbox_params(applied.bbox_idx);
  return {applied.reward, applied.bbox_idx, std::move(box_bounds), std::move(box_rotation),
          applied.last_score};
}

KuboxQuarnManifoldState::NativeReplacementApply
KuboxQuarnManifoldState::apply_replacement_delta_native(
    std::size_t bbox_idx, const std::vector<double>& candidate_bounds,
    const std::vector<double>& candidate_rotation, double cover_penalty, double pen_rate) {
  // No index check happens before this apply; bbox_params in the tuple form checks bbox_idx
  // afterwards.
  require_candidate_lengths(candidate_bounds, candidate_rotation);
  NativeReplacementApply result;
  result.reward = finite_or_throw(
      kubox_manifold_state_apply_replacement(ptr_, bbox_idx, candidate_bounds.data(),
                                             candidate_rotation.data(), cover_penalty, pen_rate),
      "Manifold state replacement apply failed");
  result.bbox_idx = bbox_idx;
  // Read after the replacement, so it matches the new state.
  result.last_score = last_bbox_score();
  return result;
}

KuboxQuarnManifoldState::DeltaTuple KuboxQuarnManifoldState::apply_replacement_delta(
    std::size_t bbox_idx, const std::vector<double>& candidate_bounds,
    const std::vector<double>& candidate_rotation, double cover_penalty, double pen_rate) {
  const NativeReplacementApply applied = apply_replacement_delta_native(
      bbox_idx, candidate_bounds, candidate_rotation, cover_penalty, pen_rate);
  auto [box_bounds, box_rotation] = bbox_params(applied.bbox_idx);
  return {applied.reward, applied.bbox_idx, std::move(box_bounds), std::move(box_rotation),
          applied.last_score};
}

void KuboxQuarnManifoldState::rollback() {
  require_status(kubox_manifold_state_rollback(ptr_), "Manifold state rollback failed");
}

void KuboxQuarnManifoldState::reset_to_state(const DoubleRows& bounds,
                                             const DoubleRows& rotations,
                                             double last_bbox_score) {
  // This is the same count rule as the constructor, because the bridge receives a single count for
  // both arrays.
  if (bounds.size() != rotations.size()) {
    throw std::runtime_error("bounds and rotations must have the same length");
  }
  const std::vector<double> flat_bounds = flatten_double_rows(bounds, 6, "bounds");
  const std::vector<double> flat_rotations = flatten_double_rows(rotations, 9, "rotations");
  // This does not touch initial_*, so reset_to_initial still returns to the constructor's or the
  // last committed configuration.
  require_status(kubox_manifold_state_reset(ptr_, data_or_null(flat_bounds),
                                            data_or_null(flat_rotations), bounds.size(),
                                            last_bbox_score),
                 "Manifold state reset failed");
}

void KuboxQuarnManifoldState::reset_to_initial() {
  reset_to_state(initial_bounds_, initial_rotations_, initial_last_bbox_score_);
}

void KuboxQuarnManifoldState::commit_current_as_initial() {
  // Everything is copied into locals before any initial_* member is assigned. If the copy or
  // last_bbox_score throws, the previous initial configuration is left whole.
  auto [bounds_rows, rotation_rows] = copy_bounds_rotations();
  const double last = last_bbox_score();
  initial_bounds_ = std::move(bounds_rows);
  initial_rotations_ = std::move(rotation_rows);
  initial_last_bbox_score_ = last;
}

// ---- Greedy and batch operations ----------------------------------------------

std::vector<std::uint8_t> KuboxQuarnManifoldState::mask_bytes(
    const std::vector<bool>& bbox_mask) const {
  // The mask needs one flag per box, because its byte buffer is passed to the bridge without a
  // length.
  if (bbox_mask.size() != num_boxes()) {
    throw std::runtime_error("bbox_mask length must match bbox count");
  }
  return bool_mask_to_u8(bbox_mask);
}

KuboxQuarnManifoldState::RolloutStepTuple KuboxQuarnManifoldState::greedy_axis_rollout_step(
    const std::vector<bool>& bbox_mask, double cover_penalty, double pen_rate) {
  const std::vector<std::uint8_t> mask = mask_bytes(bbox_mask);
  // The outputs start as no-move values (action -1, best reward -infinity, a zeroed next mask)
  // before the bridge call fills them.
  std::vector<std::uint8_t> next(mask.size(), 0);
  std::int64_t action = -1;
  double best_reward = -std::numeric_limits<double>::infinity();
  double applied_reward = 0.0;
  double last_score = 0.0;
  require_status(kubox_manifold_state_greedy_axis_rollout_step(
                     ptr_, data_or_null(mask), num_action_scale_, action_unit_, cover_penalty,
                     pen_rate, action_scales_.data(), data_or_null(next), &action, &best_reward,
                     &applied_reward, &last_score),
                 "Manifold state native rollout step failed");
  // Only a positive applied reward means the move was made: an apply that
  // came back NaN left the state unchanged and is reported as no move.
  if (action < 0 || !(applied_reward > 0.0)) {
    if (std::isnan(applied_reward)) {
      applied_reward = 0.0;
    }
    // When no move was made, bbox_idx is -1 and both lists are empty. A NaN applied reward is
    // reported as 0; any other non-positive value is returned unchanged.
    return {action, best_reward, applied_reward, u8_mask_to_bool(next), last_score, -1, {}, {}};
  }
  // Only the moved box is re-read, after the move has been applied.
  const std::size_t bbox_idx = static_cast<std::size_t>(action) / actions_per_bbox();
  auto [box_bounds, box_rotation] = bbox_params(bbox_idx);
  return {action,
          best_reward,
          applied_reward,
          u8_mask_to_bool(next),
          last_score,
          static_cast<std::int64_t>(bbox_idx),
          std::move(box_bounds),
          std::move(box_rotation)};
}

KuboxQuarnManifoldState::NativeGreedySegment
KuboxQuarnManifoldState::greedy_axis_rollout_segment_native(const std::vector<bool>& bbox_mask,
                                                            double cover_penalty,
                                                            double pen_rate,
                                                            std::size_t max_steps) {
  std::vector<std::uint8_t> mask = mask_bytes(bbox_mask);
  NativeGreedySegment segment;
  std::vector<std::int64_t> actions;
  std::size_t remaining = max_steps;
  // The segment runs in chunks of at most kSegmentChunk steps, each chunk
  // starting from the mask the previous one ended with, so that a large
  // max_steps ("until nothing improves") needs no output buffers of that
  // size.  A chunk that records fewer steps than it was given has ended the
  // segment.
  for (;;) {
    const std::size_t chunk = std::min(remaining, kSegmentChunk);
    std::vector<std::int64_t> chunk_actions(chunk, -1);
    std::vector<double> best_rewards(chunk, 0.0);
    std::vector<double> applied_rewards(chunk, 0.0);
    std::vector<std::uint8_t> next(mask.size(), 0);
    std::size_t steps = 0;
    double last_score = 0.0;
    require_status(kubox_manifold_state_greedy_axis_rollout_segment(
                       ptr_, data_or_null(mask), num_action_scale_, action_unit_, cover_penalty,
                       pen_rate, chunk, action_scales_.data(), data_or_null(chunk_actions),
                       data_or_null(best_rewards), data_or_null(applied_rewards),
                       data_or_null(next), &steps, &last_score),
                   "Manifold state native rollout segment failed");
    // The reported count is clamped to the chunk size, so the insert ranges below can never run
    // past the chunk buffers.
    steps = std::min(steps, chunk);
    const auto used = static_cast<std::ptrdiff_t>(steps);
    actions.insert(actions.end(), chunk_actions.begin(), chunk_actions.begin() + used);
    segment.best_rewards.insert(segment.best_rewards.end(), best_rewards.begin(),
                                best_rewards.begin() + used);
    segment.applied_rewards.insert(segment.applied_rewards.end(), applied_rewards.begin(),
                                   applied_rewards.begin() + used);
    // The mask returned by this chunk becomes the input mask of the next one.
    mask = std::move(next);
    segment.last_score = last_score;
    // remaining drops by the requested chunk size, not by the steps taken. For example, max_steps
    // 150 runs chunks of 64, 64 and 22, but if the second reports only 10 steps the loop stops at
    // 74. max_steps 0 makes one zero-step call and breaks.
    remaining -= chunk;
    if (steps < chunk || remaining == 0) {
      break;
    }
  }
  // Every recorded action must be non-negative, or to_unsigned_actions throws.
  segment.actions = to_unsigned_actions(actions);
  segment.next_mask = u8_mask_to_bool(mask);
  return segment;
}

KuboxQuarnManifoldState::RolloutSegmentTuple KuboxQuarnManifoldState::greedy_axis_rollout_segment(
    const std::vector<bool>& bbox_mask, double cover_penalty, double pen_rate,
    std::size_t max_steps) {
  NativeGreedySegment segment =
      greedy_axis_rollout_segment_native(bbox_mask, cover_penalty, pen_rate, max_steps);
  // This form copies every box after the segment; the delta form below reads back only the boxes
  // the actions touched.
  auto [bounds_rows, rotation_rows] = copy_bounds_rotations();
  return {std::move(segment.actions),   std::move(segment.best_rewards),
          std::move(segment.applied_rewards), std::move(segment.next_mask),
          std::move(bounds_rows),       std::move(rotation_rows),
          segment.last_score};
}

KuboxQuarnManifoldState::RolloutDeltaTuple
KuboxQuarnManifoldState::greedy_axis_rollout_segment_delta(const std::vector<bool>& bbox_mask,
                                                           double cover_penalty, double pen_rate,
                                                           std::size_t max_steps) {
  NativeGreedySegment segment =
      greedy_axis_rollout_segment_native(bbox_mask, cover_penalty, pen_rate, max_steps);
  // Touched boxes come from the segment's actions, so a box moved several times appears once.
  auto [indices, touched_bounds, touched_rotations] = touched_bbox_params(segment.actions);
  return {std::move(segment.actions),
          std::move(segment.best_rewards),
          std::move(segment.applied_rewards),
          std::move(segment.next_mask),
          std::move(indices),
          std::move(touched_bounds),
          std::move(touched_rotations),
          segment.last_score};
}

KuboxQuarnManifoldState::NativeGreedySegment
KuboxQuarnManifoldState::greedy_axis_refine_segment_native(double cover_penalty, double pen_rate,
                                                           std::size_t max_steps) {
  std::vector<std::int64_t> actions;
  std::vector<double> rewards;
  double segment_last_score = 0.0;
  // Refinement takes no mask, so next_mask stays empty in the returned record.
  std::size_t remaining = max_steps;
  // In chunks, as the rollout segment: every step starts from the state the
  // previous one left, so consecutive chunks make the same moves as one
  // call with the whole step count.
  for (;;) {
    const std::size_t chunk = std::min(remaining, kSegmentChunk);
    std::vector<std::int64_t> chunk_actions(chunk, -1);
    std::vector<double> chunk_rewards(chunk, 0.0);
    std::size_t steps = 0;
    double last_score = 0.0;
    require_status(kubox_manifold_state_greedy_axis_refine_segment(
                       ptr_, num_action_scale_, action_unit_, cover_penalty, pen_rate, chunk,
                       action_scales_.data(), data_or_null(chunk_actions),
                       data_or_null(chunk_rewards), &steps, &last_score),
                   "Manifold state native greedy segment failed");
    steps = std::min(steps, chunk);
    const auto used = static_cast<std::ptrdiff_t>(steps);
    actions.insert(actions.end(), chunk_actions.begin(), chunk_actions.begin() + used);
    rewards.insert(rewards.end(), chunk_rewards.begin(), chunk_rewards.begin() + used);
    segment_last_score = last_score;
    remaining -= chunk;
    if (steps < chunk || remaining == 0) {
      break;
    }
  }
  NativeGreedySegment segment;
  segment.actions = to_unsigned_actions(actions);
  // The refine call yields a single reward per step, so it fills both reward lists. The copy must
  // come before the move on the next line.
  segment.best_rewards = rewards;
  segment.applied_rewards = std::move(rewards);
  segment.last_score = segment_last_score;
  return segment;
}

KuboxQuarnManifoldState::RefineSegmentTuple KuboxQuarnManifoldState::greedy_axis_refine_segment(
    double cover_penalty, double pen_rate, std::size_t max_steps) {
  NativeGreedySegment segment =
      greedy_axis_refine_segment_native(cover_penalty, pen_rate, max_steps);
  // The full box rows are copied only after the refinement has finished.
  auto [bounds_rows, rotation_rows] = copy_bounds_rotations();
  return {std::move(bounds_rows), std::move(rotation_rows), std::move(segment.applied_rewards),
          std::move(segment.actions), segment.last_score};
}

KuboxQuarnManifoldState::RefineDeltaTuple KuboxQuarnManifoldState::greedy_axis_refine_segment_delta(
    double cover_penalty, double pen_rate, std::size_t max_steps) {
  NativeGreedySegment segment =
      greedy_axis_refine_segment_native(cover_penalty, pen_rate, max_steps);
  auto [indices, touched_bounds, touched_rotations] = touched_bbox_params(segment.actions);
  return {std::move(segment.actions), std::move(segment.applied_rewards), std::move(indices),
          std::move(touched_bounds),  std::move(touched_rotations),      segment.last_score};
}

KuboxQuarnManifoldState::NativeBestAxisBatch KuboxQuarnManifoldState::best_axis_actions_native(
    const std::vector<bool>& bbox_mask, double cover_penalty, double pen_rate,
    double initial_best) {
  const std::vector<std::uint8_t> mask = mask_bytes(bbox_mask);
  NativeBestAxisBatch batch;
  // One slot per box is prefilled: action -1 and reward initial_best. The bridge then receives
  // writable pointers to both buffers.
  batch.actions.assign(mask.size(), -1);
  batch.rewards.assign(mask.size(), initial_best);
  require_status(kubox_manifold_state_best_axis_actions_for_mask(
                     ptr_, data_or_null(mask), num_action_scale_, action_unit_, cover_penalty,
                     pen_rate, initial_best, action_scales_.data(), data_or_null(batch.actions),
                     data_or_null(batch.rewards)),
                 "Manifold state batch action scoring failed");
  return batch;
}

std::pair<std::vector<std::int64_t>, std::vector<double>>
KuboxQuarnManifoldState::score_action_batch(const std::vector<bool>& bbox_mask,
                                            double cover_penalty, double pen_rate,
                                            double initial_best) {
  // This only unpacks the native record into the pair that the Python side sees.
  NativeBestAxisBatch batch =
      best_axis_actions_native(bbox_mask, cover_penalty, pen_rate, initial_best);
  return {std::move(batch.actions), std::move(batch.rewards)};
}

std::pair<std::vector<std::int64_t>, std::vector<double>>
KuboxQuarnManifoldState::select_replacement_batch(const std::vector<bool>& bbox_mask,
                                                  const DoubleRows& candidate_bounds,
                                                  const DoubleRows& candidate_rotations,
                                                  std::vector<std::int64_t> actions,
                                                  std::vector<double> rewards,
                                                  double cover_penalty, double pen_rate) {
  const std::size_t n = num_boxes();
  // Every input must match the box count, because the bridge receives the flat buffers without
  // lengths.
  if (bbox_mask.size() != n || candidate_bounds.size() != n || candidate_rotations.size() != n ||
      actions.size() != n || rewards.size() != n) {
    throw std::runtime_error("replacement batch lengths must match bbox count");
  }
  const std::vector<double> flat_bounds =
      flatten_double_rows(candidate_bounds, 6, "candidate_bounds");
  const std::vector<double> flat_rotations =
      flatten_double_rows(candidate_rotations, 9, "candidate_rotations");
  // The mask goes straight to bytes, because its length was already checked above and mask_bytes
  // would only repeat that check.
  const std::vector<std::uint8_t> mask = bool_mask_to_u8(bbox_mask);
  // actions and rewards are taken by value, passed to the bridge as writable pointers, and
  // returned. action_unit_ is not part of this call.
  require_status(kubox_manifold_state_select_replacements_for_mask(
                     ptr_, data_or_null(mask), data_or_null(flat_bounds),
                     data_or_null(flat_rotations), num_action_scale_, cover_penalty, pen_rate,
                     data_or_null(actions), data_or_null(rewards)),
                 "Manifold state replacement batch selection failed");
  return {std::move(actions), std::move(rewards)};
}

KuboxQuarnManifoldState::TouchedBoxes KuboxQuarnManifoldState::touched_bbox_params(
    const std::vector<std::int64_t>& actions) const {
  const std::size_t per_bbox = actions_per_bbox();
  const std::size_t n = num_boxes();
  std::vector<std::size_t> indices;
  for (std::int64_t action : actions) {
    // Negative entries, such as -1 "no action" slots, are skipped instead of mapped to a box.
    if (action < 0) {
      continue;
    }
    const std::size_t box = static_cast<std::size_t>(action) / per_bbox;
    if (box >= n) {
      throw std::runtime_error(kActionOutOfRange);
    }
    // A linear search keeps each box once, in first-seen order. For example, with per_bbox 13,
    // actions {14, 3, 20, -1} give boxes 1, 0, 1, so the indices are {1, 0}.
    if (std::find(indices.begin(), indices.end(), box) == indices.end()) {
      indices.push_back(box);
    }
  }
  DoubleRows touched_bounds;
  DoubleRows touched_rotations;
  touched_bounds.reserve(indices.size());
  touched_rotations.reserve(indices.size());
  // Each touched box costs one bbox_params bridge copy, and the order matches indices.
  for (std::size_t box : indices) {
    auto [box_bounds, box_rotation] = bbox_params(box);
    touched_bounds.push_back(std::move(box_bounds));
    touched_rotations.push_back(std::move(box_rotation));
  }
  return {std::move(indices), std::move(touched_bounds), std::move(touched_rotations)};
}

KuboxQuarnManifoldState::TouchedBoxes KuboxQuarnManifoldState::touched_bbox_params(
    const std::vector<std::size_t>& actions) const {
  // Segment actions are stored as size_t; widening them to int64 lets both overloads share the
  // signed path above.
  std::vector<std::int64_t> signed_actions;
  signed_actions.reserve(actions.size());
  for (std::size_t action : actions) {
    signed_actions.push_back(static_cast<std::int64_t>(action));
  }
  return touched_bbox_params(signed_actions);
}

}  // namespace kubox_quarn
