// Per-node statistics of the tree searches: discounted returns, UCB1
// child choice, exploration skipping, scaled softmax and running means.
#include "quarn/kubox_native_core.h"

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Infinite score given to unvisited children, so they beat or tie any finite score; its negation
// is the starting best score in both child scans.
constexpr double kInf = std::numeric_limits<double>::infinity();

// UCB1 score; unvisited children (and every child of an unvisited parent,
// which the callers handle before calling) score +inf.
double ucb_score(double log_parent, double q, size_t visits, double exp_weight) {
  // A zero-visit child scores +inf, so several unvisited siblings tie with each other, and the
  // counting and picking functions group them as one set of best children.
  if (visits == 0) return kInf;
  // Score is sqrt(2 ln N / n) * exp_weight + q. Example: parent 100 visits (ln ≈ 4.605), child 10
  // visits, q 0.5, weight 1 gives sqrt(0.921) ≈ 0.960, so 1.460. A NaN q gives a NaN score, which
  // fails both > and == in the callers, so that child is never chosen.
  return std::sqrt((log_parent + log_parent) / static_cast<double>(visits)) * exp_weight + q;
}

}  // namespace

extern "C" {

// Sums rewards[i] * gamma^i, growing the power one step per reward. Example: {1, 2, 3} with gamma
// 0.5 gives 1 + 1 + 0.75 = 2.75. An empty list returns 0 before the null check, so a null pointer
// with a zero count is accepted. A null pointer with a nonzero count returns NaN.
double kubox_native_discounted_reward(const double* rewards, size_t n_rewards, double gamma) {
  if (n_rewards == 0) return 0.0;
  if (rewards == nullptr) return std::numeric_limits<double>::quiet_NaN();
  double total = 0.0;
  double scale = 1.0;
  for (size_t i = 0; i < n_rewards; ++i) {
    total += rewards[i] * scale;
    scale *= gamma;
  }
  return total;
}

// Counts how many children share the top UCB score. Returns 1 with out_count set, or 0 with
// out_count untouched on null arrays or zero children.
int kubox_native_ucb_best_count(size_t parent_visits, const double* child_qs,
                                const size_t* child_visits, size_t n_children, double exp_weight,
                                size_t* out_count) {
  if (out_count == nullptr || child_qs == nullptr || child_visits == nullptr || n_children == 0) {
    return 0;
  }
  // ln(0) would be -inf, so a parent with no visits counts every child as tied. This matches
  // kubox_native_best_ucb_child, which scores every child +inf in that case.
  if (parent_visits == 0) {
    *out_count = n_children;
    return 1;
  }
  const double log_parent = std::log(static_cast<double>(parent_visits));
  double best_score = -kInf;
  size_t best_count = 0;
  for (size_t i = 0; i < n_children; ++i) {
    const double score = ucb_score(log_parent, child_qs[i], child_visits[i], exp_weight);
    if (score > best_score) {
      best_score = score;
      best_count = 1;
    } else if (score == best_score) {
      ++best_count;
    }
  }
  // Stays 0 only when every score is NaN, since NaN fails both comparisons.
  if (best_count == 0) return 0;
  *out_count = best_count;
  return 1;
}

// Picks one best-scoring child. Tied positions are collected in ascending index order, and
// tie_pick chooses among them by modulo. Example: ties at {1, 3, 4} with tie_pick 7 gives 7 % 3 =
// 1, so position 3.
int kubox_native_best_ucb_child(size_t parent_visits, const double* child_qs,
                                const size_t* child_visits, size_t n_children, double exp_weight,
                                size_t tie_pick, size_t* out_position) {
  if (out_position == nullptr || child_qs == nullptr || child_visits == nullptr ||
      n_children == 0) {
    return 0;
  }
  std::vector<size_t> best_positions;
  best_positions.reserve(n_children);
  const double log_parent = parent_visits > 0 ? std::log(static_cast<double>(parent_visits)) : 0.0;
  double best_score = -kInf;
  for (size_t i = 0; i < n_children; ++i) {
    const double score = parent_visits == 0
                             ? kInf
                             : ucb_score(log_parent, child_qs[i], child_visits[i], exp_weight);
    if (score > best_score) {
      best_score = score;
      best_positions.clear();
      best_positions.push_back(i);
    } else if (score == best_score) {
      best_positions.push_back(i);
    }
  }
  // Empty only when every score is NaN.
  if (best_positions.empty()) return 0;
  *out_position = best_positions[tie_pick % best_positions.size()];
  return 1;
}

// Takes the largest q among children whose reward exceeds the parent's, divides it by best_reward,
// and clamps the result into [0, skip_rate]. Example: max_q 0.6, best_reward 2 gives 0.3, which a
// skip_rate of 0.25 cuts to 0.25. max_q starts at 0, so no improving child, or only negative q
// values, gives probability 0.
int kubox_native_prob_skip_exploration(double parent_reward, const double* child_rewards,
                                       const double* child_qs, size_t n_children,
                                       double best_reward, double skip_rate,
                                       double* out_probability) {
  if (child_rewards == nullptr || child_qs == nullptr || out_probability == nullptr) return 0;
  double max_q = 0.0;
  for (size_t i = 0; i < n_children; ++i) {
    if (child_rewards[i] > parent_reward && child_qs[i] > max_q) max_q = child_qs[i];
  }
  // The 1e-9 keeps the division finite when best_reward is exactly 0. With max_q 0.6 that gives
  // 6e8, which the clamp then cuts to skip_rate.
  const double ratio = max_q / (best_reward + 1e-9);
  // A NaN ratio (NaN best reward) stays NaN through both clamps.
  const double non_negative = ratio < 0.0 ? 0.0 : ratio;
  *out_probability = non_negative > skip_rate ? skip_rate : non_negative;
  return 1;
}

// Softmax of values * scale. The largest scaled value is subtracted before exp, so the biggest
// exponent is 0 and exp cannot overflow. Example: {1, 2} with scale 2 scales to {2, 4}, giving
// exp(-2) ≈ 0.135 and exp(0) = 1, normalised to {0.119, 0.881}. Zero values writes nothing and
// returns 1.
int kubox_native_softmax_scaled(const double* values, size_t n_values, double scale,
                                double* out_probs) {
  if (values == nullptr || out_probs == nullptr) return 0;
  double max_value = -kInf;
  for (size_t i = 0; i < n_values; ++i) {
    const double scaled = values[i] * scale;
    if (scaled > max_value) max_value = scaled;
  }
  double total = 0.0;
  for (size_t i = 0; i < n_values; ++i) {
    out_probs[i] = std::exp(scale * values[i] - max_value);
    total += out_probs[i];
  }
  for (size_t i = 0; i < n_values; ++i) out_probs[i] /= total;
  return 1;
}

// Running mean previous * count/(count+1) + value/(count+1). Dividing first keeps the intermediate
// no larger in magnitude than previous. Example: previous 4, count 3, value 8 gives 1 * 3 + 2 = 5.
// A count of 0 returns value whatever previous holds.
double kubox_native_incremental_average(double previous, size_t count, double value) {
  const double c = static_cast<double>(count);
  const double d = static_cast<double>(count + 1);
  return ((previous / d) * c) + (value / d);
}

}  // extern "C"
