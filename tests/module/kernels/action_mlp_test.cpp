/*
 * Tests the feature vector built for one candidate action, the decoding of an action id into box,
 * bound and signed scale, the conversion of a raw box count, and the one-hidden-layer tanh network
 * that turns features into a logit and a value. Action ids are grouped per box, 6 * S + 1 per box,
 * with the last local id being the recenter action. The expected sizes follow 52 + max(M, max(A,
 * 1)) plus one column per category.
 */
#include "quarn/module/kernels/action_mlp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace kubox_quarn {
namespace {

using Vec = std::vector<double>;

// Copies count features starting at from, so each block of the layout can be compared on its own.
Vec slice(const Vec& x, std::size_t from, std::size_t count) {
    return Vec(x.begin() + static_cast<long>(from), x.begin() + static_cast<long>(from + count));
}

TEST(ActionFeatures, FirstAxisActionWithEmptyContext) {
    // Action 0 at S = 2 is bound 0 with scale index 0, the shrinking step s = -1, on box 0 of a
    // context left at its defaults.
    const Vec x = action_features_quarn(0, 2, 2, MlpContextValues{}, MlpBoxGeometry{}, {});
    ASSERT_EQ(x.size(), 54u);
    EXPECT_EQ(slice(x, 0, 12), (Vec{1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0}));
    EXPECT_EQ(slice(x, 12, 11), (Vec{0, 0, 0, 0, 1, 0, 1, 0, -1, 1, 0}));
    EXPECT_EQ(slice(x, 23, 19),
              (Vec{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(std::signbit(x[23 + 12]));  // delta = 0 times -1
    EXPECT_EQ(slice(x, 42, 12), (Vec{1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0}));
}

TEST(ActionFeatures, RecenterActionHasNoSideScaleOrAxis) {
    // Local id 12 equals 6 * S at S = 2, the recenter action, so its scale and bound columns stay
    // zero.
    const Vec x = action_features_quarn(12, 2, 2, MlpContextValues{}, MlpBoxGeometry{}, {});
    ASSERT_EQ(x.size(), 54u);
    EXPECT_EQ(slice(x, 12, 11), (Vec{0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(x[23], 0.0);
    EXPECT_EQ(x[24], 0.0);
    EXPECT_EQ(slice(x, 23 + 12, 4), (Vec{0, 0, 0, 0}));
    EXPECT_EQ(slice(x, 42, 12), (Vec{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}));
}

TEST(ActionFeatures, ScaleCountsAndDecoding) {
    struct Case {
        std::size_t a, m;
        std::uint64_t action;
        std::size_t size;
        double scale_position, s_over_smax;
    };
    const Case cases[] = {
        {0, 1, 0, 53, 0.0, -1.0},   // A = 0 reads as 1: 7 ids per box
        {0, 1, 7, 53, 0.0, -1.0},   // box 1
        {2, 4, 1, 56, 1.0, 1.0},    // scale one-hot of max(M, A1) = 4
        {2, 1, 1, 54, 1.0, 1.0},
        {4, 4, 3, 56, 1.0, 1.0},    // s = 2, smax = 2
        {4, 4, 0, 56, 0.0, -1.0},   // s = -2
    };
    for (const Case& c : cases) {
        const Vec x = action_features_quarn(c.action, c.a, c.m, MlpContextValues{},
                                            MlpBoxGeometry{}, {});
        EXPECT_EQ(x.size(), c.size);
        EXPECT_EQ(x[12 + 10], c.scale_position);
        EXPECT_EQ(x[12 + 8], c.s_over_smax);
    }
    EXPECT_EQ(decode_mlp_action_quarn(7, 0).box, 1u);
}

// Indices below the middle give negative steps and the rest positive ones; with SIZE_MAX scales
// the index passes 2^63, index 2^63 + 5 must give 64, index 2^63 - 2 gives -1, and the outermost
// indices overflow to minus and plus infinity rather than wrapping.
TEST(ActionFeatures, SignedScaleForAnyScaleCount) {
    struct Case {
        std::size_t a1;
        std::uint64_t scale_index;
        double s;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::uint64_t top = std::uint64_t{1} << 63;
    const Case cases[] = {
        {2, 0, -1.0},
        {2, 1, 1.0},
        {4, 0, -2.0},
        {4, 3, 2.0},
        {1, 0, -1.0},  // half is at least 1
        // Scale counts and indices beyond the signed 64-bit range.
        {SIZE_MAX, top + 5, 64.0},
        {SIZE_MAX, top - 2, -1.0},
        {SIZE_MAX, 0, -inf},
        {SIZE_MAX, SIZE_MAX - 1, inf},
    };
    for (const Case& c : cases) {
        MlpActionDecode d;
        d.scale_index = c.scale_index;
        EXPECT_EQ(action_scale_value_quarn(d, c.a1), c.s) << c.a1 << " " << c.scale_index;
    }
    MlpActionDecode recenter;
    recenter.recenter = true;
    // Recenter has no scale, so it reads 0 whatever the scale count.
    EXPECT_EQ(action_scale_value_quarn(recenter, 2), 0.0);
}

TEST(ActionFeatures, ScaleCountTooLargeForAnyVectorFailsAtOnce) {
    // Each pair makes the column count pass SIZE_MAX once the fixed columns and the two categories
    // are added, so the function must throw length_error before building any vector.
    const std::size_t counts[][2] = {{SIZE_MAX, 2}, {2, SIZE_MAX}, {SIZE_MAX - 40, 0}};
    for (const auto& c : counts) {
        EXPECT_THROW(action_features_quarn(0, c[0], c[1], MlpContextValues{}, MlpBoxGeometry{},
                                           {"a", "b"}),
                     std::length_error)
            << c[0] << " " << c[1];
    }
}

TEST(ActionFeatures, CategoryAndBoundsGeometry) {
    MlpContextValues ctx;
    ctx.category = "chair";
    ctx.action_unit = 0.5;
    ctx.volume_sum = 2.0;
    ctx.num_bbox = 4.0;
    MlpBoxGeometry box;
    box.bounds = std::array<double, 6>{0, 0, 0, 1, 2, 1};
    // Action 6 with S = 2: bound 3 (max x), scale index 0, s = -1: shrinks.
    const Vec x = action_features_quarn(6, 2, 2, ctx, box, {"table", "chair", ""});
    // Three categories add three columns, giving 57, and chair, the second, is the one set.
    ASSERT_EQ(x.size(), 57u);
    EXPECT_EQ(slice(x, 12, 3), (Vec{0, 1, 0}));
    const std::size_t g = 15 + 11;
    EXPECT_EQ(slice(x, 15, 3), (Vec{0.0, -1.5 / 4.0, 0.75}));
    EXPECT_EQ(slice(x, g, 12), (Vec{0, 1, 1, 1, 2, 1, 1, std::log1p(1.0), 0.5, 1, 0.5, 0.5}));
    EXPECT_EQ(slice(x, g + 12, 7), (Vec{-0.5, 0.5, 1, 0, 0.5, -0.5, 0}));
    // Moving max x below min x leaves an invalid box.
    ctx.action_unit = 2.0;
    const Vec y = action_features_quarn(6, 2, 2, ctx, box, {});
    EXPECT_EQ(slice(y, 12 + 11 + 16, 3), (Vec{0.0, -1.0, 1.0}));
}

// Conversion truncates toward zero, maps negatives and NaN to 0 and saturates infinity and huge
// values at UINT64_MAX, so every input has a defined result.
TEST(ActionFeatures, BoxCountConversionIsDefinedForAnyValue) {
    struct Case {
        double in;
        std::uint64_t out;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {3.9, 3}, {-2.0, 0}, {std::nan(""), 0}, {inf, UINT64_MAX}, {1e30, UINT64_MAX},
        {-inf, 0}, {0.0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(mlp_box_count_quarn(c.in), c.out) << c.in;
    MlpContextValues ctx;
    ctx.num_bbox = std::nan("");
    const Vec x = action_features_quarn(13, 2, 2, ctx, MlpBoxGeometry{}, {});
    EXPECT_TRUE(std::isnan(x[6]));  // the raw value still propagates
    EXPECT_EQ(x[12], 0.5);          // box 1 of max(2, 0) boxes
}

// Input weights are indexed by input, then hidden unit: h0 = tanh(0.4 * 1 + 1.0 * 0.5 + 0.1) and
// h1 = tanh(0.4 * 2 - 0.2). Two biases give two hidden units, so the 99 and the input 5.0 are
// never used, and the single output weight reads only h0.
TEST(ActionMlp, ForwardTruncatesToTheShorterLengths) {
    ActionMlpWeights w;
    w.action_input_weights = {{1.0, 2.0, 99.0}, {0.5}};
    w.action_hidden_bias = {0.1, -0.2};
    w.action_output_weights = {2.0};
    w.action_output_bias = 0.3;
    const Vec x{0.4, 1.0, 5.0};
    const double h0 = std::tanh(1.0 * 0.5 + (0.4 * 1.0 + 0.1));
    const auto [logit, value] = action_mlp_logit_value_quarn(x, w);
    EXPECT_DOUBLE_EQ(logit, 0.3 + h0 * 2.0);
    EXPECT_EQ(value, 0.0);
    // A value bias without value weights leaves the value at 0.
    w.action_value_output_bias = 7.0;
    EXPECT_EQ(action_mlp_logit_value_quarn(x, w).second, 0.0);
    // Three value weights over two hidden units use only the first two, giving 7 + h0 + h1.
    w.action_value_output_weights = {1.0, 1.0, 1.0};
    const double h1 = std::tanh(0.4 * 2.0 + -0.2);
    EXPECT_DOUBLE_EQ(action_mlp_logit_value_quarn(x, w).second, 7.0 + (h0 + h1));
    EXPECT_TRUE(action_mlp_weights_present(w));
    // Without output weights the network counts as absent.
    w.action_output_weights.clear();
    EXPECT_FALSE(action_mlp_weights_present(w));
}

}  // namespace
}  // namespace kubox_quarn
