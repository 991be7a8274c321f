// Reward bounds and proxy scores: box moves scored without solid geometry.
#include "quarn/kubox_native_core.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using kubox_native_core::action_scale_at;
using kubox_native_core::bbox_valid_at;
using kubox_native_core::bbox_volume_at;
using kubox_native_core::point_in_oriented_bounds;
using kubox_native_core::valid_action_scale_count;

// Volume of a candidate row: 0 unless max > min on every axis.
double candidate_volume(const double* row) {
  // This treats the row as a single box (index 0), so any six-double array can be tested.
  if (!bbox_valid_at(row, 0)) return 0.0;
  return ((row[3] - row[0]) * (row[4] - row[1])) * (row[5] - row[2]);
}

// Appends the 6S+1 upper bounds of one box (axis actions in slot order,
// then its recenter action) at out_rewards[write_idx].
void append_action_upper_rewards_for_box(const double* row, double old_volume,
                                         double total_volume, size_t num_action_scale,
                                         double action_unit, double volume_sum,
                                         double last_bbox_score, double* out_rewards,
                                         size_t& write_idx) {
  // The volume of all the other boxes stays fixed while this box's candidates are tried.
  const double others = total_volume - old_volume;
  for (size_t c = 0; c < 6; ++c) {
    for (size_t s = 0; s < num_action_scale; ++s) {
      double candidate[6];
      std::memcpy(candidate, row, sizeof candidate);
      candidate[c] = (action_scale_at(s, num_action_scale) * action_unit) + candidate[c];
      // The candidate's fill ratio is the sum of box volumes over volume_sum. For example, with a
      // total of 12, this box at 4 and a candidate at 3, volume_sum 10 gives (3 + 8) / 10 = 1.1
      // and a reward of -0.1 - last_bbox_score. An inverted candidate adds 0, and the reward then
      // reflects only the other boxes.
      const double bvs = (candidate_volume(candidate) + others) / volume_sum;
      out_rewards[write_idx++] = -std::fabs(bvs - 1.0) - last_bbox_score;
    }
  }
  // The recenter action does not change any volume, so its bound is the current ratio's distance
  // from 1.
  out_rewards[write_idx++] = -std::fabs(total_volume / volume_sum - 1.0) - last_bbox_score;
}

bool upper_reward_args_ok(const double* bounds, size_t num_action_scale, double volume_sum,
                          const double* out_rewards) {
  // volume_sum must be strictly positive because it is the divisor of every ratio; a NaN fails
  // this test too.
  return bounds != nullptr && out_rewards != nullptr &&
         valid_action_scale_count(num_action_scale) && volume_sum > 0.0;
}

// Clamped volume of every box and their sum, in box order.
std::vector<double> box_volumes(const double* bounds, size_t n_boxes, double& total) {
  std::vector<double> volumes(n_boxes);
  total = 0.0;
  for (size_t i = 0; i < n_boxes; ++i) {
    volumes[i] = bbox_volume_at(bounds, i);
    total += volumes[i];
  }
  return volumes;
}

// Mean over `from` of the smallest squared distance to any point of `to`.
double mean_nearest(const double* from, size_t n_from, const double* to, size_t n_to) {
  // The search is brute force, O(n_from * n_to). The distance is squared and never rooted.
  double sum = 0.0;
  for (size_t i = 0; i < n_from; ++i) {
    const double* p = from + 3 * i;
    double best = std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < n_to; ++j) {
      const double* q = to + 3 * j;
      const double dx = p[0] - q[0];
      const double dy = p[1] - q[1];
      const double dz = p[2] - q[2];
      const double d = (dx * dx + dy * dy) + dz * dz;
      if (d < best) best = d;
    }
    sum += best;
  }
  return sum / static_cast<double>(n_from);
}

}  // namespace

