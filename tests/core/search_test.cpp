/*
 * Checks the search helpers for choosing among children: a discounted reward sum, UCB tie counting
 * and tie-broken choice of the best child, a capped skip probability, a scaled softmax and a
 * running average. Most return 1 or 0 and write through their out pointer only on success. The
 * discounted sum instead returns its value directly and signals bad input with NaN.
 */
#include "quarn/kubox_native_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(DiscountedReward, SumsDiscountedInOrder) {
  const double ones[3] = {1, 1, 1};
  // Reward i is weighted by gamma^i: 1 + 0.5 + 0.25 = 1.75, and gamma 0 keeps only the first.
  EXPECT_EQ(kubox_native_discounted_reward(ones, 3, 0.5), 1.75);
  const double seq[3] = {2, 5, 7};
  EXPECT_EQ(kubox_native_discounted_reward(seq, 3, 0.0), 2.0);
  // An empty sequence sums to 0 even when null, but null with a nonzero count gives NaN.
  EXPECT_EQ(kubox_native_discounted_reward(nullptr, 0, 0.5), 0.0);
  EXPECT_EQ(kubox_native_discounted_reward(seq, 0, 0.5), 0.0);
  EXPECT_TRUE(std::isnan(kubox_native_discounted_reward(nullptr, 2, 0.5)));
  EXPECT_TRUE(std::isnan(kubox_native_discounted_reward(seq, 3, kNaN)));
}

// One row drives both UCB calls: result is their shared return, count the number of children tied
// at the best score, and position the child best_ucb_child picks with tie_pick.
struct UcbCase {
  const char* name;
  size_t parent_visits;
  std::vector<double> qs;
  std::vector<size_t> visits;
  double weight;
  size_t tie_pick;
  int result;
  size_t count;
  size_t position;
};

TEST(Ucb, CountAndChoiceAgreeOnTies) {
  // Unvisited children score +inf. Ties are taken in index order and tie_pick is reduced modulo
  // their count, so with ties at 0 and 2, picks 1 and 5 both land on 2. With parent_visits 1 the
  // exploration term is 0 and q alone decides.
  const UcbCase cases[] = {
      {"two unvisited tie at +inf", 10, {5, 0.1, 0.2}, {0, 3, 0}, 1.0, 1, 1, 2, 2},
      {"tie pick wraps modulo ties", 10, {5, 0.1, 0.2}, {0, 3, 0}, 1.0, 5, 1, 2, 2},
      {"unvisited parent ties all", 0, {1, 2, 3}, {1, 2, 3}, 1.0, 2, 1, 3, 2},
      {"ln 1 = 0 leaves q alone", 1, {0.5, 0.7, 0.7}, {1, 2, 5}, 3.0, 1, 1, 2, 2},
      {"exploration favours rare child", 100, {0.5, 0.5}, {50, 1}, 1.0, 0, 1, 1, 1},
      {"NaN q never best", 4, {kNaN, 0.2}, {1, 1}, 1.0, 0, 1, 1, 1},
      {"all NaN fails", 4, {kNaN, kNaN}, {1, 1}, 1.0, 0, 0, 0, 0},
      {"-inf scores still tie", 4, {-INFINITY, -INFINITY}, {1, 1}, 1.0, 1, 1, 2, 1},
  };
  for (const UcbCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.qs.size();
    size_t count = 999;
    size_t position = 999;
    EXPECT_EQ(kubox_native_ucb_best_count(c.parent_visits, c.qs.data(), c.visits.data(), n,
                                          c.weight, &count),
              c.result);
    EXPECT_EQ(kubox_native_best_ucb_child(c.parent_visits, c.qs.data(), c.visits.data(), n,
                                          c.weight, c.tie_pick, &position),
              c.result);
    // A failed call leaves both outputs at 999.
    if (c.result == 1) {
      EXPECT_EQ(count, c.count);
      EXPECT_EQ(position, c.position);
    } else {
      EXPECT_EQ(count, 999u);
      EXPECT_EQ(position, 999u);
    }
  }
}

// Empty child lists and null arrays or outputs are refused without writing out.
TEST(Ucb, ScoreGroupingAndRefusals) {
  const double qs[2] = {0.0, 0.3};
  const size_t visits[2] = {4, 4};
  size_t out = 9;
  EXPECT_EQ(kubox_native_ucb_best_count(1, qs, visits, 0, 1, &out), 0);
  EXPECT_EQ(kubox_native_ucb_best_count(1, nullptr, visits, 2, 1, &out), 0);
  EXPECT_EQ(kubox_native_ucb_best_count(1, qs, nullptr, 2, 1, &out), 0);
  EXPECT_EQ(kubox_native_ucb_best_count(1, qs, visits, 2, 1, nullptr), 0);
  EXPECT_EQ(kubox_native_best_ucb_child(1, qs, visits, 0, 1, 0, &out), 0);
  EXPECT_EQ(kubox_native_best_ucb_child(1, nullptr, visits, 2, 1, 0, &out), 0);
  EXPECT_EQ(kubox_native_best_ucb_child(1, qs, visits, 2, 1, 0, nullptr), 0);
  EXPECT_EQ(out, 9u);
}

