// Rules of the callback tree search that need no interpreter.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn/module/callback_search/rules.h"

namespace cs = kubox_quarn::callback_search;

namespace {

// Largest size_t, used to find the exact edge where an action count stops fitting.
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// With scale S each box owns 6 * S + 1 actions, so two boxes at S = 2 give 26; kMax / 13 boxes is
// the most that fits at S = 2, and one more must throw instead of wrapping. The scale has the same
// edge at kMax / 6 for one box.
TEST(CallbackSearchRules, ActionCountRefusesWrappingSizes) {
  struct Case {
    std::size_t num_bbox, scale;
    bool fits;
    std::size_t count;
  };
  const Case cases[] = {
      {2, 2, true, 26},
      {0, 2, true, 0},
      {kMax / 13, 2, true, (kMax / 13) * 13},
      {kMax / 13 + 1, 2, false, 0},
      {std::size_t{1} << 62, 2, false, 0},
      {1, kMax / 6, true, 6 * (kMax / 6) + 1},
      {1, kMax / 6 + 1, false, 0},
      {3, std::size_t{1} << 62, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.num_bbox) + " boxes, scale " + std::to_string(c.scale));
    if (c.fits) {
      EXPECT_EQ(cs::checked_action_count(c.num_bbox, c.scale), c.count);
    } else {
      EXPECT_THROW(cs::checked_action_count(c.num_bbox, c.scale), std::runtime_error);
    }
  }
}

// At S = 2 each box holds 13 ids: box is action / 13 and coord is (action % 13) / 2, so action 11
// is coord 5, action 12 the lone coord 6, and action 25 box 1 coord 6.
TEST(CallbackSearchRules, ActionFields) {
  const std::size_t expected[][3] = {{0, 0, 0}, {1, 0, 0}, {11, 0, 5}, {12, 0, 6}, {13, 1, 0},
                                     {25, 1, 6}};
  for (const auto& e : expected) {
    const cs::ActionFields fields = cs::action_fields(e[0], 2);
    EXPECT_EQ(fields.box, e[1]) << "action " << e[0];
    EXPECT_EQ(fields.coord, e[2]) << "action " << e[0];
  }
}

TEST(CallbackSearchRules, ScoreOrderBreaksTiesByIdAndPutsNaNLast) {
  const std::vector<std::size_t> actions = {7, 2, 9, 4, 1};
  // Positions come back, not ids: the 3.0 scores at positions 1 and 2 tie and the smaller id, 2,
  // goes first, then 2.0, then 1.0, and the NaN last.
  const std::vector<double> scores = {1.0, 3.0, 3.0, kNaN, 2.0};
  EXPECT_EQ(cs::score_order(actions, scores), (std::vector<std::size_t>{1, 2, 4, 0, 3}));
  // Many NaN entries must not upset the sort.
  std::vector<std::size_t> many(200);
  std::vector<double> many_scores(200);
  for (std::size_t i = 0; i < many.size(); ++i) {
    many[i] = i;
    // Every third score is NaN and the rest repeat 0 to 4, so there are many ties among the
    // numbers as well.
    many_scores[i] = i % 3 == 0 ? kNaN : static_cast<double>(i % 5);
  }
  const std::vector<std::size_t> order = cs::score_order(many, many_scores);
  ASSERT_EQ(order.size(), many.size());
  for (std::size_t i = 1; i < order.size(); ++i) {
    const double a = many_scores[order[i - 1]];
    const double b = many_scores[order[i]];
    // Each neighbouring pair must be non-increasing with ties in rising id, and once a NaN appears
    // only NaN may follow.
    EXPECT_TRUE(std::isnan(b) || (!std::isnan(a) && (a > b || (a == b && order[i - 1] < order[i]))));
  }
}

TEST(CallbackSearchRules, DiverseEscapeActions) {
  // S = 2: actions 0-12 on box 0, 13-25 on box 1; coord = local / 2.
  struct Case {
    const char* name;
    std::vector<std::size_t> actions;
    std::vector<double> scores;
    std::vector<std::size_t> keep;
    std::size_t top_k;
    std::vector<std::size_t> expected;
  };
  // In one-place the single free place takes action 1, which shares box and bound with the kept 0,
  // over the new box 13 and new bound 2; in new-bound both places go to diverse actions and 1 is
  // left out; runs-out returns fewer than top_k when candidates end, and top_k 0 returns nothing.
  const Case cases[] = {
      // The last free place takes the best action outside the kept ones.
      {"one-place", {0, 1, 2, 13}, {0.9, 0.8, 0.1, 0.2}, {0}, 1, {1}},
      // A new box or bound first; the last place accepts anything.
      {"prefers-new", {0, 1, 13}, {0.9, 0.8, 0.2}, {0}, 2, {13, 1}},
      {"new-bound", {0, 1, 2, 13}, {0.9, 0.8, 0.1, 0.2}, {0}, 2, {13, 2}},
      // Everything shares box and bound with the kept actions: the first
      // pass takes nothing, the second the two best.
      {"second-pass", {13, 2, 0, 14, 3}, {1.0, 1.0, 0.5, 0.7, 0.1}, {13, 2}, 2, {14, 0}},
      {"runs-out", {0, 1}, {0.9, 0.5}, {0}, 3, {1}},
      {"none", {0, 1}, {0.9, 0.5}, {0}, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cs::diverse_escape_actions(c.actions, c.scores, c.keep, c.top_k, 2), c.expected)
        << c.name;
  }
}

