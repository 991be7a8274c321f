// Numeric rules computed in the module itself, checked against the core
// kernels they must agree with.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "quarn/module/kernels/action_functions.h"
#include "quarn/module/kernels/box_functions.h"

namespace {

// Quiet NaN used as a Q-value, so NaN children must be handled the same way by the module and the
// core.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ModuleActionFunctions, OppositeActionsMatchTheCoreTable) {
  for (std::size_t scales : {2u, 4u, 6u}) {
    // Builds the core table for each scale count and checks every action against the module's
    // per-action function.
    const auto table = kubox_quarn::native_opposite_actions_py(3, scales);
    for (std::size_t action = 0; action < table.size(); ++action) {
      EXPECT_EQ(kubox_quarn::opposite_action_py(action, scales), table[action]);
    }
  }
}

struct UcbCase {
  std::size_t parent_visits;
  std::vector<double> qs;
  std::vector<std::size_t> visits;
};

TEST(ModuleActionFunctions, BestIndicesAgreeWithTheCoreChoice) {
  // Cases cover zero parent visits, unvisited children, ties, NaN Q-values and negative infinity.
  const UcbCase cases[] = {
      {0, {0.1, 0.2}, {1, 1}},
      {4, {0.5, 0.1, 0.2}, {2, 0, 0}},
      {1, {0.3, 0.7, 0.7}, {1, 1, 1}},
      {9, {kNaN, 0.2, 0.5}, {1, 3, 1}},
      {9, {0.2, kNaN, 0.2}, {2, 1, 2}},
      {5, {-std::numeric_limits<double>::infinity(), 0.0}, {1, 1}},
  };
  for (const auto& c : cases) {
    const auto best = kubox_quarn::ucb_best_indices_py(c.parent_visits, c.qs, c.visits, 1.0);
    ASSERT_FALSE(best.empty());
    // The core must count exactly the tied best children the module lists, and each pick index
    // must select the same child in the same order.
    EXPECT_EQ(kubox_quarn::native_ucb_best_count_py(c.parent_visits, c.qs, c.visits, 1.0),
              best.size());
    for (std::size_t pick = 0; pick < best.size(); ++pick) {
      EXPECT_EQ(kubox_quarn::native_best_ucb_child_py(c.parent_visits, c.qs, c.visits, 1.0, pick),
                best[pick]);
    }
  }
  // When every Q-value is NaN there is no best index.
  EXPECT_TRUE(kubox_quarn::ucb_best_indices_py(3, {kNaN, kNaN}, {1, 1}, 1.0).empty());
}

TEST(ModuleBoxFunctions, EmptyInputsWhereTheyAreAllowed) {
  const std::vector<double> unit = {0, 0, 0, 1, 1, 1};
  // No points give an empty mask.
  EXPECT_TRUE(kubox_quarn::native_coverage_mask_py({}, unit).empty());
  // The point (1, 1, 1) on the box corner counts as covered, so the bounds are closed; x = 1.5
  // lies outside.
  EXPECT_EQ(kubox_quarn::native_coverage_mask_py({{1, 1, 1}, {1.5, 0, 0}}, unit),
            (std::vector<bool>{true, false}));
  const auto pairs = kubox_quarn::native_centroid_proxy_axis_rewards_py(
      {}, {}, {unit}, {{1, 0, 0, 0, 1, 0, 0, 0, 1}}, 2, 0.1, 1.0, 0.0, 1.0, 1.0);
  // Even with no vertices, one pair per action is returned, with first members 0 to 11 in order.
  ASSERT_EQ(pairs.size(), 12u);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(pairs[i].first, i);
  }
}

}  // namespace
