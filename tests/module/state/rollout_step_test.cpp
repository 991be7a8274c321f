// The greedy rollout step over a bridge whose application of the best
// action comes back NaN: the step must not be reported as a move.
#include <gtest/gtest.h>

#include <cmath>

#include "quarn/module/state/manifold_state.h"
#include "tests/module/state/cube_fixture.h"

namespace {

using namespace module_fixture;

TEST(ModuleRolloutStep, FailedApplicationIsNotReportedAsAMove) {
  kubox_quarn::KuboxQuarnManifoldState state(cube_vertices(), cube_faces(), {kHalf, kCorner},
                                             identities(2), 2, 0.25, 1.0, -0.5, true, 16,
                                             "mesh");
  const auto [action, best, applied, next_mask, last, bbox_idx, bounds, rotation] =
      state.greedy_axis_rollout_step({true, true}, 1.0, 1.0);
  EXPECT_EQ(action, 1);
  EXPECT_EQ(best, 0.5);
  EXPECT_FALSE(applied > 0.0);
  EXPECT_FALSE(std::isnan(applied));
  EXPECT_EQ(bbox_idx, -1);
  EXPECT_TRUE(bounds.empty());
  EXPECT_TRUE(rotation.empty());
  EXPECT_EQ(last, -0.5);
  EXPECT_EQ(next_mask, (std::vector<bool>{true, true}));
}

}  // namespace
