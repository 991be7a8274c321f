/*
 * Checks the reward helpers: per-box bound-move rewards scored against a shape volume, and a
 * variant that adds a coverage penalty from point centroids held in rotated boxes. It also checks
 * a per-box volume score, a merge reward and a symmetric chamfer distance. Each function returns 1
 * on success and 0 on refusal, and outputs are prefilled to show that a refusal writes nothing.
 * Actions come 13 per box: slot k below 12 moves bound k / 2 (min x, min y, min z, max x, max y,
 * max z) down for even k and up for odd k by one step. That step equals unit in these tests, where
 * S is 2, and slot 12 leaves the box unchanged.
 */
#include "quarn/kubox_native_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(UpperRewards, FullListAndPerBoxSliceAgree) {
  const std::vector<double> boxes = {0, 0, 0, 1, 1, 1, 0, 0, 0, 2, 1, 1};  // volumes 1 and 2
  // The volumes 1 and 2 total 3; each slot scores -|new total / volume_sum - 1| - last.
  const double volume_sum = 2.5, last = 0.125, unit = 0.5;
  std::vector<double> all(26, 99);
  ASSERT_EQ(kubox_native_action_upper_rewards(boxes.data(), 2, 2, unit, volume_sum, last,
                                              all.data()),
            1);
  // Slot 12 keeps the total at 3: -|3 / 2.5 - 1| - 0.125 = -0.325.
  const double unchanged = -std::fabs(3.0 / volume_sum - 1.0) - last;
  EXPECT_EQ(all[12], unchanged);
  EXPECT_EQ(all[25], unchanged);
  // Box 0, max x by +1 step: volume 1.5, others 2.
  EXPECT_EQ(all[7], -std::fabs((1.5 + 2.0) / volume_sum - 1.0) - last);
  // Box 1, min y by -1 step: volume 3, others 1.
  EXPECT_EQ(all[13 + 2], -std::fabs((3.0 + 1.0) / volume_sum - 1.0) - last);

  // The single-box variant takes the box index before S and must fill the same 13 slots as that
  // box's slice of the full list.
  std::vector<double> one(13, 99);
  ASSERT_EQ(kubox_native_bbox_action_upper_rewards(boxes.data(), 2, 1, 2, unit, volume_sum, last,
                                                   one.data()),
            1);
  EXPECT_EQ(one, std::vector<double>(all.begin() + 13, all.end()));
}

// Raising min x by 1 makes x span [1, 1]; the volume counts as 0, not negative, so the reward is
// -|0 - 1| = -1, the same as growing to volume 2.
TEST(UpperRewards, FlatteningCountsAsZeroVolume) {
  const double unit_box[6] = {0, 0, 0, 1, 1, 1};
  std::vector<double> out(13);
  ASSERT_EQ(kubox_native_action_upper_rewards(unit_box, 1, 2, 1.0, 1.0, 0.0, out.data()), 1);
  EXPECT_EQ(out[7], -1.0);  // max x by +1: volume 2
  EXPECT_EQ(out[1], -1.0);  // min x by +1: flat, volume 0
  EXPECT_EQ(out[0], -1.0);  // min x by -1: volume 2
  EXPECT_EQ(out[12], 0.0);  // recenter: unchanged set, bvs 1
}

