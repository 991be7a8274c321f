/*
 * Tests the C functions of the box-action core. By these cases each box has 6 bounds times S
 * scales of axis actions plus one recenter action. Ids therefore run box·(6S+1) + bound·S + scale
 * index, with bound 6 standing for recenter. Functions return 1 on success and 0 on refusal, and
 * several tests check that a refusal writes nothing. Box arrays are flat rows of min x, y, z, then
 * max x, y, z.
 */
#include "quarn/kubox_native_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Scales are ±1, ±2, … up to ±2^(S/2-1) in ascending order: S = 6 has half 3, giving -4, -2, -1,
// 1, 2, 4.
TEST(ActionScales, PowersOfTwoBySignedHalf) {
  struct Case {
    size_t s;
    std::vector<double> scales;
  };
  const Case cases[] = {
      {2, {-1, 1}},
      {4, {-2, -1, 1, 2}},
      {6, {-4, -2, -1, 1, 2, 4}},
  };
  for (const Case& c : cases) {
    std::vector<double> out(c.s, 0.0);
    ASSERT_EQ(kubox_native_action_scales(c.s, out.data()), 1) << c.s;
    EXPECT_EQ(out, c.scales) << c.s;
  }
  // Large counts stay exact powers of two.
  std::vector<double> big(128);
  // S = 128 needs ±2^63 at the ends, which is still exact in a double.
  ASSERT_EQ(kubox_native_action_scales(128, big.data()), 1);
  EXPECT_EQ(big[0], -std::ldexp(1.0, 63));
  EXPECT_EQ(big[127], std::ldexp(1.0, 63));
}

TEST(ActionScales, OnlyCountWrapsAnInvalidScaleCount) {
  // Count is boxes × (6S + 1): 2 × 13 = 26 and 5 × 19 = 95, and S = 0 still gives one recenter per
  // box.
  EXPECT_EQ(kubox_native_action_count(2, 2), 26u);
  EXPECT_EQ(kubox_native_action_count(5, 3), 5u * 19u);
  EXPECT_EQ(kubox_native_action_count(5, 0), 5u);

  double scales[4] = {7, 7, 7, 7};
  size_t sizes[64];
  uint8_t mask[64];
  double bounds[6] = {0, 0, 0, 1, 1, 1};
  double out_bounds[6];
  // 0 and 3 are refused by every other function, which needs a positive even S. The array seeded
  // with 7 shows nothing was written.
  for (size_t bad : {size_t{0}, size_t{3}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(kubox_native_action_scales(bad, scales), 0);
    EXPECT_EQ(scales[0], 7.0);
    EXPECT_EQ(kubox_native_action_indices(1, bad, sizes), 0);
    EXPECT_EQ(kubox_native_opposite_actions(1, bad, sizes), 0);
    EXPECT_EQ(kubox_native_child_action_mask(13, 0, bad, nullptr, mask), 0);
    EXPECT_EQ(kubox_native_apply_axis_action(bounds, 1, 0, bad, 1.0, out_bounds), 0);
  }
  EXPECT_EQ(kubox_native_action_scales(2, nullptr), 0);
  EXPECT_EQ(kubox_native_action_indices(1, 2, nullptr), 0);
  EXPECT_EQ(kubox_native_opposite_actions(1, 2, nullptr), 0);
}

TEST(ActionIndices, TripletsInIdOrderWithRecenterLast) {
  // Seeded with 99 so any write past the expected 13 triplets shows.
  std::vector<size_t> out(3 * 26, 99);
  ASSERT_EQ(kubox_native_action_indices(1, 2, out.data()), 1);
  const std::vector<size_t> expected = {0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0, 2, 0,
                                        0, 2, 1, 0, 3, 0, 0, 3, 1, 0, 4, 0, 0, 4, 1,
                                        0, 5, 0, 0, 5, 1, 0, 6, 0};
  // One box with S = 2 gives triplets (box, bound, scale index), bound 6 being recenter with scale
  // 0; 13 triplets fill 39 entries.
  EXPECT_EQ(std::vector<size_t>(out.begin(), out.begin() + 39), expected);
  EXPECT_EQ(out[39], 99u);

  ASSERT_EQ(kubox_native_action_indices(2, 2, out.data()), 1);
  EXPECT_EQ((std::vector<size_t>{out[39], out[40], out[41]}), (std::vector<size_t>{1, 0, 0}));
  // Box 1 starts at id 13, so its first triplet sits at 39 and its recenter, id 25, sits at 75.
  EXPECT_EQ((std::vector<size_t>{out[75], out[76], out[77]}), (std::vector<size_t>{1, 6, 0}));

  out.assign(3, 99);
  // Zero boxes succeeds and writes nothing.
  EXPECT_EQ(kubox_native_action_indices(0, 2, out.data()), 1);
  EXPECT_EQ(out[0], 99u);
}

TEST(OppositeActions, SameBoundOtherSignRecenterItself) {
  std::vector<size_t> out(26);
  // Opposite keeps box and bound and mirrors scale index k to S-1-k, which has the same magnitude
  // with the other sign. Recenter (12 and 25) maps to itself.
  ASSERT_EQ(kubox_native_opposite_actions(2, 2, out.data()), 1);
  struct Case {
    size_t id, opposite;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 0}, Case{11, 10}, Case{12, 12}, Case{13, 14},
                        Case{24, 23}, Case{25, 25}}) {
    EXPECT_EQ(out[c.id], c.opposite) << c.id;
  }
  std::vector<size_t> out4(25);
  ASSERT_EQ(kubox_native_opposite_actions(1, 4, out4.data()), 1);
  // With S = 4, index 0 (-2) pairs with 3 (+2) and 1 with 2; id 24 is the single box's recenter.
  EXPECT_EQ((std::vector<size_t>{out4[0], out4[1], out4[2], out4[3], out4[24]}),
            (std::vector<size_t>{3, 2, 1, 0, 24}));
  // Every opposite is an involution.
  for (size_t a = 0; a < out4.size(); ++a) EXPECT_EQ(out4[out4[a]], a);
}

