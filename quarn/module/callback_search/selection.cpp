// Choices of the callback tree search: the child a descent follows, the
// untried action an expansion tries, the untried actions a new node keeps,
// and the random draws behind them.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "quarn/module/callback_search/runner.h"

namespace py = pybind11;

namespace kubox_quarn {

namespace cs = callback_search;

namespace {

// A weight counts as set when it is exactly nonzero, so negative weights and tiny values also
// switch their terms on.
bool weight_set(double weight) { return weight != 0.0; }

}  // namespace

// Actions past the end of the logit list, including every action when the list is empty, read as a
// neutral 0.0 instead of failing.
double MctsQuarnCallbackRunner::prior(std::size_t action) const {
  return action < action_prior_logits_.size() ? action_prior_logits_[action] : 0.0;
}

double MctsQuarnCallbackRunner::value(std::size_t action) const {
  return action < action_value_logits_.size() ? action_value_logits_[action] : 0.0;
}

// True when any of the three weights is set; it gates the scored choice of untried actions, the
// pruning of untried lists, and escapes.
bool MctsQuarnCallbackRunner::action_prior_select_active() const {
  return weight_set(action_prior_weight_) || weight_set(puct_prior_weight_) ||
         weight_set(action_value_weight_);
}

// Escapes need five things at once: the escape policy on, a positive escape count, not_updated_ at
// or past escape_after_no_update_, a positive top-k, and at least one set weight.
bool MctsQuarnCallbackRunner::escape_active() const {
  return escape_policy_ && escape_action_top_k_ > 0 && not_updated_ >= escape_after_no_update_ &&
         action_prior_top_k_ > 0 && action_prior_select_active();
}

// Uses quarn_rng_ when use_quarn_rng_ is set, and otherwise calls the stored numpy rand callable,
// so one flag picks the source of every draw below.
double MctsQuarnCallbackRunner::rand_f64() {
  if (use_quarn_rng_) return cs::unit_draw(quarn_rng_);
  return np_random_rand_().cast<double>();
}

// Returns a position in [0, upper). An upper bound of zero has no valid position, so both sources
// refuse it.
std::size_t MctsQuarnCallbackRunner::random_randint(std::size_t upper) {
  if (upper == 0) throw std::runtime_error("randint upper bound must be positive");
  if (use_quarn_rng_) return cs::bounded_draw(quarn_rng_, upper);
  // The numpy path asks for a one-element array and reads element 0.
  const py::object drawn = np_random_randint_(upper, py::arg("size") = 1);
  const auto index = drawn[py::int_(0)].cast<std::size_t>();
  // The draw indexes the caller's lists; a replaced numpy.random.randint
  // can hand back anything.
  if (index >= upper) throw std::runtime_error("randint result is out of range");
  return index;
}

// Returns a position in node.child_ids, not a node id, scored by UCB1: q + exp_weight_ * sqrt(2 ln
// N / n). For example, with N = 10, n = 5, q = 0.4 and weight 1, the score is 0.4 + sqrt(0.921) ≈
// 1.36.
std::size_t MctsQuarnCallbackRunner::ucb_select_position(std::size_t node_id) {
  const MctsQuarnNode& node = nodes_[node_id];
  if (node.child_ids.empty()) throw std::runtime_error("children must not be empty");
  const double inf = std::numeric_limits<double>::infinity();
  const std::size_t parent_visits = node.num_vis;
  const double log_n = parent_visits > 0 ? std::log(static_cast<double>(parent_visits)) : 0.0;
  const std::size_t count = node.child_ids.size();
  std::vector<double> scores(count);
  for (std::size_t j = 0; j < count; ++j) {
    const MctsQuarnNode& child = nodes_[node.child_ids[j]];
    // Unvisited children, or every child of an unvisited parent, score infinity, so they are tried
    // before any visited child.
    if (parent_visits == 0 || child.num_vis == 0) {
      scores[j] = inf;
    } else {
      scores[j] =
          child.q + exp_weight_ * std::sqrt((log_n * 2.0) / static_cast<double>(child.num_vis));
    }
  }

  // Pure UCB: a draw breaks ties at the maximum. NaN scores are never greater than or equal to
  // best, so a node whose scores are all NaN throws below.
  if (!weight_set(puct_prior_weight_) && !weight_set(action_value_weight_)) {
    double best = -inf;
    std::vector<std::size_t> positions;
    for (std::size_t j = 0; j < count; ++j) {
      if (scores[j] > best) {
        best = scores[j];
        positions.assign(1, j);
      } else if (scores[j] == best) {
        positions.push_back(j);
      }
    }
    if (positions.empty()) throw std::runtime_error("no UCB best position found");
    return positions[random_randint(positions.size())];
  }

  // Adds a PUCT term: a softmax over the children's prior logits, shifted by the largest so exp
  // cannot overflow, times weight * sqrt(N) / (n + 1). child_actions[j] is read as the action of
  // child_ids[j].
  if (weight_set(puct_prior_weight_) && !action_prior_logits_.empty() && parent_visits > 0 &&
      !node.child_actions.empty()) {
    double top = -inf;
    for (std::size_t action : node.child_actions) top = std::max(top, prior(action));
    std::vector<double> shares(count);
    double total = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
      shares[j] = std::exp(prior(node.child_actions[j]) - top);
      total += shares[j];
    }
    if (total > 0.0) {
      const double root_n = std::sqrt(static_cast<double>(parent_visits));
      for (std::size_t j = 0; j < count; ++j) {
        const double visits = static_cast<double>(nodes_[node.child_ids[j]].num_vis);
        // For example, priors 1.0 and 0.0 give shares 0.731 and 0.269. With N = 9, weight 1 and a
        // child with 2 visits, the first child gains 0.731 * 3 / 3 = 0.731. Infinite scores stay
        // infinite, so priors never order unvisited children.
        scores[j] += shares[j] / total * puct_prior_weight_ * root_n / (visits + 1.0);
      }
    }
  }
  // The value term applies even when the parent is unvisited, and it also leaves infinite scores
  // tied.
  if (weight_set(action_value_weight_) && !action_value_logits_.empty()) {
    for (std::size_t j = 0; j < count; ++j) {
      scores[j] += action_value_weight_ * value(node.child_actions[j]);
    }
  }
  // Here best starts from scores[0]. A NaN there leaves positions empty, and random_randint(0)
  // throws.
  double best = scores[0];
  for (std::size_t j = 1; j < count; ++j) {
    if (scores[j] > best) best = scores[j];
  }
  std::vector<std::size_t> positions;
  for (std::size_t j = 0; j < count; ++j) {
    if (scores[j] == best) positions.push_back(j);
  }
  // Counts every selection made while the PUCT weight is set, even when the term above was skipped
  // because the parent was unvisited or there were no logits.
  if (weight_set(puct_prior_weight_)) ++puct_prior_selections_;
  return positions[random_randint(positions.size())];
}