TEST(UpperRewards, Refusals) {
  const double box[6] = {0, 0, 0, 1, 1, 1};
  struct Case {
    const char* name;
    const double* bounds;
    size_t s;
    double volume_sum;
    bool out;
  };
  // Refused: null bounds or output, S zero or odd, and a volume_sum that is zero or NaN.
  const Case cases[] = {
      {"null bounds", nullptr, 2, 1.0, true}, {"null output", box, 2, 1.0, false},
      {"S = 0", box, 0, 1.0, true},           {"S odd", box, 3, 1.0, true},
      {"zero volume", box, 2, 0.0, true},     {"NaN volume", box, 2, kNaN, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> out(13, 99);
    double* target = c.out ? out.data() : nullptr;
    EXPECT_EQ(kubox_native_action_upper_rewards(c.bounds, 1, c.s, 1.0, c.volume_sum, 0, target),
              0);
    EXPECT_EQ(
        kubox_native_bbox_action_upper_rewards(c.bounds, 1, 0, c.s, 1.0, c.volume_sum, 0, target),
        0);
    EXPECT_EQ(out, std::vector<double>(13, 99));
  }
  std::vector<double> out(13, 99);
  // Box index 1 with one box is refused, while a full list over zero boxes succeeds and writes
  // nothing.
  EXPECT_EQ(kubox_native_bbox_action_upper_rewards(box, 1, 1, 2, 1.0, 1.0, 0, out.data()), 0);
  EXPECT_EQ(kubox_native_action_upper_rewards(box, 0, 2, 1.0, 1.0, 0, out.data()), 1);
  EXPECT_EQ(out, std::vector<double>(13, 99));
}

// Box A: unit cube at the origin (identity).  Box B: world x in [2, 3],
// world y in [0, 1], held with its axes swapped (local x = world y).
struct ProxyFixture {
  std::vector<double> centroids = {0.5, 0.5, 0.5,    // inside A
                                   2.9, 0.3, 0.5};   // inside B: local (0.3, 2.9, 0.5)
  std::vector<double> volumes = {0.2, 0.3};
  // Bounds are in each box's local frame: B's local y range [2, 3] is its world x range.
  std::vector<double> bounds = {0, 0, 0, 1, 1, 1, 0, 2, 0, 1, 3, 1};
  // Row-major 3x3 per box: identity for A, x and y swapped for B.
  std::vector<double> rotations = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 1};
};

// Slot 12 is skipped, so 12 rewards per box come back compacted while actions holds the ids box *
// 13 + k. A reward is the upper-reward term with the candidate replacing its box, minus (1 -
// covered / V) * pen_rate * cover_penalty and last. covered sums the volumes of centroids lying in
// a box after the move.
TEST(CentroidProxy, CoverageFromCandidateAndOtherBoxes) {
  const ProxyFixture f;
  const double V = 2.0, last = 0.1, cover_penalty = 2.0, pen_rate = 1.0, unit = 0.6;
  std::vector<size_t> actions(24, 0);
  std::vector<double> rewards(24, 0);
  size_t n = 0;
  ASSERT_EQ(kubox_native_centroid_proxy_axis_rewards(
                f.centroids.data(), f.volumes.data(), 2, f.bounds.data(), f.rotations.data(), 2,
                2, unit, V, last, cover_penalty, pen_rate, actions.data(), rewards.data(), &n),
            1);
  ASSERT_EQ(n, 24u);
  std::vector<size_t> expected_ids;
  for (size_t id = 0; id < 12; ++id) expected_ids.push_back(id);
  for (size_t id = 13; id < 25; ++id) expected_ids.push_back(id);
  EXPECT_EQ(actions, expected_ids);

  // Both boxes have volume 1, so the other box contributes 2 - 1 to the total.
  auto expected = [&](double candidate_volume, double covered) {
    const double bbox = -std::fabs(((2.0 - 1.0) + candidate_volume) / V - 1.0);
    return bbox - ((1.0 - covered / V) * pen_rate) * cover_penalty - last;
  };
  struct Case {
    const char* name;
    size_t k;
    double candidate_volume, covered;
  };
  const Case cases[] = {
      // A's own centroid leaves the shrunk box; B's still counts.
      {"A max x -0.6", 6, 0.4, 0.3},
      {"A max x +0.6", 7, 1.6, 0.5},
      {"A min x +0.6", 1, 0.4, 0.3},
      // B's candidates move local bounds: local max x 0.4 still holds
      // local x 0.3, local max y 2.4 no longer holds local y 2.9.
      {"B local max x -0.6", 12 + 6, 0.4, 0.5},
      {"B local max y -0.6", 12 + 8, 0.4, 0.2},
  };
  // For A max x +0.6: total 2.6 gives -|1.3 - 1| = -0.3, both centroids stay covered so the
  // penalty is (1 - 0.25) * 1 * 2 = 1.5, and the reward is -0.3 - 1.5 - 0.1 = -1.9.
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(rewards[c.k], expected(c.candidate_volume, c.covered)) << c.name;
  }
}