TEST(ChildActionMask, InheritsParentAndExcludesOpposite) {
  const std::vector<uint8_t> parent = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    const char* name;
    size_t num_actions, action;
    bool with_parent;
    int result;
    std::vector<size_t> set;  // bytes expected to be 1
  };
  // A byte of 1 marks an action the child may not take. The output starts as the parent copy, or
  // zeros for a null parent. It then gains the opposite of the action taken, or for recenter the
  // action itself. With S = 2, 14 actions end at id 13, whose opposite 14 is out of range. That
  // call returns 0, yet the output already holds the parent copy or zeros.
  const Case cases[] = {
      {"axis from null parent", 14, 0, false, 1, {1}},
      {"axis inherits parent", 14, 11, true, 1, {2, 10, 13}},
      {"recenter marks itself", 14, 12, true, 1, {2, 12, 13}},
      {"opposite outside the mask", 14, 13, true, 0, {2, 13}},
      {"opposite outside, null parent", 14, 13, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(c.num_actions, 7);
    EXPECT_EQ(kubox_native_child_action_mask(c.num_actions, c.action, 2,
                                             c.with_parent ? parent.data() : nullptr, out.data()),
              c.result);
    std::vector<uint8_t> expected(c.num_actions, 0);
    for (size_t i : c.set) expected[i] = 1;
    EXPECT_EQ(out, expected);
  }
}

TEST(ChildActionMask, InPlaceAndRefusals) {
  std::vector<uint8_t> mask(26, 0);
  mask[5] = 1;
  // Parent and output share one buffer. Action 13 blocks its opposite 14 and keeps mask[5].
  ASSERT_EQ(kubox_native_child_action_mask(26, 13, 2, mask.data(), mask.data()), 1);
  EXPECT_EQ(mask[5], 1);
  EXPECT_EQ(mask[14], 1);

  std::vector<uint8_t> untouched(14, 7);
  // Action 14 is out of range for 14 actions and is refused before anything is written.
  EXPECT_EQ(kubox_native_child_action_mask(14, 14, 2, nullptr, untouched.data()), 0);
  EXPECT_EQ(untouched, std::vector<uint8_t>(14, 7));
  EXPECT_EQ(kubox_native_child_action_mask(14, 0, 2, nullptr, nullptr), 0);
}

