/*
 * Tests helpers that move data between nested rows and flat arrays for the native core: status and
 * finiteness checks, row-width validation, overflow-checked action array sizes, narrowing to float
 * and 32-bit faces, boolean masks, bit-exact float keys and null pointers for empty buffers.
 * Failures are runtime_error with the message shown, except size overflow, which is length_error.
 */
#include "quarn/module/kernels/conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using kubox_quarn::DoubleRows;
using kubox_quarn::SizeRows;

// Returns the runtime_error message, or a marker that matches no expected message, so a missing
// throw fails the comparison.
template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(ModuleConversions, StatusAndFiniteChecks) {
  // Only a status of 0 fails; any other value, negative included, passes.
  EXPECT_NO_THROW(kubox_quarn::require_status(1, "x"));
  EXPECT_NO_THROW(kubox_quarn::require_status(-3, "x"));
  EXPECT_EQ(error_of([] { kubox_quarn::require_status(0, "native thing failed"); }),
            "native thing failed");

  const double inf = std::numeric_limits<double>::infinity();
  for (double ok : {0.0, -0.0, 1e308, -1e308, std::numeric_limits<double>::max(),
                    std::numeric_limits<double>::denorm_min()}) {
    // Finite values come back unchanged, including -0.0, the largest double and the smallest
    // denormal.
    EXPECT_EQ(kubox_quarn::finite_or_throw(ok, "bad"), ok);
  }
  for (double bad : {std::nan(""), inf, -inf}) {
    EXPECT_EQ(error_of([&] { kubox_quarn::finite_or_throw(bad, "bad value"); }), "bad value");
  }
}

TEST(ModuleConversions, RowWidthsAreCheckedBeforeFlattening) {
  const DoubleRows good = {{0, 0, 0, 1, 1, 1}, {1, 2, 3, 4, 5, 6}};
  EXPECT_EQ(kubox_quarn::flatten_double_rows(good, 6, "bounds"),
            (std::vector<double>{0, 0, 0, 1, 1, 1, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(kubox_quarn::flatten_double_rows({}, 6, "bounds").empty());

  // Only the third row is short, so every row must be checked, not just the first; the message
  // names the array.
  const DoubleRows third_short = {{0, 0, 0, 1, 1, 1}, {0, 0, 0, 1, 1, 1}, {0, 0, 0, 1, 1}};
  EXPECT_EQ(error_of([&] { kubox_quarn::flatten_double_rows(third_short, 6, "bounds"); }),
            "bounds rows must have width 6");
  EXPECT_EQ(error_of([] { kubox_quarn::flatten_size_t_rows({{0, 1, 2}}, 4, "voxels"); }),
            "voxels rows must have width 4");
  EXPECT_EQ(error_of([] { kubox_quarn::flatten_vertices_float({{0, 1}}); }),
            "vertices rows must have width 3");
  EXPECT_EQ(error_of([] { kubox_quarn::flatten_faces_uint32({{0, 1, 2, 3}}); }),
            "faces rows must have width 3");
}

TEST(ModuleConversions, ActionArraySizesNeverWrap) {
  // The size is num_bbox * (6 * scale + 1) * per_action: 3 * 13 = 39, 1 * 13 * 3 = 39, and scale 0
  // leaves one action per box. Every too-large case must throw length_error, including (max - 1) /
  // 6 scales, where the per-box count fits but doubling it does not.
  EXPECT_EQ(kubox_quarn::action_array_size(3, 2), 39u);
  EXPECT_EQ(kubox_quarn::action_array_size(1, 2, 3), 39u);
  EXPECT_EQ(kubox_quarn::action_array_size(0, 2), 0u);
  EXPECT_EQ(kubox_quarn::action_array_size(5, 0), 5u);
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  const std::size_t inverse_of_13 = 0x4ec4ec4ec4ec4ec5u;  // 13 * this wraps to 1
  const struct {
    std::size_t num_bbox, num_action_scale, per_action;
  } too_large[] = {
      {inverse_of_13, 2, 1}, {max / 13 + 1, 2, 1}, {1, max / 6 + 1, 1},
      {1, (max - 1) / 6, 2}, {max / 39 + 1, 2, 3},
  };
  for (const auto& c : too_large) {
    EXPECT_THROW(kubox_quarn::action_array_size(c.num_bbox, c.num_action_scale, c.per_action),
                 std::length_error)
        << c.num_bbox << " " << c.num_action_scale << " " << c.per_action;
  }
}

TEST(ModuleConversions, UnflattenCutsRowsInOrder) {
  EXPECT_EQ(kubox_quarn::unflatten_double_rows({1, 2, 3, 4, 5, 6}, 3),
            (DoubleRows{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_TRUE(kubox_quarn::unflatten_double_rows({}, 6).empty());
  EXPECT_EQ(kubox_quarn::unflatten_size_t_rows({0, 1, 2, 3, 4, 5, 6, 7}, 4),
            (SizeRows{{0, 1, 2, 3}, {4, 5, 6, 7}}));
}

TEST(ModuleConversions, BridgeFormsNarrowWithoutLosingIndices) {
  const auto vertices = kubox_quarn::flatten_vertices_float({{0.1, 0.2, 0.3}});
  EXPECT_EQ(vertices, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(kubox_quarn::flatten_faces_uint32({{0, 1, 2}}),
            (std::vector<std::uint32_t>{0, 1, 2}));
  // 2^32 would wrap to 0 and silently name the first vertex.
  const std::size_t wide = std::size_t{1} << 32;
  EXPECT_EQ(error_of([&] { kubox_quarn::flatten_faces_uint32({{0, 1, wide}}); }),
            "faces index does not fit in 32 bits");
  // An index must be below the vertex count, so 3 fails for three vertices and 2^32 fails for
  // eight.
  EXPECT_TRUE(kubox_quarn::face_indices_in_range({{0, 1, 2}}, 3));
  EXPECT_FALSE(kubox_quarn::face_indices_in_range({{0, 1, 3}}, 3));
  EXPECT_FALSE(kubox_quarn::face_indices_in_range({{0, 1, wide}}, 8));
}

TEST(ModuleConversions, MasksKeysAndNullArrays) {
  EXPECT_EQ(kubox_quarn::bool_mask_to_u8({true, false, true}),
            (std::vector<std::uint8_t>{1, 0, 1}));
  // Any nonzero byte reads as true.
  EXPECT_EQ(kubox_quarn::u8_mask_to_bool({0, 2, 1}), (std::vector<bool>{false, true, true}));

  // The key is the bit pattern in hex, so 0.0 and -0.0, which compare equal, get different keys.
  EXPECT_EQ(kubox_quarn::float_bits_key(1.0), "3ff0000000000000");
  EXPECT_EQ(kubox_quarn::float_bits_key(-0.0), "8000000000000000");
  EXPECT_EQ(kubox_quarn::float_bits_key(0.0), "0000000000000000");

  std::vector<double> empty;
  std::vector<double> one{1.0};
  // An empty vector yields nullptr rather than whatever data() returns for it.
  EXPECT_EQ(kubox_quarn::data_or_null(empty), nullptr);
  EXPECT_EQ(kubox_quarn::data_or_null(one), one.data());
}

}  // namespace