// Unlike the upper rewards, a candidate that flattens the box scores -inf here: slots 1, 3 and 5
// raise a min by the full side of 1, and slots 6, 8 and 10 lower a max by it.
TEST(CentroidProxy, FlatCandidatesNoPointsAndNaNVolume) {
  const double unit_box[6] = {0, 0, 0, 1, 1, 1};
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::vector<size_t> actions(12);
  std::vector<double> rewards(12);
  size_t n = 0;
  ASSERT_EQ(kubox_native_centroid_proxy_axis_rewards(nullptr, nullptr, 0, unit_box, identity, 1,
                                                     2, 1.0, 1.0, 0.25, 3.0, 0.5, actions.data(),
                                                     rewards.data(), &n),
            1);
  ASSERT_EQ(n, 12u);
  for (size_t k = 0; k < 12; ++k) {
    const bool flattens = k == 1 || k == 3 || k == 5 || k == 6 || k == 8 || k == 10;
    if (flattens) {
      EXPECT_EQ(rewards[k], -kInf) << k;
    } else {
      // Volume 2 against V = 1; nothing covered.
      EXPECT_EQ(rewards[k], -1.0 - 0.5 * 3.0 - 0.25) << k;
    }
  }
  // A NaN shape volume is not refused: valid candidates become NaN.
  ASSERT_EQ(kubox_native_centroid_proxy_axis_rewards(nullptr, nullptr, 0, unit_box, identity, 1,
                                                     2, 1.0, kNaN, 0.0, 1.0, 1.0, actions.data(),
                                                     rewards.data(), &n),
            1);
  EXPECT_TRUE(std::isnan(rewards[0]));
  // A NaN V passes the check that refuses zero and negative V, and flattened candidates stay -inf.
  EXPECT_EQ(rewards[1], -kInf);
  // No boxes: nothing written.
  n = 99;
  // Zero boxes with null arrays still succeeds and reports 0 written.
  ASSERT_EQ(kubox_native_centroid_proxy_axis_rewards(nullptr, nullptr, 0, nullptr, nullptr, 0, 2,
                                                     1.0, 1.0, 0, 1, 1, actions.data(),
                                                     rewards.data(), &n),
            1);
  EXPECT_EQ(n, 0u);
}

// Any null pointer, V zero or negative, or S zero or odd is refused before out_n changes.
TEST(CentroidProxy, Refusals) {
  const ProxyFixture f;
  std::vector<size_t> actions(24);
  std::vector<double> rewards(24);
  size_t n = 77;
  auto call = [&](const double* c, const double* v, const double* b, const double* r, size_t s,
                  double vs, size_t* a, double* rw, size_t* out_n) {
    return kubox_native_centroid_proxy_axis_rewards(c, v, 2, b, r, 2, s, 1.0, vs, 0, 1, 1, a, rw,
                                                    out_n);
  };
  const double* C = f.centroids.data();
  const double* Vo = f.volumes.data();
  const double* B = f.bounds.data();
  const double* R = f.rotations.data();
  EXPECT_EQ(call(nullptr, Vo, B, R, 2, 1, actions.data(), rewards.data(), &n), 0);
  EXPECT_EQ(call(C, nullptr, B, R, 2, 1, actions.data(), rewards.data(), &n), 0);
  EXPECT_EQ(call(C, Vo, nullptr, R, 2, 1, actions.data(), rewards.data(), &n), 0);
  EXPECT_EQ(call(C, Vo, B, nullptr, 2, 1, actions.data(), rewards.data(), &n), 0);
  EXPECT_EQ(call(C, Vo, B, R, 2, 1, nullptr, rewards.data(), &n), 0);
  EXPECT_EQ(call(C, Vo, B, R, 2, 1, actions.data(), nullptr, &n), 0);
  EXPECT_EQ(call(C, Vo, B, R, 2, 1, actions.data(), rewards.data(), nullptr), 0);
  EXPECT_EQ(call(C, Vo, B, R, 2, 0.0, actions.data(), rewards.data(), &n), 0);
  EXPECT_EQ(call(C, Vo, B, R, 2, -1.0, actions.data(), rewards.data(), &n), 0);
  EXPECT_EQ(call(C, Vo, B, R, 3, 1, actions.data(), rewards.data(), &n), 0);
  EXPECT_EQ(call(C, Vo, B, R, 0, 1, actions.data(), rewards.data(), &n), 0);
  EXPECT_EQ(n, 77u);
}