TEST(BoxArithmetic, VolumesValidityAndTotal) {
  struct Case {
    const char* name;
    double row[6];
    double volume;
    uint8_t valid;
  };
  // Volume is the product of extents only when every extent is positive. A zero extent, an
  // inverted one or a NaN gives volume 0 and validity 0, even where the product would be -1e12.
  const Case cases[] = {
      {"unit", {0, 0, 0, 1, 1, 1}, 1.0, 1},
      {"extents multiply", {-1, 0, 2, 1, 3, 6}, 24.0, 1},
      {"flat on one axis", {0, 0, 0, 1, 0, 1}, 0.0, 0},
      {"inverted with large others", {0, 0, 0, 1e6, -1, 1e6}, 0.0, 0},
      {"NaN bound", {0, 0, 0, kNaN, 1, 1}, 0.0, 0},
  };
  std::vector<double> bounds;
  for (const Case& c : cases) bounds.insert(bounds.end(), c.row, c.row + 6);
  const size_t n = std::size(cases);
  std::vector<double> volumes(n, -1);
  std::vector<uint8_t> valid(n, 9);
  double total = -1;
  ASSERT_EQ(kubox_native_bbox_volumes(bounds.data(), n, volumes.data()), 1);
  ASSERT_EQ(kubox_native_bbox_valid_mask(bounds.data(), n, valid.data()), 1);
  ASSERT_EQ(kubox_native_total_bbox_volume(bounds.data(), n, &total), 1);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(volumes[i], cases[i].volume) << cases[i].name;
    EXPECT_EQ(valid[i], cases[i].valid) << cases[i].name;
  }
  // Total sums the per-row volumes, invalid rows adding 0: 1 + 24 = 25.
  EXPECT_EQ(total, 25.0);

  // No boxes: success, total 0; null arrays fail without writing.
  double zero = -1;
  // Zero boxes is a valid empty sum.
  EXPECT_EQ(kubox_native_total_bbox_volume(bounds.data(), 0, &zero), 1);
  EXPECT_EQ(zero, 0.0);
  double keep = -1;
  EXPECT_EQ(kubox_native_total_bbox_volume(nullptr, 1, &keep), 0);
  EXPECT_EQ(keep, -1);
  EXPECT_EQ(kubox_native_bbox_volumes(bounds.data(), 1, nullptr), 0);
  EXPECT_EQ(kubox_native_bbox_valid_mask(nullptr, 1, valid.data()), 0);
}

TEST(BoxArithmetic, UnionHullAndVolume) {
  // Worked example: min x = min(0, -1) = -1 and max y = max(1, 3) = 3 come from row 2, and the
  // other bounds come from row 1, so the volume is 2 × 3 × 1 = 6.
  const double two[12] = {0, 0, 0, 1, 1, 1, -1, 0.5, kNaN, 0.5, 3, 0.5};
  double hull[6];
  ASSERT_EQ(kubox_native_bbox_union_bounds(two, 2, hull), 1);
  // A NaN in a later row never replaces anything; invalid rows take part.
  EXPECT_EQ(std::vector<double>(hull, hull + 6), (std::vector<double>{-1, 0, 0, 1, 3, 1}));
  double volume = -1;
  ASSERT_EQ(kubox_native_bbox_union_volume(two, 2, &volume), 1);
  EXPECT_EQ(volume, 6.0);

  ASSERT_EQ(kubox_native_bbox_union_bounds(two, 1, hull), 1);
  EXPECT_EQ(std::vector<double>(hull, hull + 6), (std::vector<double>{0, 0, 0, 1, 1, 1}));

  double untouched[6] = {9, 9, 9, 9, 9, 9};
  // Zero boxes has no hull and is refused, unlike the total volume.
  EXPECT_EQ(kubox_native_bbox_union_bounds(two, 0, untouched), 0);
  EXPECT_EQ(kubox_native_bbox_union_bounds(nullptr, 1, untouched), 0);
  EXPECT_EQ(untouched[0], 9.0);
  double v = -1;
  EXPECT_EQ(kubox_native_bbox_union_volume(two, 0, &v), 0);
  EXPECT_EQ(v, -1.0);
  EXPECT_EQ(kubox_native_bbox_union_volume(two, 1, nullptr), 0);
}

TEST(BoxArithmetic, CoverageMaskIsInclusiveAxisAligned) {
  const double box[6] = {0, 0, 0, 1, 2, 3};
  // Both faces count as inside. A NaN fails every comparison, and -1e-12 lies just below min y.
  const double points[] = {0.5, 1, 1.5,  // inside
                           0, 0, 0,      // corner
                           1, 2, 3,      // opposite corner
                           1.0000001, 1, 1,  // just outside
                           kNaN, 1, 1,   // NaN coordinate
                           0.5, -1e-12, 1};
  std::vector<uint8_t> mask(6, 9);
  ASSERT_EQ(kubox_native_coverage_mask(points, 6, box, mask.data()), 1);
  EXPECT_EQ(mask, (std::vector<uint8_t>{1, 1, 1, 0, 0, 0}));

  // Zero points succeed even with a null array.
  EXPECT_EQ(kubox_native_coverage_mask(nullptr, 0, box, mask.data()), 1);
  EXPECT_EQ(kubox_native_coverage_mask(nullptr, 1, box, mask.data()), 0);
  EXPECT_EQ(kubox_native_coverage_mask(points, 1, nullptr, mask.data()), 0);
  EXPECT_EQ(kubox_native_coverage_mask(points, 1, box, nullptr), 0);
}

