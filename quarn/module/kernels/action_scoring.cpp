/*
 * Turns per-action numbers from a tree search into rankings and picks. ranked_positions_quarn
 * supplies the shared order used by top k and by escape selection. action_trace_fields_quarn reads
 * ids with the same per-box block of 6 * S + 1 ids as the action network's decoder. Scores travel
 * as vectors parallel to the action ids, and each native_ function rejects mismatched lengths with
 * std::runtime_error before reading them.
 */
#include "quarn/module/kernels/action_scoring.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <unordered_set>

namespace kubox_quarn {

namespace {

void require_same_length(std::size_t a, std::size_t b, const char* message) {
    if (a != b) throw std::runtime_error(message);
}

}  // namespace

std::vector<std::size_t> ranked_positions_quarn(const std::vector<std::uint64_t>& actions,
                                                const std::vector<double>& scores) {
    std::vector<std::size_t> order(actions.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // A total order: NaN scores are ranked after every number, so the sort
    // is well defined whatever the scores hold.
    std::sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        const double a = scores[i];
        const double b = scores[j];
        const bool a_nan = std::isnan(a);
        const bool b_nan = std::isnan(b);
        // When exactly one score is NaN, the number ranks first, so the answer is whether b is the
        // NaN.
        if (a_nan != b_nan) return b_nan;
        if (!a_nan && a != b) return a > b;
        return actions[i] < actions[j];
    });
    return order;
}

ActionTraceFields action_trace_fields_quarn(std::uint64_t action, std::size_t num_action_scale) {
    // With S = 0 the block is one id whose local index 0 equals 6 * S, so every id reads as coord
    // 6 and the division by S is never reached.
    const std::uint64_t s = num_action_scale;
    const std::uint64_t per_box = 6 * s + 1;
    const std::uint64_t local = action % per_box;
    return {action / per_box, local == 6 * s ? std::uint64_t{6} : local / s};
}

std::vector<double> native_weighted_action_scores_py(const std::vector<double>& base_rewards,
                                                     const std::vector<double>& prior_logits,
                                                     const std::vector<double>& value_logits,
                                                     double base_scale, double prior_weight,
                                                     double value_weight) {
    if (base_rewards.size() != prior_logits.size() || base_rewards.size() != value_logits.size()) {
        throw std::runtime_error(
            "base_rewards, prior_logits, and value_logits must have same length");
    }
    std::vector<double> out;
    out.reserve(base_rewards.size());
    for (std::size_t i = 0; i < base_rewards.size(); ++i) {
        const double first = base_scale * base_rewards[i];
        const double second = prior_weight * prior_logits[i];
        const double third = value_weight * value_logits[i];
        // NaN, from NaN inputs or inf plus -inf, becomes -inf so it ranks below every number
        // instead of disturbing comparisons.
        const double score = (first + second) + third;
        out.push_back(std::isnan(score) ? -std::numeric_limits<double>::infinity() : score);
    }
    return out;
}

std::vector<std::uint64_t> native_top_k_actions_py(const std::vector<std::uint64_t>& actions,
                                                   const std::vector<double>& scores,
                                                   std::size_t top_k) {
    require_same_length(actions.size(), scores.size(), "actions and scores must have same length");
    const std::vector<std::size_t> order = ranked_positions_quarn(actions, scores);
    // A top_k larger than the action count returns every action in ranked order.
    const std::size_t count = std::min(top_k, order.size());
    std::vector<std::uint64_t> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(actions[order[i]]);
    return out;
}

std::uint64_t native_best_score_action_py(const std::vector<std::uint64_t>& actions,
                                          const std::vector<double>& scores,
                                          std::size_t tie_pick) {
    if (actions.empty()) throw std::runtime_error("actions must not be empty");
    require_same_length(actions.size(), scores.size(), "actions and scores must have same length");
    double best = -std::numeric_limits<double>::infinity();
    // NaN never compares greater, so it cannot become best. If every score is NaN, nothing equals
    // best and the first action is returned.
    for (double s : scores) {
        if (s > best) best = s;
    }
    std::vector<std::uint64_t> ties;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        if (scores[i] == best) ties.push_back(actions[i]);
    }
    if (ties.empty()) return actions.front();
    // Picks among tied actions in input order, wrapping around. For example, ties 7, 3, 9 with
    // tie_pick 4 give 4 % 3 = 1, which is action 3.
    return ties[tie_pick % ties.size()];
}

