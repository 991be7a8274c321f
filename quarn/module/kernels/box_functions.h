// Stateless box functions for Python: row checks, then one core kernel.
// Box rows are 6 bounds (min x, y, z, max x, y, z) along the box's axes;
// rotation rows are 9 values, row-major, rows = box axes.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "quarn/module/kernels/conversions.h"

namespace kubox_quarn {

std::vector<double> native_bbox_volumes_py(const DoubleRows& bounds);
std::vector<bool> native_bbox_valid_mask_py(const DoubleRows& bounds);
double native_total_bbox_volume_py(const DoubleRows& bounds);
std::vector<double> native_bbox_union_bounds_py(const DoubleRows& bounds);
double native_bbox_union_volume_py(const DoubleRows& bounds);
// bounds: one axis-aligned row of 6.
std::vector<bool> native_coverage_mask_py(const DoubleRows& points,
                                          const std::vector<double>& bounds);
DoubleRows native_apply_axis_action_py(const DoubleRows& bounds, std::size_t action,
                                       std::size_t num_action_scale, double action_unit);
std::vector<double> native_action_upper_rewards_py(const DoubleRows& bounds,
                                                   std::size_t num_action_scale,
                                                   double action_unit, double volume_sum,
                                                   double last_bbox_score);
std::vector<double> native_bbox_action_upper_rewards_py(const DoubleRows& bounds,
                                                        std::size_t bbox_idx,
                                                        std::size_t num_action_scale,
                                                        double action_unit, double volume_sum,
                                                        double last_bbox_score);
std::vector<double> native_bavf_scores_py(const std::vector<double>& part_volumes,
                                          const std::vector<double>& bbox_volumes, double alpha);
double native_merge_bavf_reward_py(double prev_bvs, double left_bbox_volume,
                                   double right_bbox_volume, double merged_bbox_volume,
                                   double shape_volume);
double native_symmetric_chamfer_py(const DoubleRows& left, const DoubleRows& right);
// (action id, reward) of every axis action of every box, 6S per box.
std::vector<std::pair<std::size_t, double>> native_centroid_proxy_axis_rewards_py(
    const DoubleRows& centroids, const std::vector<double>& volumes, const DoubleRows& bounds,
    const DoubleRows& rotations, std::size_t num_action_scale, double action_unit,
    double volume_sum, double last_bbox_score, double cover_penalty, double pen_rate);

}  // namespace kubox_quarn