TEST(ApplyAxisAction, MovesOneBoundByScaledUnit) {
  const std::vector<double> boxes = {0, 0, 0, 1, 1, 1, 10, 10, 10, 12, 12, 12};
  struct Case {
    const char* name;
    size_t action, s;
    double unit;
    size_t changed;  // index into the flat bounds, or 12 for none
    double value;
  };
  // Action 11 is bound 5 (max z) × 2 + scale 1 (+1), so 1 + 0.5 = 1.5 at flat index 5. With S = 4,
  // action 44 is box 1 (25) + bound 4 (max y) × 4 + scale 3 (+2), so 12 + 2 = 14 at index 10.
  // Recenter leaves these bounds unchanged. Action 3 with S = 4 moves min x to 2, past max x 1,
  // and is still accepted.
  const Case cases[] = {
      {"box 0 min x by -1", 0, 2, 0.5, 0, -0.5},
      {"box 0 max z by +1", 11, 2, 0.5, 5, 1.5},
      {"box 0 recenter", 12, 2, 0.5, 12, 0},
      {"box 1 min x by -1", 13, 2, 0.25, 6, 9.75},
      {"S=4 box 1 max y by +2", 25 + 4 * 4 + 3, 4, 1.0, 10, 12 + 2.0},
      {"flattening is allowed", 3, 4, 1.0, 0, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> out(12, -7);
    ASSERT_EQ(kubox_native_apply_axis_action(boxes.data(), 2, c.action, c.s, c.unit, out.data()),
              1);
    std::vector<double> expected = boxes;
    if (c.changed < 12) expected[c.changed] = c.value;
    EXPECT_EQ(out, expected);
  }
  // In place, and refusals leave the output untouched.
  std::vector<double> inplace = boxes;
  // With S = 2, action 4 is bound 2 (min z) at scale -1, so 0 - 1 = -1, read and written in the
  // same array.
  ASSERT_EQ(kubox_native_apply_axis_action(inplace.data(), 2, 4, 2, 1.0, inplace.data()), 1);
  EXPECT_EQ(inplace[2], -1.0);
  std::vector<double> out(12, -7);
  // Id 26 is one past the last of 2 × 13.
  EXPECT_EQ(kubox_native_apply_axis_action(boxes.data(), 2, 26, 2, 1.0, out.data()), 0);
  EXPECT_EQ(kubox_native_apply_axis_action(nullptr, 2, 0, 2, 1.0, out.data()), 0);
  EXPECT_EQ(kubox_native_apply_axis_action(boxes.data(), 2, 0, 2, 1.0, nullptr), 0);
  EXPECT_EQ(out, std::vector<double>(12, -7));
}

TEST(PointInOrientedBounds, RotationAppliedAndInclusive) {
  using kubox_native_core::point_in_oriented_bounds;
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double bounds[6] = {0, 0, 0, 1, 2, 3};
  // Identity matches the axis-aligned inclusive test.
  const double probes[][3] = {{0, 0, 0}, {1, 2, 3}, {0.5, 2.5, 1}, {-0.1, 1, 1}, {kNaN, 1, 1}};
  for (const auto& p : probes) {
    uint8_t covered = 0;
    ASSERT_EQ(kubox_native_coverage_mask(p, 1, bounds, &covered), 1);
    // With the identity, the result must equal coverage_mask for every probe.
    EXPECT_EQ(point_in_oriented_bounds(p, bounds, identity), covered == 1);
  }
  // Axes swapped: local x = world y, local y = world x.
  const double swap_xy[9] = {0, 1, 0, 1, 0, 0, 0, 0, 1};
  // Under the swap, (1.5, 0.5, 1) is tested as local (0.5, 1.5, 1), inside [0,1]×[0,2]×[0,3]. With
  // the identity, x = 1.5 exceeds 1.
  const double p[3] = {1.5, 0.5, 1};
  EXPECT_TRUE(point_in_oriented_bounds(p, bounds, swap_xy));
  EXPECT_FALSE(point_in_oriented_bounds(p, bounds, identity));
}

}  // namespace