std::vector<std::uint64_t> native_diverse_escape_actions_py(
    const std::vector<std::uint64_t>& actions, const std::vector<double>& scores,
    const std::vector<std::uint64_t>& primary_keep, std::size_t num_action_scale,
    std::size_t escape_top_k) {
    require_same_length(actions.size(), scores.size(), "actions and scores must have same length");
    std::vector<std::uint64_t> result;
    if (num_action_scale == 0 || escape_top_k == 0) return result;
    const std::vector<std::size_t> order = ranked_positions_quarn(actions, scores);

    std::unordered_set<std::uint64_t> kept(primary_keep.begin(), primary_keep.end());
    std::unordered_set<std::uint64_t> used_boxes;
    std::unordered_set<std::uint64_t> used_coords;
    // Boxes and coords of the kept actions count as already covered, so escapes favour spots the
    // primary choices did not touch.
    for (std::uint64_t a : primary_keep) {
        const ActionTraceFields f = action_trace_fields_quarn(a, num_action_scale);
        used_boxes.insert(f.box);
        used_coords.insert(f.coord);
    }
    std::unordered_set<std::uint64_t> taken;

    // Takes a ranked, unkept action only if its box or coord is new. The last free slot accepts
    // the next unkept action regardless.
    for (std::size_t pos : order) {
        if (result.size() >= escape_top_k) break;
        const std::uint64_t a = actions[pos];
        if (kept.count(a)) continue;
        const ActionTraceFields f = action_trace_fields_quarn(a, num_action_scale);
        const bool new_box = used_boxes.count(f.box) == 0;
        const bool new_coord = used_coords.count(f.coord) == 0;
        if (!(new_box || new_coord || result.size() + 1 == escape_top_k)) continue;
        result.push_back(a);
        taken.insert(a);
        used_boxes.insert(f.box);
        used_coords.insert(f.coord);
    }
    // Fills the remaining slots with the best-ranked actions not kept or taken. The result is
    // short only when candidates run out.
    for (std::size_t pos : order) {
        if (result.size() >= escape_top_k) break;
        const std::uint64_t a = actions[pos];
        if (kept.count(a) || taken.count(a)) continue;
        result.push_back(a);
        taken.insert(a);
    }
    return result;
}

std::vector<double> native_add_puct_prior_py(const std::vector<double>& uct_scores,
                                             const std::vector<double>& prior_logits,
                                             const std::vector<std::size_t>& child_visits,
                                             std::size_t parent_visits, double prior_weight) {
    if (uct_scores.size() != prior_logits.size() || uct_scores.size() != child_visits.size()) {
        throw std::runtime_error("uct_scores, prior_logits, and child_visits must have same length");
    }
    std::vector<double> out = uct_scores;
    if (parent_visits == 0 || prior_weight == 0.0 || out.empty()) return out;
    // The prior is a softmax of the logits, shifted by their largest non-NaN value so exp stays
    // bounded.
    double m = -std::numeric_limits<double>::infinity();
    for (double logit : prior_logits) {
        if (!std::isnan(logit) && logit > m) m = logit;
    }
    std::vector<double> p(prior_logits.size());
    double total = 0.0;
    for (std::size_t i = 0; i < prior_logits.size(); ++i) {
        p[i] = std::exp(prior_logits[i] - m);
        total += p[i];
    }
    // With a zero sum there is no distribution, so the scores are returned unchanged.
    if (total <= 0.0) return out;
    // The bonus is probability * prior_weight * sqrt(parent_visits) / (child_visits + 1). For
    // example, probability 0.5, weight 2, 16 parent visits and 3 child visits add 1.0.
    const double root = std::sqrt(static_cast<double>(parent_visits));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = uct_scores[i] +
                 (p[i] / total) * prior_weight * root / (static_cast<double>(child_visits[i]) + 1.0);
    }
    return out;
}

}  // namespace kubox_quarn