// best_ucb_child reserves storage sized by the child count, so 2^60 children throws
// std::length_error out of the call rather than returning 0. The checked message is the standard
// library's.
TEST(Ucb, HugeChildCountIsALengthError) {
  const double q = 0;
  const size_t v = 0;
  size_t out = 0;
  try {
    kubox_native_best_ucb_child(1, &q, &v, (size_t{1} << 60), 1.0, 0, &out);
    FAIL() << "expected a length error";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "vector::reserve");
  }
}

TEST(ProbSkipExploration, CappedRatioOfImprovingChildren) {
  struct Case {
    const char* name;
    double parent_reward;
    std::vector<double> rewards, qs;
    double best_reward, skip_rate, expected;
  };
  // p is the q of children whose reward is strictly above parent_reward, over best_reward + 1e-9,
  // clamped to [0, skip_rate]. So 0.5 / (2 + 1e-9) stays below 0.7, while 2 / (2 + 1e-9) is capped
  // at 0.7.
  const Case cases[] = {
      {"no improving child", 1.0, {0.5, 1.0}, {3, 4}, 2.0, 0.7, 0.0},
      {"capped at skip rate", 0.0, {1.0}, {2.0}, 2.0, 0.7, 0.7},
      {"ratio below cap", 0.0, {1.0, -1}, {0.5, 9}, 2.0, 0.7, 0.5 / (2.0 + 1e-9)},
      {"negative ratio clamps to 0", 0.0, {1.0}, {0.5}, -2.0, 0.7, 0.0},
      {"NaN reward never improves", 0.0, {kNaN}, {0.5}, 1.0, 0.7, 0.0},
      {"no children", 0.0, {}, {}, 1.0, 0.7, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double p = -1;
    const double none = 0;  // no children still needs non-null arrays
    ASSERT_EQ(kubox_native_prob_skip_exploration(
                  c.parent_reward, c.rewards.empty() ? &none : c.rewards.data(),
                  c.qs.empty() ? &none : c.qs.data(), c.rewards.size(), c.best_reward,
                  c.skip_rate, &p),
              1);
    EXPECT_EQ(p, c.expected);
  }
  const double r = 1, q = 1;
  double p = -1;
  // A NaN best_reward slips past the clamp and comes back as NaN.
  ASSERT_EQ(kubox_native_prob_skip_exploration(0, &r, &q, 1, kNaN, 0.7, &p), 1);
  EXPECT_TRUE(std::isnan(p));
  EXPECT_EQ(kubox_native_prob_skip_exploration(0, nullptr, &q, 1, 1, 0.7, &p), 0);
  EXPECT_EQ(kubox_native_prob_skip_exploration(0, &r, nullptr, 1, 1, 0.7, &p), 0);
  EXPECT_EQ(kubox_native_prob_skip_exploration(0, &r, &q, 1, 1, 0.7, nullptr), 0);
}

TEST(SoftmaxScaled, StableAndScaleMultiplies) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double scale;
    std::vector<double> expected;
  };
  // Outputs are exp(scale * v) normalised to sum 1. Values 1000 and -1000 give exactly 1 and 0
  // without overflow, and scale 0 makes every weight equal.
  const Case cases[] = {
      {"equal values", {0, 0}, 3.0, {0.5, 0.5}},
      {"scale 0 flattens", {1, 2}, 0.0, {0.5, 0.5}},
      {"no overflow", {1000, -1000}, 1.0, {1, 0}},
      {"negative scale inverts", {1000, -1000}, -1.0, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> out(c.values.size(), -1);
    ASSERT_EQ(kubox_native_softmax_scaled(c.values.data(), c.values.size(), c.scale, out.data()),
              1);
    EXPECT_EQ(out, c.expected);
  }
  // exp of 0, ln 2 and ln 5 is 1, 2 and 5 over a total of 8.
  const double v[3] = {0, std::log(2.0), std::log(5.0)};
  double out[3];
  ASSERT_EQ(kubox_native_softmax_scaled(v, 3, 1.0, out), 1);
  EXPECT_NEAR(out[0], 0.125, 1e-15);
  EXPECT_NEAR(out[1], 0.25, 1e-15);
  EXPECT_NEAR(out[2], 0.625, 1e-15);

  // Null values are refused even for an empty list, while an empty list with a real pointer
  // succeeds.
  EXPECT_EQ(kubox_native_softmax_scaled(nullptr, 0, 1.0, out), 0);
  EXPECT_EQ(kubox_native_softmax_scaled(v, 3, 1.0, nullptr), 0);
  EXPECT_EQ(kubox_native_softmax_scaled(v, 0, 1.0, out), 1);
}

TEST(IncrementalAverage, RunningMeanInFixedOrder) {
  // With count c the result weights previous by c / (c + 1) and value by 1 / (c + 1): count 1
  // averages 2 and 4 to 3, and count 0 returns the value.
  EXPECT_EQ(kubox_native_incremental_average(2, 0, 4), 4.0);
  EXPECT_EQ(kubox_native_incremental_average(2, 1, 4), 3.0);
  // ((previous / d) * c) + (value / d); these inputs tell it apart from
  // (previous * c + value) / d in the last bit.
  volatile double previous = 0.8, value = 0.3;
  const double result = kubox_native_incremental_average(previous, 2, value);
  EXPECT_EQ(result, ((previous / 3.0) * 2.0) + (value / 3.0));
  EXPECT_NE(result, (previous * 2.0 + value) / 3.0);
}

}  // namespace