TEST(CallbackSearchRules, SoftmaxAndWeightedPick) {
  // Equal scores share probability evenly, and a score 1000 below them underflows to exactly zero.
  const std::vector<double> p = cs::softmax_scaled({0.0, 0.0, -1e3});
  EXPECT_DOUBLE_EQ(p[0], 0.5);
  EXPECT_DOUBLE_EQ(p[1], 0.5);
  EXPECT_EQ(p[2], 0.0);
  EXPECT_TRUE(cs::softmax_scaled({}).empty());

  // Only finite, positive probabilities count toward the total; zero, NaN and infinity add
  // nothing, so only 0.5 is usable here.
  const std::vector<double> probs = {0.0, kNaN, kInf, 0.5};
  EXPECT_EQ(cs::usable_probability_total(probs), 0.5);
  EXPECT_EQ(cs::weighted_position(probs, 0.0), 0u);   // 0 <= 0 already at the first
  EXPECT_EQ(cs::weighted_position(probs, 0.25), 3u);
  EXPECT_EQ(cs::weighted_position(probs, 0.75), 3u);  // above the sum: the last
  // Negative entries are excluded too, so a list with nothing usable totals zero.
  EXPECT_EQ(cs::usable_probability_total({0.0, -1.0, kNaN}), 0.0);
}

// The replay generator repeats each rejection-sampling step by hand: with scaling = floor(max /
// upper), outputs at or above upper * scaling are drawn again and the result is the output divided
// by scaling. For upper = 2^63 + 1 scaling is 1, so about half of all outputs are rejected.
TEST(CallbackSearchRules, OwnGeneratorDraws) {
  for (std::uint64_t seed : {0ull, 7777ull, 5ull}) {
    std::mt19937_64 rng(seed);
    std::mt19937_64 replay(seed);
    for (std::size_t upper : {std::size_t{1}, std::size_t{3}, std::size_t{26},
                              (std::size_t{1} << 63) + 1}) {
      const std::uint64_t scaling = std::numeric_limits<std::uint64_t>::max() / upper;
      std::uint64_t x = replay();
      while (x >= upper * scaling) x = replay();
      const std::size_t drawn = cs::bounded_draw(rng, upper);
      EXPECT_EQ(drawn, x / scaling);
      EXPECT_LT(drawn, upper);
    }
    // Because replay has stayed in step through every bounded draw, this shows bounded_draw
    // consumed exactly the outputs it used and unit_draw scales the next output by 2^-64.
    const double u = cs::unit_draw(rng);
    EXPECT_EQ(u, static_cast<double>(replay()) * 0x1p-64);
    EXPECT_LT(u, 1.0);
  }
}

TEST(CallbackSearchRules, DiscountedReward) {
  EXPECT_EQ(cs::discounted_reward({}, 0.5), 0.0);
  // Reward i is weighted by gamma^i: 1 + 2 * 0.5 + 3 * 0.25 = 2.75, and gamma 1 gives the plain
  // sum.
  EXPECT_EQ(cs::discounted_reward({1.0, 2.0, 3.0}, 0.5), 2.75);
  EXPECT_EQ(cs::discounted_reward({1.0, 2.0, 3.0}, 1.0), 6.0);
}

TEST(CallbackSearchRules, TranspositionTableEviction) {
  // Builds an entry whose q marks which store a later lookup returned.
  auto entry = [](double q) {
    kubox_quarn::MctsQuarnTranspositionEntry e;
    e.q = q;
    e.reward = q;
    e.num_vis = 1;
    return e;
  };
  // A capacity of 0 keeps nothing at all.
  cs::TranspositionTable none(0);
  none.store("A", entry(1.0));
  EXPECT_EQ(none.size(), 0u);

  cs::TranspositionTable one(1);
  one.store("A", entry(1.0));
  one.store("B", entry(2.0));
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(one.find("A"), nullptr);
  ASSERT_NE(one.find("B"), nullptr);
  // Storing B twice more queues it again, so the later store of A has to push out every queued B
  // store before B is erased, leaving only A.
  one.store("B", entry(3.0));
  one.store("B", entry(4.0));
  one.store("A", entry(5.0));
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(one.find("B"), nullptr);
  ASSERT_NE(one.find("A"), nullptr);
  EXPECT_EQ(one.find("A")->q, 5.0);

  // A key stored again survives until its last queued store leaves.
  cs::TranspositionTable two(2);
  two.store("A", entry(1.0));
  two.store("B", entry(2.0));
  two.store("A", entry(3.0));
  two.store("C", entry(4.0));  // the oldest queued A leaves, B is erased
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(two.find("B"), nullptr);
  ASSERT_NE(two.find("A"), nullptr);
  EXPECT_EQ(two.find("A")->q, 3.0);
}

}  // namespace
