// Rules of the tree search that drives a Python environment which need no
// interpreter: action fields, proposal-score order, the diverse escape
// choice, softmax and weighted picks, the runner's own random draws, the
// bounded transposition table and the box-set float-bits key.  The runner
// (runner.h) combines them with the environment's calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarn/module/kernels/conversions.h"
#include "quarn/module/mcts_records.h"

namespace kubox_quarn::callback_search {

// num_bbox * (6S + 1), or throws "env.num_bbox and env.num_action_scale give
// too many actions" when that count does not fit in 64 bits.
std::size_t checked_action_count(std::size_t num_bbox, std::size_t num_action_scale);

// The bound an action moves (0 to 5) or 6 for the recenter slot, and its box.
struct ActionFields {
  std::size_t box = 0;
  std::size_t coord = 0;
};
ActionFields action_fields(std::size_t action, std::size_t num_action_scale);

// Positions of `scores` by score descending, equal scores by the smaller
// action id first; NaN scores come after every number.
std::vector<std::size_t> score_order(const std::vector<std::size_t>& actions,
                                     const std::vector<double>& scores);

// Up to `escape_top_k` actions outside `primary_keep`, preferring boxes and
// bounds not yet used by the kept actions, best score first.
std::vector<std::size_t> diverse_escape_actions(const std::vector<std::size_t>& actions,
                                                const std::vector<double>& scores,
                                                const std::vector<std::size_t>& primary_keep,
                                                std::size_t escape_top_k,
                                                std::size_t num_action_scale);

// exp(v - max) normalised; every entry 1/n when the total is 0.
std::vector<double> softmax_scaled(const std::vector<double>& values);

// Sum of the probabilities that are finite and positive.
double usable_probability_total(const std::vector<double>& probs);

// Position of the first entry whose running sum of usable probabilities
// reaches target; the last position when rounding leaves target above it.
std::size_t weighted_position(const std::vector<double>& probs, double target);

// Uniform index below upper (> 0) by rejection on 64-bit outputs.
std::size_t bounded_draw(std::mt19937_64& rng, std::size_t upper);

// One output scaled into [0, 1).
double unit_draw(std::mt19937_64& rng);

// Σ gamma^k * rewards[k], the factor starting at 1 and multiplied by gamma
// after each term.
double discounted_reward(const std::vector<double>& rewards, double gamma);

// Node statistics by state key.  At most `capacity` entries stay after a
// store; the oldest stores leave first, and a key stored again survives
// until its last queued store leaves.
class TranspositionTable {
 public:
  explicit TranspositionTable(std::size_t capacity) : capacity_(capacity) {}

  void store(const std::string& key, const MctsQuarnTranspositionEntry& entry);
  const MctsQuarnTranspositionEntry* find(const std::string& key) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::size_t capacity_;
  std::unordered_map<std::string, MctsQuarnTranspositionEntry> entries_;
  std::deque<std::string> order_;
};

// "b" + 6 bound keys + "r" + 9 rotation keys per box (comma-separated),
// boxes joined by "|"; each value as the hexadecimal digits of its bits.
std::string bbox_rot_state_key_py(const DoubleRows& bounds, const DoubleRows& rotations);

}  // namespace kubox_quarn::callback_search

namespace kubox_quarn {
using callback_search::bbox_rot_state_key_py;
}  // namespace kubox_quarn