// A slot is scored only when its box volume is above 0; zero, NaN and negative box volumes give 0.
// Part 2 over box 4 with third argument 0.5 gives 0.25.
TEST(BavfScores, RatioOnlyForPositiveBoxVolume) {
  const double parts[4] = {2, 2, 2, 2};
  const double boxes[4] = {4, 0, kNaN, -1};
  double out[4] = {9, 9, 9, 9};
  ASSERT_EQ(kubox_native_bavf_scores(parts, boxes, 4, 0.5, out), 1);
  EXPECT_EQ(std::vector<double>(out, out + 4), (std::vector<double>{0.25, 0, 0, 0}));
  EXPECT_EQ(kubox_native_bavf_scores(nullptr, boxes, 4, 0.5, out), 0);
  EXPECT_EQ(kubox_native_bavf_scores(parts, nullptr, 4, 0.5, out), 0);
  EXPECT_EQ(kubox_native_bavf_scores(parts, boxes, 4, 0.5, nullptr), 0);
}

// The expected values fit reading prev as the current volume ratio, with new = prev + (merged -
// left - right) / shape and reward |prev - 1| - |new - 1|. For example, 1.5 + (1 - 2) / 2 = 1
// gives 0.5 - 0 = 0.5. A zero or NaN shape volume is refused with out untouched.
TEST(MergeBavfReward, ChangeOfVolumeTerm) {
  struct Case {
    const char* name;
    double prev, left, right, merged, shape;
    int result;
    double reward;
  };
  const Case cases[] = {
      {"merge keeps total", 1.0, 0.3, 0.2, 0.5, 2.0, 1, 0.0},
      {"merge brings ratio to 1", 1.5, 1.0, 1.0, 1.0, 2.0, 1, 0.5},
      {"merge moves ratio away", 1.0, 1.0, 1.0, 3.0, 2.0, 1, -0.5},
      {"zero shape volume", 1.0, 1, 1, 1, 0.0, 0, 0},
      {"NaN shape volume", 1.0, 1, 1, 1, kNaN, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double out = 42;
    EXPECT_EQ(kubox_native_merge_bavf_reward(c.prev, c.left, c.right, c.merged, c.shape, &out),
              c.result);
    EXPECT_EQ(out, c.result ? c.reward : 42.0);
  }
  EXPECT_EQ(kubox_native_merge_bavf_reward(1, 1, 1, 1, 1, nullptr), 0);
}

// Each direction averages the squared distance from every point to its nearest point in the other
// set, and the two means are added: origin against (1,0,0) gives 1 + 1 = 2.
TEST(SymmetricChamfer, SumOfMeanSquaredNearest) {
  const double origin[3] = {0, 0, 0};
  const double x1[3] = {1, 0, 0};
  const double pair[6] = {0, 0, 0, 2, 0, 0};
  double d = -1;
  ASSERT_EQ(kubox_native_symmetric_chamfer(origin, 1, x1, 1, &d), 1);
  EXPECT_EQ(d, 2.0);
  ASSERT_EQ(kubox_native_symmetric_chamfer(pair, 2, pair, 2, &d), 1);
  EXPECT_EQ(d, 0.0);
  ASSERT_EQ(kubox_native_symmetric_chamfer(pair, 2, origin, 1, &d), 1);
  EXPECT_EQ(d, 2.0);  // (0 + 4) / 2 one way, 0 the other

  // Null sets, empty sets or a null out are refused and d keeps -1.
  d = -1;
  EXPECT_EQ(kubox_native_symmetric_chamfer(nullptr, 1, x1, 1, &d), 0);
  EXPECT_EQ(kubox_native_symmetric_chamfer(origin, 1, nullptr, 1, &d), 0);
  EXPECT_EQ(kubox_native_symmetric_chamfer(origin, 0, x1, 1, &d), 0);
  EXPECT_EQ(kubox_native_symmetric_chamfer(origin, 1, x1, 0, &d), 0);
  EXPECT_EQ(kubox_native_symmetric_chamfer(origin, 1, x1, 1, nullptr), 0);
  EXPECT_EQ(d, -1.0);
}

}  // namespace
