/*
 * Wraps the native core's action kernels for callers that work with std::vector, and adds a few
 * kernels written directly in C++. Each wrapper sizes an output vector, passes raw pointers and
 * lengths through data_or_null, and hands the returned status with a message to require_status.
 * Boolean masks cross the boundary as byte vectors, through bool_mask_to_u8 and u8_mask_to_bool.
 * The C++ helpers lay each box out as 6 * num_action_scale axis actions followed by one recenter
 * slot. In a mask, true marks a closed action and false marks an untried one.
 */
#include "quarn/module/kernels/action_functions.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "quarn/kubox_native_core.h"

namespace kubox_quarn {

namespace {

// Called before two arrays are passed to a kernel under a single shared count.
void require_same_length(std::size_t a, std::size_t b, const char* message) {
  if (a != b) {
    throw std::runtime_error(message);
  }
}

}  // namespace

std::vector<double> native_action_scales_py(std::size_t num_action_scale) {
  std::vector<double> scales(num_action_scale);
  require_status(kubox_native_action_scales(num_action_scale, data_or_null(scales)),
                 "native action-scale generation failed");
  return scales;
}

SizeRows native_action_indices_py(std::size_t num_bbox, std::size_t num_action_scale) {
  // The buffer holds three entries per action in a flat layout, and it is then split into rows of
  // three.
  std::vector<std::size_t> triplets(action_array_size(num_bbox, num_action_scale, 3));
  require_status(kubox_native_action_indices(num_bbox, num_action_scale, data_or_null(triplets)),
                 "native action-index generation failed");
  return unflatten_size_t_rows(triplets, 3);
}

std::vector<std::size_t> native_opposite_actions_py(std::size_t num_bbox,
                                                    std::size_t num_action_scale) {
  std::vector<std::size_t> opposites(action_array_size(num_bbox, num_action_scale));
  require_status(
      kubox_native_opposite_actions(num_bbox, num_action_scale, data_or_null(opposites)),
      "native opposite-action generation failed");
  return opposites;
}

std::vector<bool> native_child_action_mask_py(std::size_t num_actions, std::size_t action,
                                              std::size_t num_action_scale,
                                              const std::vector<bool>* parent_mask) {
  std::vector<std::uint8_t> parent;
  // When there is no parent mask, parent stays empty and is passed as such.
  if (parent_mask != nullptr) {
    require_same_length(parent_mask->size(), num_actions,
                        "parent_mask length must match num_actions");
    parent = bool_mask_to_u8(*parent_mask);
  }
  // The output starts all zero, which means every action is open until the kernel writes to it.
  std::vector<std::uint8_t> out(num_actions, 0);
  require_status(kubox_native_child_action_mask(num_actions, action, num_action_scale,
                                                data_or_null(parent), data_or_null(out)),
                 "native child-action mask failed");
  return u8_mask_to_bool(out);
}

double native_discounted_reward_py(const std::vector<double>& rewards, double gamma) {
  // This kernel returns its value directly, with no status to check.
  return kubox_native_discounted_reward(data_or_null(rewards), rewards.size(), gamma);
}

std::size_t native_ucb_best_count_py(std::size_t parent_visits, const std::vector<double>& child_qs,
                                     const std::vector<std::size_t>& child_visits,
                                     double exp_weight) {
  require_same_length(child_qs.size(), child_visits.size(),
                      "child_qs and child_visits must have same length");
  std::size_t count = 0;
  require_status(kubox_native_ucb_best_count(parent_visits, data_or_null(child_qs),
                                             data_or_null(child_visits), child_qs.size(),
                                             exp_weight, &count),
                 "native UCB best-count failed");
  return count;
}

std::size_t native_best_ucb_child_py(std::size_t parent_visits, const std::vector<double>& child_qs,
                                     const std::vector<std::size_t>& child_visits,
                                     double exp_weight, std::size_t tie_pick) {
  require_same_length(child_qs.size(), child_visits.size(),
                      "child_qs and child_visits must have same length");
  std::size_t position = 0;
  require_status(kubox_native_best_ucb_child(parent_visits, data_or_null(child_qs),
                                             data_or_null(child_visits), child_qs.size(),
                                             exp_weight, tie_pick, &position),
                 "native UCB selection failed");
  return position;
}

double native_prob_skip_exploration_py(double parent_reward,
                                       const std::vector<double>& child_rewards,
                                       const std::vector<double>& child_qs, double best_reward,
                                       double skip_rate) {
  require_same_length(child_rewards.size(), child_qs.size(),
                      "child_rewards and child_qs must have same length");
  double probability = 0.0;
  require_status(kubox_native_prob_skip_exploration(parent_reward, data_or_null(child_rewards),
                                                    data_or_null(child_qs), child_rewards.size(),
                                                    best_reward, skip_rate, &probability),
                 "native PNS skip probability failed");
  return probability;
}

std::vector<double> native_softmax_scaled_py(const std::vector<double>& values, double scale) {
  std::vector<double> probs(values.size());
  require_status(kubox_native_softmax_scaled(data_or_null(values), values.size(), scale,
                                             data_or_null(probs)),
                 "native softmax failed");
  return probs;
}

std::size_t opposite_action_py(std::size_t action, std::size_t num_action_scale) {
  if (num_action_scale == 0) {
    throw std::runtime_error("num_action_scale must be positive");
  }
  // The per-box layout has six groups of num_action_scale axis actions followed by the recenter
  // slot, which maps to itself. Within a group the index is mirrored. For example, with a scale of
  // 2, action 16 has base 13, local 3, group 1 and position 1, giving 13 + 2 + 0 = 15, and
  // applying the mapping to 15 gives back 16.
  const std::size_t per_bbox = 6 * num_action_scale + 1;
  const std::size_t base = (action / per_bbox) * per_bbox;
  const std::size_t local = action % per_bbox;
  if (local == 6 * num_action_scale) {
    return action;
  }
  return base + num_action_scale * (local / num_action_scale) +
         (num_action_scale - 1 - local % num_action_scale);
}

std::vector<bool> opposite_action_mask_py(std::size_t action, std::size_t num_bbox,
                                          std::size_t num_action_scale) {
  // The action is checked against the full action count before its opposite, the only true entry,
  // is set.
  const std::size_t total = action_array_size(num_bbox, num_action_scale);
  if (action >= total) {
    throw std::runtime_error("action is out of range");
  }
  const std::size_t opposite = opposite_action_py(action, num_action_scale);
  std::vector<bool> mask(total, false);
  mask[opposite] = true;
  return mask;
}

std::vector<bool> single_untried_action_mask_py(std::size_t total_actions, std::size_t action) {
  if (action >= total_actions) {
    throw std::runtime_error("action is out of range");
  }
  // This uses the reverse polarity: every action is closed except the given one.
  std::vector<bool> mask(total_actions, true);
  mask[action] = false;
  return mask;
}

// Returns the positions that the mask leaves open, that is, the false entries, in increasing
// order.
std::vector<std::size_t> untried_actions_py(const std::vector<bool>& action_mask) {
  std::vector<std::size_t> actions;
  for (std::size_t i = 0; i < action_mask.size(); ++i) {
    if (!action_mask[i]) {
      actions.push_back(i);
    }
  }
  return actions;
}

std::vector<double> ucb_scores_py(std::size_t parent_visits, const std::vector<double>& child_qs,
                                  const std::vector<std::size_t>& child_visits,
                                  double exp_weight) {
  require_same_length(child_qs.size(), child_visits.size(),
                      "child_qs and child_visits must have same length");
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> scores(child_qs.size(), inf);
  // With no parent visits every score is +infinity, and the same holds for any child with zero
  // visits.
  if (parent_visits == 0) {
    return scores;
  }
  // The same grouping as the core's UCB kernels, so that equal inputs give
  // bit-identical scores.
  const double log_parent = std::log(static_cast<double>(parent_visits));
  for (std::size_t i = 0; i < child_qs.size(); ++i) {
    if (child_visits[i] != 0) {
      scores[i] = std::sqrt((log_parent + log_parent) / static_cast<double>(child_visits[i])) *
                      exp_weight +
                  child_qs[i];
    }
  }
  return scores;
}

// Returns every position equal to the largest non-NaN score, and an empty vector when all scores
// are NaN. For example, scores {inf, 2.1, inf} give {0, 2}.
std::vector<std::size_t> ucb_best_indices_py(std::size_t parent_visits,
                                             const std::vector<double>& child_qs,
                                             const std::vector<std::size_t>& child_visits,
                                             double exp_weight) {
  const std::vector<double> scores =
      ucb_scores_py(parent_visits, child_qs, child_visits, exp_weight);
  // A NaN score can neither be the best nor tie with it.
  bool have_best = false;
  double best = 0.0;
  for (double score : scores) {
    if (std::isnan(score)) {
      continue;
    }
    if (!have_best || score > best) {
      best = score;
      have_best = true;
    }
  }
  std::vector<std::size_t> positions;
  if (!have_best) {
    return positions;
  }
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] == best) {
      positions.push_back(i);
    }
  }
  return positions;
}

}  // namespace kubox_quarn
