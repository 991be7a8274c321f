// Action ids and tree-search statistics for Python: wrappers of the core
// kernels over vectors, and the few small rules computed in the module
// itself (single opposites, single-entry masks, untried actions, UCB1
// scores and the positions of the best ones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarn/module/kernels/conversions.h"

namespace kubox_quarn {

// ---- Wrappers of the core kernels -----------------------------------------

std::vector<double> native_action_scales_py(std::size_t num_action_scale);
SizeRows native_action_indices_py(std::size_t num_bbox, std::size_t num_action_scale);
std::vector<std::size_t> native_opposite_actions_py(std::size_t num_bbox,
                                                    std::size_t num_action_scale);
// parent_mask null means no parent (all false).
std::vector<bool> native_child_action_mask_py(std::size_t num_actions, std::size_t action,
                                              std::size_t num_action_scale,
                                              const std::vector<bool>* parent_mask);
double native_discounted_reward_py(const std::vector<double>& rewards, double gamma);
std::size_t native_ucb_best_count_py(std::size_t parent_visits, const std::vector<double>& child_qs,
                                     const std::vector<std::size_t>& child_visits,
                                     double exp_weight);
std::size_t native_best_ucb_child_py(std::size_t parent_visits, const std::vector<double>& child_qs,
                                     const std::vector<std::size_t>& child_visits,
                                     double exp_weight, std::size_t tie_pick);
double native_prob_skip_exploration_py(double parent_reward,
                                       const std::vector<double>& child_rewards,
                                       const std::vector<double>& child_qs, double best_reward,
                                       double skip_rate);
std::vector<double> native_softmax_scaled_py(const std::vector<double>& values, double scale);

// ---- Computed in the module -----------------------------------------------

std::size_t opposite_action_py(std::size_t action, std::size_t num_action_scale);
std::vector<bool> opposite_action_mask_py(std::size_t action, std::size_t num_bbox,
                                          std::size_t num_action_scale);
std::vector<bool> single_untried_action_mask_py(std::size_t total_actions, std::size_t action);
std::vector<std::size_t> untried_actions_py(const std::vector<bool>& action_mask);
std::vector<double> ucb_scores_py(std::size_t parent_visits, const std::vector<double>& child_qs,
                                  const std::vector<std::size_t>& child_visits,
                                  double exp_weight);
// Positions tied at the best score, ascending; NaN scores never count.
std::vector<std::size_t> ucb_best_indices_py(std::size_t parent_visits,
                                             const std::vector<double>& child_qs,
                                             const std::vector<std::size_t>& child_visits,
                                             double exp_weight);

}  // namespace kubox_quarn
