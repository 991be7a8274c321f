/*
 * Holds helpers for the tree search that touch no Python object. They size and decode the flat
 * action space, rank candidates by proposal score, pick diverse escape actions, turn scores into
 * probabilities and sample a position from them, draw uniform integers and reals from a 64-bit
 * Mersenne Twister, discount rewards, keep a bounded key-to-statistics cache and build a text key
 * for a set of boxes. Each action id splits into a box index and a slot in that box, with 6 *
 * num_action_scale + 1 slots per box; checked_action_count and action_fields share that layout.
 * score_order feeds diverse_escape_actions. weighted_position counts exactly the entries that
 * usable_probability_total sums.
 */
#include "quarn/module/callback_search/rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace kubox_quarn::callback_search {

namespace {

bool contains(const std::vector<std::size_t>& values, std::size_t value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

std::size_t checked_action_count(std::size_t num_bbox, std::size_t num_action_scale) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // An environment can report any sizes; a wrapped count would size the
  // masks smaller than the ids written into them.
  if (num_action_scale > (kMax - 1) / 6) {
    throw std::runtime_error("env.num_bbox and env.num_action_scale give too many actions");
  }
  const std::size_t per_bbox = 6 * num_action_scale + 1;
  // Testing against kMax / per_bbox avoids forming the product; for example, S = 2 gives 13 slots
  // per box and 3 boxes give 39 actions.
  if (num_bbox > kMax / per_bbox) {
    throw std::runtime_error("env.num_bbox and env.num_action_scale give too many actions");
  }
  return num_bbox * per_bbox;
}

ActionFields action_fields(std::size_t action, std::size_t num_action_scale) {
  const std::size_t per_bbox = 6 * num_action_scale + 1;
  const std::size_t local = action % per_bbox;
  ActionFields fields;
  fields.box = action / per_bbox;
  // For example, with S = 2, action 17 is box 1, slot 4, bound 2, and action 25 is box 1, slot 12
  // = 6S, so it is the recenter slot 6. The recenter test comes before the division, so S = 0
  // yields coord 6 without dividing by zero.
  fields.coord = local == 6 * num_action_scale ? 6 : local / num_action_scale;
  return fields;
}

std::vector<std::size_t> score_order(const std::vector<std::size_t>& actions,
                                     const std::vector<double>& scores) {
  std::vector<std::size_t> order(actions.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Scores are read by position, so scores needs at least as many entries as actions. Two NaNs,
  // like two equal scores, fall back to the action id, which keeps the order strict. For example,
  // actions {5, 2, 9} with scores {1.0, NaN, 1.0} give positions {0, 2, 1}.
  std::sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
    const bool nan_i = std::isnan(scores[i]);
    const bool nan_j = std::isnan(scores[j]);
    if (nan_i != nan_j) return nan_j;
    if (!nan_i && scores[i] != scores[j]) return scores[i] > scores[j];
    return actions[i] < actions[j];
  });
  return order;
}

std::vector<std::size_t> diverse_escape_actions(const std::vector<std::size_t>& actions,
                                                const std::vector<double>& scores,
                                                const std::vector<std::size_t>& primary_keep,
                                                std::size_t escape_top_k,
                                                std::size_t num_action_scale) {
  std::vector<std::size_t> out;
  if (escape_top_k == 0) return out;
  const std::vector<std::size_t> order = score_order(actions, scores);
  std::vector<std::size_t> used_boxes;
  std::vector<std::size_t> used_coords;
  // Seeds the used lists with the kept actions' boxes and bounds, so the first pass steers away
  // from them.
  for (std::size_t action : primary_keep) {
    const ActionFields fields = action_fields(action, num_action_scale);
    used_boxes.push_back(fields.box);
    used_coords.push_back(fields.coord);
  }
  for (std::size_t position : order) {
    if (out.size() >= escape_top_k) break;
    const std::size_t action = actions[position];
    if (contains(primary_keep, action)) continue;
    const ActionFields fields = action_fields(action, num_action_scale);
    // The box and the bound are tested separately, not as a pair: with box 1 bound 2 and box 3
    // bound 4 used, box 1 bound 4 counts as seen.
    const bool seen = contains(used_boxes, fields.box) && contains(used_coords, fields.coord);
    // A seen candidate is skipped, except for the last open slot, which takes the next non-kept
    // candidate regardless.
    if (seen && out.size() + 1 != escape_top_k) continue;
    out.push_back(action);
    used_boxes.push_back(fields.box);
    used_coords.push_back(fields.coord);
  }
  // Tops up the remaining slots, best score first, with skipped candidates that are neither kept
  // nor already chosen.
  for (std::size_t position : order) {
    if (out.size() >= escape_top_k) break;
    const std::size_t action = actions[position];
    if (contains(primary_keep, action) || contains(out, action)) continue;
    out.push_back(action);
  }
  return out;
}