// Score = value * value weight + prior * scale. The scale is action_prior_weight_ when set, else
// puct_prior_weight_. For example, value 0.5, value weight 2, prior 1.0 and PUCT weight 0.3 give
// 1.0 + 0.3 = 1.3.
std::vector<double> MctsQuarnCallbackRunner::action_proposal_scores(
    const std::vector<std::size_t>& actions) const {
  const double prior_scale =
      weight_set(action_prior_weight_) ? action_prior_weight_ : puct_prior_weight_;
  std::vector<double> scores(actions.size());
  for (std::size_t i = 0; i < actions.size(); ++i) {
    scores[i] = value(actions[i]) * action_value_weight_ + prior(actions[i]) * prior_scale;
  }
  return scores;
}

// Returns the action, not its position. A draw picks uniformly among the actions tied at the top
// score.
std::size_t MctsQuarnCallbackRunner::best_score_action(const std::vector<std::size_t>& actions,
                                                       const std::vector<double>& scores) {
  if (actions.empty() || actions.size() != scores.size()) {
    throw std::runtime_error("best-score action inputs are invalid");
  }
  double best = scores[0];
  for (std::size_t i = 1; i < scores.size(); ++i) {
    if (scores[i] > best) best = scores[i];
  }
  std::vector<std::size_t> tied;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] == best) tied.push_back(actions[i]);
  }
  return tied[random_randint(tied.size())];
}

// Each action's weight is prior * action_prior_weight_ plus 100 times its exp_action_reward_
// entry, taken as 0 past that list's end. The weights then go through cs::softmax_scaled.
std::vector<double> MctsQuarnCallbackRunner::exp_prob(
    const std::vector<std::size_t>& actions) const {
  std::vector<double> values(actions.size());
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const std::size_t a = actions[i];
    const double running = a < exp_action_reward_.size() ? exp_action_reward_[a] : 0.0;
    values[i] = prior(a) * action_prior_weight_ + 100.0 * running;
  }
  return cs::softmax_scaled(values);
}

