// Ranking and picking of actions from a tree search's own numbers:
// weighted proposal scores, top k, one best action with a caller-chosen
// tie-break, diverse "escape" actions and the PUCT prior bonus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kubox_quarn {

// Positions 0..n-1 in ranking order: higher score first, equal scores by
// the smaller action id, NaN scores last (by action id among themselves).
std::vector<std::size_t> ranked_positions_quarn(const std::vector<std::uint64_t>& actions,
                                                const std::vector<double>& scores);

// Box and coord of an action for the escape rule: coord 6 for the recenter
// action, otherwise the bound 0..5.
struct ActionTraceFields {
    std::uint64_t box;
    std::uint64_t coord;
};
ActionTraceFields action_trace_fields_quarn(std::uint64_t action, std::size_t num_action_scale);

std::vector<double> native_weighted_action_scores_py(const std::vector<double>& base_rewards,
                                                     const std::vector<double>& prior_logits,
                                                     const std::vector<double>& value_logits,
                                                     double base_scale, double prior_weight,
                                                     double value_weight);

std::vector<std::uint64_t> native_top_k_actions_py(const std::vector<std::uint64_t>& actions,
                                                   const std::vector<double>& scores,
                                                   std::size_t top_k);

std::uint64_t native_best_score_action_py(const std::vector<std::uint64_t>& actions,
                                          const std::vector<double>& scores,
                                          std::size_t tie_pick);

std::vector<std::uint64_t> native_diverse_escape_actions_py(
    const std::vector<std::uint64_t>& actions, const std::vector<double>& scores,
    const std::vector<std::uint64_t>& primary_keep, std::size_t num_action_scale,
    std::size_t escape_top_k);

std::vector<double> native_add_puct_prior_py(const std::vector<double>& uct_scores,
                                             const std::vector<double>& prior_logits,
                                             const std::vector<std::size_t>& child_visits,
                                             std::size_t parent_visits, double prior_weight);

}  // namespace kubox_quarn