std::vector<double> softmax_scaled(const std::vector<double>& values) {
  std::vector<double> probs(values.size());
  if (values.empty()) return probs;
  // Subtracting the maximum keeps every exponent at or below 0, so exp cannot overflow. For
  // example, {2, 0} gives terms 1 and about 0.135, which become about 0.881 and 0.119.
  double top = -std::numeric_limits<double>::infinity();
  for (double v : values) top = std::max(top, v);
  double total = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    probs[i] = std::exp(values[i] - top);
    total += probs[i];
  }
  if (total != 0.0) {
    for (double& p : probs) p = p / total;
  } else {
    std::fill(probs.begin(), probs.end(), 1.0 / static_cast<double>(values.size()));
  }
  return probs;
}

double usable_probability_total(const std::vector<double>& probs) {
  double total = 0.0;
  for (double p : probs) {
    if (std::isfinite(p) && p > 0.0) total += p;
  }
  return total;
}

std::size_t weighted_position(const std::vector<double>& probs, double target) {
  double running = 0.0;
  for (std::size_t i = 0; i < probs.size(); ++i) {
    const double p = probs[i];
    running += std::isfinite(p) ? std::max(p, 0.0) : 0.0;
    // Non-finite and negative entries add nothing. Because the test is <=, a target of 0 returns
    // position 0 even when that entry is 0. For example, {0.2, NaN, 0.5} with target 0.6 runs 0.2,
    // 0.2, 0.7 and returns 2.
    if (target <= running) return i;
  }
  return probs.empty() ? 0 : probs.size() - 1;
}

std::size_t bounded_draw(std::mt19937_64& rng, std::size_t upper) {
  // upper must be nonzero. limit is upper times scaling, and rejecting outputs at or above it
  // gives each result exactly scaling outputs. For example, with upper = 3, limit is 2^64 - 1, so
  // only that single output is redrawn.
  const std::uint64_t scaling = std::numeric_limits<std::uint64_t>::max() / upper;
  const std::uint64_t limit = upper * scaling;
  std::uint64_t x = rng();
  while (x >= limit) x = rng();
  return static_cast<std::size_t>(x / scaling);
}

double unit_draw(std::mt19937_64& rng) {
  const double value = static_cast<double>(rng()) * 0x1p-64;
  // Converting an output near 2^64 to double can round to exactly 1.0; that value is clamped to
  // the largest double below 1.
  return value >= 1.0 ? 0x1.fffffffffffffp-1 : value;
}

// For example, rewards {1, 2, 3} with gamma 0.5 give 1 + 1 + 0.75 = 2.75; an empty list gives 0.
double discounted_reward(const std::vector<double>& rewards, double gamma) {
  double total = 0.0;
  double factor = 1.0;
  for (double reward : rewards) {
    total += factor * reward;
    factor *= gamma;
  }
  return total;
}

void TranspositionTable::store(const std::string& key, const MctsQuarnTranspositionEntry& entry) {
  if (capacity_ == 0) return;
  entries_[key] = entry;
  // The key is queued on every store, overwrites included, so the queue can hold one key several
  // times.
  order_.push_back(key);
  // For example, with capacity 2, storing A, B, A, then C pops the first A and keeps it, then pops
  // and erases B, leaving A and C.
  while (entries_.size() > capacity_ && !order_.empty()) {
    const std::string oldest = std::move(order_.front());
    order_.pop_front();
    if (std::find(order_.begin(), order_.end(), oldest) == order_.end()) {
      entries_.erase(oldest);
    }
  }
}

// The pointer stays valid until a later store erases that key's entry.
const MctsQuarnTranspositionEntry* TranspositionTable::find(const std::string& key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

std::string bbox_rot_state_key_py(const DoubleRows& bounds, const DoubleRows& rotations) {
  if (bounds.size() != rotations.size()) {
    throw std::runtime_error("bounds and rotations must have the same length");
  }
  // The loops read exactly 6 and 9 values per box, so the row widths are checked first; an empty
  // box list yields an empty key.
  check_row_width(bounds, 6, "bounds");
  check_row_width(rotations, 9, "rotations");
  std::string key;
  if (!bounds.empty()) key.reserve(256 * bounds.size());
  for (std::size_t box = 0; box < bounds.size(); ++box) {
    if (box > 0) key += '|';
    key += 'b';
    for (std::size_t i = 0; i < 6; ++i) {
      if (i > 0) key += ',';
      key += float_bits_key(bounds[box][i]);
    }
    key += 'r';
    for (std::size_t i = 0; i < 9; ++i) {
      if (i > 0) key += ',';
      key += float_bits_key(rotations[box][i]);
    }
  }
  return key;
}

}  // namespace kubox_quarn::callback_search