extern "C" {

// out_rewards must hold n_boxes * (6S + 1) values, laid out in the same order as the action ids.
int kubox_native_action_upper_rewards(const double* bounds, size_t n_boxes,
                                      size_t num_action_scale, double action_unit,
                                      double volume_sum, double last_bbox_score,
                                      double* out_rewards) {
  if (!upper_reward_args_ok(bounds, num_action_scale, volume_sum, out_rewards)) return 0;
  double total = 0.0;
  const std::vector<double> volumes = box_volumes(bounds, n_boxes, total);
  size_t write_idx = 0;
  for (size_t b = 0; b < n_boxes; ++b) {
    append_action_upper_rewards_for_box(bounds + 6 * b, volumes[b], total, num_action_scale,
                                        action_unit, volume_sum, last_bbox_score, out_rewards,
                                        write_idx);
  }
  return 1;
}

// This fills only the 6S + 1 values of box bbox_idx, but the total volume still comes from all
// boxes.
int kubox_native_bbox_action_upper_rewards(const double* bounds, size_t n_boxes, size_t bbox_idx,
                                           size_t num_action_scale, double action_unit,
                                           double volume_sum, double last_bbox_score,
                                           double* out_rewards) {
  if (!upper_reward_args_ok(bounds, num_action_scale, volume_sum, out_rewards) ||
      bbox_idx >= n_boxes) {
    return 0;
  }
  double total = 0.0;
  const std::vector<double> volumes = box_volumes(bounds, n_boxes, total);
  size_t write_idx = 0;
  append_action_upper_rewards_for_box(bounds + 6 * bbox_idx, volumes[bbox_idx], total,
                                      num_action_scale, action_unit, volume_sum,
                                      last_bbox_score, out_rewards, write_idx);
  return 1;
}

int kubox_native_centroid_proxy_axis_rewards(
    const double* centroids, const double* volumes, size_t n_points, const double* bounds,
    const double* rotations, size_t n_boxes, size_t num_action_scale, double action_unit,
    double volume_sum, double last_bbox_score, double cover_penalty, double pen_rate,
    size_t* out_actions, double* out_rewards, size_t* out_n_rewards) {
  if (((centroids == nullptr || volumes == nullptr) && n_points > 0) ||
      ((bounds == nullptr || rotations == nullptr) && n_boxes > 0) || out_actions == nullptr ||
      out_rewards == nullptr || out_n_rewards == nullptr || volume_sum <= 0.0 ||
      !valid_action_scale_count(num_action_scale)) {
    return 0;
  }
  // There is one bit per point, rounded up to whole 64-bit words; 130 points need 3 words.
  const size_t word_count = (n_points + 63) / 64;
  std::vector<std::vector<uint64_t>> base_masks(n_boxes);
  std::vector<double> bbox_volumes(n_boxes);
  double total_bbox_volume = 0.0;
  for (size_t b = 0; b < n_boxes; ++b) {
    base_masks[b].assign(word_count, 0);
    const double* row = bounds + 6 * b;
    // An invalid box keeps a zero mask and a zero volume, so it neither covers points nor adds to
    // the total.
    if (!bbox_valid_at(row, 0)) continue;
    bbox_volumes[b] = ((row[3] - row[0]) * (row[4] - row[1])) * (row[5] - row[2]);
    total_bbox_volume += bbox_volumes[b];
    for (size_t i = 0; i < n_points; ++i) {
      // Point i is bit i % 64 of word i / 64, and it is tested in the box's own rotated frame.
      if (point_in_oriented_bounds(centroids + 3 * i, row, rotations + 9 * b)) {
        base_masks[b][i / 64] |= uint64_t{1} << (i % 64);
      }
    }
  }
  // With no boxes there are no actions. This check comes after the mask loop, which did nothing in
  // that case.
  if (n_boxes == 0) {
    *out_n_rewards = 0;
    return 1;
  }

  // The per_box stride skips each box's recenter slot, so k counts only axis actions and ends at
  // n_boxes * 6S.
  const size_t per_box = 6 * num_action_scale + 1;
  size_t k = 0;
  for (size_t b = 0; b < n_boxes; ++b) {
    const double* row = bounds + 6 * b;
    const double* rotation = rotations + 9 * b;
    for (size_t c = 0; c < 6; ++c) {
      for (size_t s = 0; s < num_action_scale; ++s, ++k) {
        out_actions[k] = b * per_box + c * num_action_scale + s;
        double candidate[6];
        std::memcpy(candidate, row, sizeof candidate);
        candidate[c] = (action_scale_at(s, num_action_scale) * action_unit) + candidate[c];
        // A move that makes the box inverted or flat scores -infinity.
        if (!bbox_valid_at(candidate, 0)) {
          out_rewards[k] = -std::numeric_limits<double>::infinity();
          continue;
        }
        const double volume = ((candidate[3] - candidate[0]) * (candidate[4] - candidate[1])) *
                              (candidate[5] - candidate[2]);
        // The candidate keeps its box's rotation. Its coverage is recomputed from scratch for
        // every candidate.
        std::vector<uint64_t> mask(word_count, 0);
        for (size_t i = 0; i < n_points; ++i) {
          if (point_in_oriented_bounds(centroids + 3 * i, candidate, rotation)) {
            mask[i / 64] |= uint64_t{1} << (i % 64);
          }
        }
        // The union with the other boxes' fixed masks counts a point covered by several boxes only
        // once.
        for (size_t other = 0; other < n_boxes; ++other) {
          if (other == b) continue;
          const std::vector<uint64_t>& other_mask = base_masks[other];
          for (size_t w = 0; w < word_count; ++w) mask[w] |= other_mask[w];
        }
        double covered = 0.0;
        for (size_t w = 0; w < word_count; ++w) {
          uint64_t bits = mask[w];
          while (bits != 0) {
            // countr_zero finds the lowest set bit, and bits &= bits - 1 clears it, so the loop
            // visits only the covered points and adds their volumes.
            const size_t bit = static_cast<size_t>(std::countr_zero(bits));
            covered += volumes[w * 64 + bit];
            bits &= bits - 1;
          }
        }
        // This is the same box-volume ratio term as in the upper bounds, with the candidate in
        // place of the current box.
        const double bbox_term =
            -std::fabs(((total_bbox_volume - bbox_volumes[b]) + volume) / volume_sum - 1.0);
        // The penalty grows with the uncovered share of volume_sum; with nothing covered it is
        // pen_rate * cover_penalty.
        const double penalty = ((1.0 - covered / volume_sum) * pen_rate) * cover_penalty;
        out_rewards[k] = bbox_term - penalty - last_bbox_score;
      }
    }
  }
  *out_n_rewards = k;
  return 1;
}

int kubox_native_bavf_scores(const double* part_volumes, const double* bbox_volumes,
                             size_t n_items, double alpha, double* out_scores) {
  if (bbox_volumes == nullptr || out_scores == nullptr || part_volumes == nullptr) return 0;
  for (size_t i = 0; i < n_items; ++i) {
    // A box with no positive volume scores 0 instead of dividing by it.
    out_scores[i] = bbox_volumes[i] > 0.0 ? (part_volumes[i] * alpha) / bbox_volumes[i] : 0.0;
  }
  return 1;
}

int kubox_native_merge_bavf_reward(double prev_bvs, double left_bbox_volume,
                                   double right_bbox_volume, double merged_bbox_volume,
                                   double shape_volume, double* out_reward) {
  if (out_reward == nullptr || !(shape_volume > 0.0)) return 0;
  // Both boxes' volumes are removed from the old total and the merged volume is added. With
  // prev_bvs 1.5, shape volume 10, left 4, right 3 and merged 5: (15 - 4 - 3 + 5) / 10 = 1.3, so
  // the reward is 0.5 - 0.3 = 0.2, positive when the merge brings the ratio closer to 1.
  const double new_bvs =
      (((prev_bvs * shape_volume - left_bbox_volume) - right_bbox_volume) + merged_bbox_volume) /
      shape_volume;
  *out_reward = std::fabs(prev_bvs - 1.0) - std::fabs(new_bvs - 1.0);
  return 1;
}

int kubox_native_symmetric_chamfer(const double* left, size_t n_left, const double* right,
                                   size_t n_right, double* out_distance) {
  // Empty sets are refused because mean_nearest divides by the number of source points.
  if (left == nullptr || right == nullptr || out_distance == nullptr || n_left == 0 ||
      n_right == 0) {
    return 0;
  }
  *out_distance = mean_nearest(left, n_left, right, n_right) +
                  mean_nearest(right, n_right, left, n_left);
  return 1;
}

}  // extern "C"
