/*
 * Wraps each core box kernel for Python-facing callers. Each function checks row widths and, where
 * needed, lengths or emptiness, then flattens the rows into one contiguous array. It sizes an
 * output buffer, calls one kubox_native_* kernel, and turns a zero status into a runtime error
 * with a fixed message. Results go back as plain vectors, bool masks, rows or (action, reward)
 * pairs. No state is kept between calls, and every function runs the same order: check, flatten,
 * allocate, call, convert.
 */
#include "quarn/module/kernels/box_functions.h"

#include <algorithm>
#include <stdexcept>

#include "quarn/kubox_native_core.h"

namespace kubox_quarn {

namespace {

// Used only by the two union functions, which pass flat.data() directly rather than data_or_null,
// so an empty box set is reported with its own message before any kernel is called.
void require_not_empty(const DoubleRows& bounds) {
  if (bounds.empty()) {
    throw std::runtime_error("bounds must not be empty");
  }
}

}  // namespace

// The width check inside flatten_double_rows runs first, so a row of 5 values throws "bounds rows
// must have width 6" before any allocation. The output holds one volume per row, and for zero rows
// both arrays are empty and reach the kernel as null pointers.
std::vector<double> native_bbox_volumes_py(const DoubleRows& bounds) {
  const std::vector<double> flat = flatten_double_rows(bounds, 6, "bounds");
  std::vector<double> volumes(bounds.size());
  require_status(kubox_native_bbox_volumes(data_or_null(flat), bounds.size(),
                                           data_or_null(volumes)),
                 "native bbox volume calculation failed");
  return volumes;
}

// The kernel writes one byte per box into a uint8 buffer, because std::vector<bool> has no
// contiguous storage to hand over. u8_mask_to_bool then maps every nonzero byte to true.
std::vector<bool> native_bbox_valid_mask_py(const DoubleRows& bounds) {
  const std::vector<double> flat = flatten_double_rows(bounds, 6, "bounds");
  std::vector<std::uint8_t> mask(bounds.size());
  require_status(kubox_native_bbox_valid_mask(data_or_null(flat), bounds.size(),
                                              data_or_null(mask)),
                 "native bbox valid-mask calculation failed");
  return u8_mask_to_bool(mask);
}

// The result is a single scalar, so the output pointer is always valid, even when the box set is
// empty.
double native_total_bbox_volume_py(const DoubleRows& bounds) {
  const std::vector<double> flat = flatten_double_rows(bounds, 6, "bounds");
  double total = 0.0;
  // An empty box set reaches the kernel as a null array and is refused.
  require_status(kubox_native_total_bbox_volume(data_or_null(flat), bounds.size(), &total),
                 "native bbox total-volume calculation failed");
  return total;
}

// flat.data() points at 6 * bounds.size() values here: require_not_empty guarantees at least one
// row, and the width check guarantees six values per row. out always has room for exactly one
// bounds row.
std::vector<double> native_bbox_union_bounds_py(const DoubleRows& bounds) {
  require_not_empty(bounds);
  const std::vector<double> flat = flatten_double_rows(bounds, 6, "bounds");
  std::vector<double> out(6);
  require_status(kubox_native_bbox_union_bounds(flat.data(), bounds.size(), out.data()),
                 "native bbox union-bounds calculation failed");
  return out;
}

// Takes the same preconditions as the union-bounds call above, but the kernel writes one scalar
// volume instead of six bounds.
double native_bbox_union_volume_py(const DoubleRows& bounds) {
  require_not_empty(bounds);
  const std::vector<double> flat = flatten_double_rows(bounds, 6, "bounds");
  double volume = 0.0;
  require_status(kubox_native_bbox_union_volume(flat.data(), bounds.size(), &volume),
                 "native bbox union-volume calculation failed");
  return volume;
}

// Here bounds is a single flat vector rather than rows, so its length is checked directly instead
// of through flatten_double_rows.
std::vector<bool> native_coverage_mask_py(const DoubleRows& points,
                                          const std::vector<double>& bounds) {
  if (bounds.size() != 6) {
    throw std::runtime_error("bounds must have length 6");
  }
  const std::vector<double> flat = flatten_double_rows(points, 3, "points");
  // An empty point list is allowed: the kernel takes a null point array for
  // zero points, but it needs somewhere to write, so the output buffer
  // always has room for one byte.
  std::vector<std::uint8_t> mask(std::max<std::size_t>(points.size(), 1));
  require_status(kubox_native_coverage_mask(data_or_null(flat), points.size(), bounds.data(),
                                            mask.data()),
                 "native coverage-mask calculation failed");
  // Drops the padding byte for an empty point list. For example, 0 points give a 1-byte buffer
  // that is resized to 0, so the caller gets an empty mask; for n > 0 points the resize changes
  // nothing.
  mask.resize(points.size());
  return u8_mask_to_bool(mask);
}

// out matches flat in size, so the result has exactly as many rows as the input, rebuilt six
// values at a time by unflatten_double_rows. An empty box set sends null for both the input and
// the output.
DoubleRows native_apply_axis_action_py(const DoubleRows& bounds, std::size_t action,
                                       std::size_t num_action_scale, double action_unit) {
  const std::vector<double> flat = flatten_double_rows(bounds, 6, "bounds");
  std::vector<double> out(flat.size());
  require_status(kubox_native_apply_axis_action(data_or_null(flat), bounds.size(), action,
                                                num_action_scale, action_unit,
                                                data_or_null(out)),
                 "native axis-action apply failed");
  return unflatten_double_rows(out, 6);
}

std::vector<double> native_action_upper_rewards_py(const DoubleRows& bounds,
                                                   std::size_t num_action_scale,
                                                   double action_unit, double volume_sum,
                                                   double last_bbox_score) {
  const std::vector<double> flat = flatten_double_rows(bounds, 6, "bounds");
  // action_array_size(n, S) is n * (6S + 1). For example, 2 boxes with S = 3 give 2 * 19 = 38
  // rewards. It throws std::length_error on overflow before anything is allocated.
  std::vector<double> rewards(action_array_size(bounds.size(), num_action_scale));
  require_status(kubox_native_action_upper_rewards(data_or_null(flat), bounds.size(),
                                                   num_action_scale, action_unit, volume_sum,
                                                   last_bbox_score, data_or_null(rewards)),
                 "native action upper-reward calculation failed");
  return rewards;
}

std::vector<double> native_bbox_action_upper_rewards_py(const DoubleRows& bounds,
                                                        std::size_t bbox_idx,
                                                        std::size_t num_action_scale,
                                                        double action_unit, double volume_sum,
                                                        double last_bbox_score) {
  const std::vector<double> flat = flatten_double_rows(bounds, 6, "bounds");
  // Only one box's actions are returned: 6S + 1 entries, so S = 2 gives 13. bbox_idx is passed
  // through without a check here, and the kernel gets the whole box array and its count.
  std::vector<double> rewards(action_array_size(1, num_action_scale));
  require_status(kubox_native_bbox_action_upper_rewards(
                     data_or_null(flat), bounds.size(), bbox_idx, num_action_scale, action_unit,
                     volume_sum, last_bbox_score, data_or_null(rewards)),
                 "native bbox action upper-reward calculation failed");
  return rewards;
}

std::vector<double> native_bavf_scores_py(const std::vector<double>& part_volumes,
                                          const std::vector<double>& bbox_volumes, double alpha) {
  // The kernel takes one count for both arrays, so mismatched lengths are refused here, before the
  // call.
  if (part_volumes.size() != bbox_volumes.size()) {
    throw std::runtime_error("part_volumes and bbox_volumes must have same length");
  }
  std::vector<double> scores(part_volumes.size());
  require_status(kubox_native_bavf_scores(data_or_null(part_volumes), data_or_null(bbox_volumes),
                                          part_volumes.size(), alpha, data_or_null(scores)),
                 "native BAVF score calculation failed");
  return scores;
}

// Scalar inputs and output only; the single failure path is a zero status from the kernel.
double native_merge_bavf_reward_py(double prev_bvs, double left_bbox_volume,
                                   double right_bbox_volume, double merged_bbox_volume,
                                   double shape_volume) {
  double reward = 0.0;
  require_status(kubox_native_merge_bavf_reward(prev_bvs, left_bbox_volume, right_bbox_volume,
                                                merged_bbox_volume, shape_volume, &reward),
                 "native BAVF merge-reward calculation failed");
  return reward;
}

// The two point sets may have different counts. Each is checked for width 3 under its own label,
// and an empty side reaches the kernel as null.
double native_symmetric_chamfer_py(const DoubleRows& left, const DoubleRows& right) {
  const std::vector<double> flat_left = flatten_double_rows(left, 3, "left");
  const std::vector<double> flat_right = flatten_double_rows(right, 3, "right");
  double distance = 0.0;
  require_status(kubox_native_symmetric_chamfer(data_or_null(flat_left), left.size(),
                                                data_or_null(flat_right), right.size(),
                                                &distance),
                 "native symmetric Chamfer calculation failed");
  return distance;
}

std::vector<std::pair<std::size_t, double>> native_centroid_proxy_axis_rewards_py(
    const DoubleRows& centroids, const std::vector<double>& volumes, const DoubleRows& bounds,
    const DoubleRows& rotations, std::size_t num_action_scale, double action_unit,
    double volume_sum, double last_bbox_score, double cover_penalty, double pen_rate) {
  // The two length checks pair each centroid with one volume and each box with one rotation,
  // because the kernel takes a single count for each pair of arrays.
  if (centroids.size() != volumes.size()) {
    throw std::runtime_error("centroids and volumes must have same length");
  }
  if (bounds.size() != rotations.size()) {
    throw std::runtime_error("bounds and rotations must have same length");
  }
  const std::vector<double> flat_centroids = flatten_double_rows(centroids, 3, "centroids");
  const std::vector<double> flat_bounds = flatten_double_rows(bounds, 6, "bounds");
  const std::vector<double> flat_rotations = flatten_double_rows(rotations, 9, "rotations");
  // The buffers are sized for every action id of every box, n * (6S + 1). The kernel reports
  // through written how many slots it actually filled.
  const std::size_t capacity = action_array_size(bounds.size(), num_action_scale);
  std::vector<std::size_t> actions(capacity);
  std::vector<double> rewards(capacity);
  std::size_t written = 0;
  require_status(kubox_native_centroid_proxy_axis_rewards(
                     data_or_null(flat_centroids), data_or_null(volumes), centroids.size(),
                     data_or_null(flat_bounds), data_or_null(flat_rotations), bounds.size(),
                     num_action_scale, action_unit, volume_sum, last_bbox_score, cover_penalty,
                     pen_rate, data_or_null(actions), data_or_null(rewards), &written),
                 "native centroid-proxy action reward calculation failed");
  // Clamping written to capacity keeps the loop below inside actions and rewards, even if the
  // reported count is larger than the buffers.
  written = std::min(written, capacity);
  // The pairs keep the kernel's output order; only the first written slots are read, and the rest
  // of the buffers are ignored.
  std::vector<std::pair<std::size_t, double>> pairs;
  pairs.reserve(written);
  for (std::size_t i = 0; i < written; ++i) {
    pairs.emplace_back(actions[i], rewards[i]);
  }
  return pairs;
}

}  // namespace kubox_quarn