std::size_t MctsQuarnCallbackRunner::random_choice(const std::vector<std::size_t>& actions,
                                                   const std::vector<double>& probs) {
  if (actions.empty()) throw std::runtime_error("choice actions must not be empty");
  if (probs.size() != actions.size()) {
    throw std::runtime_error("choice probability length must match actions");
  }
  const double total = cs::usable_probability_total(probs);
  // With no usable probability mass, falls back to a uniform pick.
  if (total <= 0.0) return actions[random_randint(actions.size())];
  const double target = rand_f64() * total;
  return actions[cs::weighted_position(probs, target)];
}

// Tries, in order: an escape draw, then a scored mode ("best" or "softmax"), then a uniform pick
// or, with pns_, an exp_prob-weighted pick.
std::size_t MctsQuarnCallbackRunner::choose_untried_action(
    const std::vector<std::size_t>& actions) {
  if (actions.empty()) throw std::runtime_error("untried action list must not be empty");
  const std::size_t k = action_prior_top_k_;
  // Escapes take only positions k onward, which prune_node_untried_actions fills with escape
  // actions after the top k. For example, 7 actions with k = 3 give a uniform pick among positions
  // 3 to 6.
  if (escape_active() && k < actions.size()) {
    const double u = rand_f64();
    if (u < escape_probability_) {
      const std::size_t first_escape = std::min(actions.size(), k);
      const std::size_t offset = random_randint(actions.size() - first_escape);
      ++escape_choices_;
      return actions[first_escape + offset];
    }
  }
  // Any other mode string falls through to the uniform or pns_ path.
  const bool scored_mode = action_prior_select_ == "best" || action_prior_select_ == "softmax";
  if (scored_mode && action_prior_select_active()) {
    const std::vector<double> scores = action_proposal_scores(actions);
    if (action_prior_select_ == "best") return best_score_action(actions, scores);
    std::vector<double> scaled(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i) {
      // Dividing by the temperature sharpens the softmax below 1 and flattens it above 1.
      scaled[i] = scores[i] / action_prior_select_temperature_;
    }
    return random_choice(actions, cs::softmax_scaled(scaled));
  }
  if (!pns_) return actions[random_randint(actions.size())];
  return random_choice(actions, exp_prob(actions));
}

// Keeps the k best-scored untried actions, plus escape actions when escapes are active. It marks
// every other action in action_mask (true means pruned) and updates the pruning counters.
void MctsQuarnCallbackRunner::prune_node_untried_actions(std::size_t node_id) {
  const std::size_t k = action_prior_top_k_;
  if (k == 0 || (action_prior_logits_.empty() && action_value_logits_.empty()) ||
      !action_prior_select_active() || nodes_[node_id].untried_actions.size() <= k) {
    return;
  }
  // This copy holds the full list for scoring and counting, because node.untried_actions is
  // overwritten with keep below.
  const std::vector<std::size_t> actions = nodes_[node_id].untried_actions;
  const std::vector<double> scores = action_proposal_scores(actions);
  const std::vector<std::size_t> order = cs::score_order(actions, scores);
  std::vector<std::size_t> keep;
  keep.reserve(k);
  // The top k come first in keep; the escape draw in choose_untried_action depends on this order.
  for (std::size_t i = 0; i < k; ++i) keep.push_back(actions[order[i]]);
  if (escape_active()) {
    const std::vector<std::size_t> escape = cs::diverse_escape_actions(
        actions, scores, keep, escape_action_top_k_, num_action_scale_);
    // The snapshot means escape actions are checked only against the top k.
    const std::vector<std::size_t> primary = keep;
    for (std::size_t action : escape) {
      if (std::find(primary.begin(), primary.end(), action) == primary.end()) {
        keep.push_back(action);
      }
    }
    if (!escape.empty()) {
      ++escape_pruned_nodes_;
      // This counts every returned escape action, including any that were already among the top k.
      escape_kept_actions_ += escape.size();
    }
  }
  // Measured before keep is moved into the node.
  const std::size_t pruned = actions.size() - keep.size();
  MctsQuarnNode& node = nodes_[node_id];
  node.action_mask.assign(num_actions_, true);
  for (std::size_t action : keep) {
    // Actions at or past num_actions_ stay kept but get no mask entry.
    if (action < num_actions_) node.action_mask[action] = false;
  }
  node.untried_actions = std::move(keep);
  ++prior_pruned_nodes_;
  prior_pruned_actions_ += pruned;
  prior_kept_actions_ += node.untried_actions.size();
}

}  // namespace kubox_quarn
