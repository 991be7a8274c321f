/*
 * Tests the list-based action ranking helpers: a weighted sum of three score terms, top-k
 * selection, choosing one best action, a diversity-aware pick of escape actions and a PUCT prior
 * bonus. The checks pin the order among ties and NaN scores, empty and oversized requests, and the
 * exact runtime_error messages raised when parallel lists differ in length.
 */
#include "quarn/module/kernels/action_scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace kubox_quarn {
namespace {

using Ids = std::vector<std::uint64_t>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Returns the runtime_error message, or an empty string when the call does not throw; other
// exception types pass through.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Scores are w1 * a + w2 * b + w3 * c per action: 2 * 1 + 2 * 0.5 + 3 * 1 = 6 and 2 * 2 + 0 - 3 =
// 1. A NaN term gives minus infinity even with a zero weight.
TEST(WeightedScores, NaNBecomesMinusInfinity) {
    EXPECT_EQ(native_weighted_action_scores_py({1.0}, {2.0}, {kNaN}, 1, 1, 1),
              std::vector<double>{-kInf});
    EXPECT_EQ(native_weighted_action_scores_py({1.0}, {2.0}, {kNaN}, 1, 1, 0),
              std::vector<double>{-kInf});
    EXPECT_EQ(native_weighted_action_scores_py({1.0, 2.0}, {0.5, 0.0}, {1.0, -1.0}, 2, 2, 3),
              (std::vector<double>{6.0, 1.0}));
    EXPECT_TRUE(native_weighted_action_scores_py({}, {}, {}, 1, 1, 1).empty());
}

TEST(TopK, RanksByScoreThenSmallerId) {
    struct Case {
        Ids actions;
        std::vector<double> scores;
        std::size_t k;
        Ids expected;
    };
    // Ties go to the smaller id, a k above the list size returns the whole list, duplicate ids are
    // kept, and NaN ranks below even minus infinity.
    const Case cases[] = {
        {{5, 3, 9}, {0.5, 0.5, 0.7}, 2, {9, 3}},
        {{5, 3, 9}, {0.5, 0.5, 0.7}, 10, {9, 3, 5}},
        {{5, 3, 9}, {0.5, 0.5, 0.7}, 0, {}},
        {{}, {}, 3, {}},
        {{4, 4, 1}, {1.0, 1.0, 0.0}, 3, {4, 4, 1}},
        // NaN scores rank after every number, by id among themselves.
        {{7, 2, 5, 1}, {kNaN, 0.1, kNaN, -kInf}, 4, {2, 1, 5, 7}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(native_top_k_actions_py(c.actions, c.scores, c.k), c.expected);
    }
    EXPECT_EQ(error_of([] { native_top_k_actions_py({1, 2}, {0.0}, 1); }),
              "actions and scores must have same length");
}

// Many NaN scores mixed with numbers: the sort must stay within the list
// and keep every position exactly once.
TEST(TopK, ManyNaNScoresKeepEveryActionOnce) {
    Ids actions;
    std::vector<double> scores;
    for (std::uint64_t i = 0; i < 200; ++i) {
        actions.push_back(i);
        scores.push_back(i % 3 == 0 ? kNaN : static_cast<double>((i * 37) % 11));
    }
    Ids top = native_top_k_actions_py(actions, scores, 500);
    ASSERT_EQ(top.size(), 200u);
    // k exceeds the list, so all 200 must come back; sorting them and comparing with 0 to 199
    // shows none was lost or repeated.
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, actions);
}

TEST(BestScore, TiesAndNaN) {
    // The third argument changes the winner among ties: with 5 the tie at 3.0 goes to id 2, with 0
    // to id 7. An empty action list is reported before the length mismatch.
    EXPECT_EQ(native_best_score_action_py({4, 7, 2}, {1.0, 3.0, 3.0}, 5), 2u);
    EXPECT_EQ(native_best_score_action_py({4, 7, 2}, {1.0, 3.0, 3.0}, 0), 7u);
    EXPECT_EQ(native_best_score_action_py({4, 7}, {kNaN, kNaN}, 1), 4u);
    EXPECT_EQ(native_best_score_action_py({4, 7}, {-kInf, -kInf}, 1), 7u);
    EXPECT_EQ(error_of([] { native_best_score_action_py({}, {1.0}, 0); }),
              "actions must not be empty");
    EXPECT_EQ(error_of([] { native_best_score_action_py({1}, {}, 0); }),
              "actions and scores must have same length");
}

TEST(DiverseEscape, FavoursUnusedBoxesAndCoords) {
    struct Case {
        Ids actions;
        std::vector<double> scores;
        Ids keep;
        std::size_t s, k;
        Ids expected;
    };
    // Here s is the scale count; s = 0 or k = 0 yields nothing, and keeping every candidate leaves
    // none to pick.
    const Case cases[] = {
        {{0, 1, 2, 13}, {0.9, 0.8, 0.7, 0.6}, {0}, 2, 2, {2, 13}},
        {{0, 1, 2, 13}, {0.9, 0.8, 0.7, 0.6}, {0}, 2, 1, {1}},
        {{0, 1}, {0.9, 0.8}, {0}, 2, 3, {1}},
        {{0, 1}, {0.9, 0.8}, {0, 1}, 2, 3, {}},
        {{0, 1}, {0.9, 0.8}, {}, 0, 3, {}},
        {{0, 1}, {0.9, 0.8}, {}, 2, 0, {}},
        // Pass 2 fills the rest in ranking order: 1 shares box and coord
        // with 0, and 12 (recenter, coord 6) is taken in pass 1.
        {{0, 1, 12, 3}, {0.9, 0.8, 0.1, 0.05}, {}, 2, 4, {0, 12, 3, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(native_diverse_escape_actions_py(c.actions, c.scores, c.keep, c.s, c.k),
                  c.expected);
    }
    EXPECT_EQ(error_of([] { native_diverse_escape_actions_py({1}, {}, {}, 2, 1); }),
              "actions and scores must have same length");
}

TEST(PuctPrior, AddsSoftmaxBonusOnlyWhenVisited) {
    // Equal logits give each child probability 0.5, and with 4 as the visit argument the unvisited
    // child gains 1.0 and the once-visited one 0.5. A zero visit argument or zero weight adds
    // nothing, and one NaN logit turns every score NaN.
    EXPECT_EQ(native_add_puct_prior_py({0, 0}, {0, 0}, {0, 1}, 4, 1.0),
              (std::vector<double>{1.0, 0.5}));
    EXPECT_EQ(native_add_puct_prior_py({0, 0}, {0, 0}, {0, 1}, 0, 1.0),
              (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(native_add_puct_prior_py({0, 0}, {0, 0}, {0, 1}, 4, 0.0),
              (std::vector<double>{0.0, 0.0}));
    EXPECT_TRUE(native_add_puct_prior_py({}, {}, {}, 4, 1.0).empty());
    const auto with_nan = native_add_puct_prior_py({0, 0}, {kNaN, 0}, {0, 1}, 4, 1.0);
    EXPECT_TRUE(std::isnan(with_nan[0]) && std::isnan(with_nan[1]));
    EXPECT_EQ(error_of([] { native_add_puct_prior_py({0}, {0}, {}, 1, 1.0); }),
              "uct_scores, prior_logits, and child_visits must have same length");
}

}  // namespace
}  // namespace kubox_quarn
