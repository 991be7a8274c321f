/*
 * Builds the action network's input vector for one action id and evaluates the network's single
 * tanh hidden layer into a logit and a value. decode_mlp_action_quarn splits an id into box, bound
 * or recenter, and scale index. action_features_quarn then appends, in a fixed order, the context
 * values, category flags, action values, geometry values and one-hot blocks for coord pair, coord
 * and scale. action_mlp_logit_value_quarn reads that vector against ActionMlpWeights and uses only
 * the part where sizes overlap.
 */
#include "quarn/module/kernels/action_mlp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kubox_quarn {

namespace {

// The clamp keeps the narrowing cast to int from overflowing for exponents outside int's range.
double pow2(long long exponent) {
    // Beyond +-4096 the power is already infinite or zero.
    return std::ldexp(1.0, static_cast<int>(std::clamp<long long>(exponent, -4096, 4096)));
}

// 2^exponent for an unsigned exponent of any size.
double pow2_unsigned(std::uint64_t exponent) {
    // Capping before the signed cast keeps exponents above the long long range from turning
    // negative.
    return pow2(static_cast<long long>(std::min<std::uint64_t>(exponent, 4096)));
}

// Appends 12 values. With the other blocks these make up the 52 fixed entries, so adding or
// dropping one moves every later position the weights are read against.
void append_context_block(std::vector<double>& x, const MlpContextValues& c) {
    x.push_back(1.0);
    x.push_back(c.bvs);
    x.push_back(c.bvs - 1.0);
    x.push_back(std::fabs(c.bvs - 1.0));
    x.push_back(c.step_fraction);
    x.push_back(c.action_unit);
    x.push_back(c.num_bbox * 0.03125);
    x.push_back(c.cover_penalty / 100.0);
    x.push_back(c.pen_rate);
    x.push_back(c.not_updated_fraction);
    x.push_back(c.best_reward);
    x.push_back(c.escape_active ? 1.0 : 0.0);
}

void append_action_block(std::vector<double>& x, const MlpActionDecode& d, std::size_t a,
                         std::size_t a1, double s, double smax, std::uint64_t n) {
    const std::uint64_t denom_count = std::max<std::uint64_t>(d.box + 1, n);
    const double box = static_cast<double>(d.box);
    const double denom = static_cast<double>(denom_count);
    x.push_back(box / denom);
    x.push_back((box - 0.5 * static_cast<double>(denom_count - 1)) / denom);
    x.push_back(static_cast<double>(denom_count - d.box - 1) / denom);
    // Equals 1.0 for the recenter action, whose local index is 6 * A1.
    x.push_back(static_cast<double>(d.local) / static_cast<double>(6 * a1));
    x.push_back(d.recenter ? 0.0 : 1.0);
    x.push_back(d.recenter ? 1.0 : 0.0);
    x.push_back(!d.recenter && d.coord % 2 == 0 ? 1.0 : 0.0);
    x.push_back(!d.recenter && d.coord % 2 == 1 ? 1.0 : 0.0);
    // Lies in [-1, 1] for even A1: with A1 = 4, s is one of -2, -1, 1, 2 and smax is 2.
    x.push_back(s / smax);
    x.push_back(std::fabs(s) / smax);
    // Tests the raw count a, not A1, so a of 0 or 1 gives 0 and the divisor A1 - 1 is never zero.
    x.push_back(a > 1 ? static_cast<double>(d.scale_index) / static_cast<double>(a1 - 1) : 0.0);
}

// Appends 19 values about the chosen box before and after the move. Given bounds, stored as three
// minima then three maxima, the move adds delta = action_unit * s to the one bound. Without
// bounds, the caller's scalars are used as given, including after-move volume and validity.
void append_geometry_block(std::vector<double>& x, const MlpActionDecode& d, double s,
                           const MlpContextValues& c, const MlpBoxGeometry& box) {
    const bool min_bound = !d.recenter && d.coord < 3;
    const bool max_bound = !d.recenter && d.coord >= 3;
    const double delta = d.recenter ? 0.0 : c.action_unit * s;
    double dx = 0.0, dy = 0.0, dz = 0.0, cx = 0.0, cy = 0.0, cz = 0.0, vol = 0.0;
    double new_vol = 0.0;
    bool valid = false;
    bool invalid_after = false;
    if (box.bounds) {
        const std::array<double, 6>& b = *box.bounds;
        dx = std::max(0.0, b[3] - b[0]);
        dy = std::max(0.0, b[4] - b[1]);
        dz = std::max(0.0, b[5] - b[2]);
        cx = (b[0] + b[3]) * 0.5;
        cy = (b[1] + b[4]) * 0.5;
        cz = (b[2] + b[5]) * 0.5;
        vol = dx * dy * dz;
        valid = vol > 0.0;
        std::array<double, 6> moved = b;
        // The recenter guard also keeps coord 6 from indexing past the six bounds.
        if (!d.recenter) moved[d.coord] += delta;
        const double ex = moved[3] - moved[0];
        const double ey = moved[4] - moved[1];
        const double ez = moved[5] - moved[2];
        // Any non-positive extent marks the moved box invalid with zero volume. For example, x
        // from 0 to 1 with delta 1.5 on coord 0 gives extent -0.5.
        if (ex <= 0.0 || ey <= 0.0 || ez <= 0.0) {
            new_vol = 0.0;
            invalid_after = true;
        } else {
            new_vol = ex * ey * ez;
        }
    } else {
        const MlpBoxScalars& sc = box.scalars;
        dx = sc.dx;
        dy = sc.dy;
        dz = sc.dz;
        cx = sc.cx;
        cy = sc.cy;
        cz = sc.cz;
        vol = sc.volume;
        valid = vol > 0.0 && dx > 0.0 && dy > 0.0 && dz > 0.0;
        new_vol = sc.new_volume;
        invalid_after = sc.invalid_after;
    }
    // The floor keeps the volume ratios finite when the context's sum is zero or negative.
    const double vs = std::max(1e-12, c.volume_sum);
    x.push_back(min_bound ? 1.0 : 0.0);
    x.push_back(max_bound ? 1.0 : 0.0);
    x.push_back(valid ? 1.0 : 0.0);
    x.push_back(dx);
    x.push_back(dy);
    x.push_back(dz);
    x.push_back(vol / vs);
    x.push_back(std::log1p(std::max(0.0, vol / vs)));
    x.push_back(cx);
    x.push_back(cy);
    x.push_back(cz);
    x.push_back(std::min({dx, dy, dz}) / std::max(1e-12, std::max({dx, dy, dz})));
    x.push_back(delta);
    x.push_back(std::fabs(delta));
    // Raising a minimum or lowering a maximum shrinks the box, and the next flag marks growing.
    // Both flags are 0 for recenter and for delta 0.
    x.push_back((min_bound && delta > 0.0) || (max_bound && delta < 0.0) ? 1.0 : 0.0);
    x.push_back((min_bound && delta < 0.0) || (max_bound && delta > 0.0) ? 1.0 : 0.0);
    x.push_back(new_vol / vs);
    x.push_back(new_vol / vs - vol / vs);
    x.push_back(invalid_after ? 1.0 : 0.0);
}

}  // namespace

// Each box owns 6 * A1 + 1 consecutive ids: A1 scales for each of six bounds, then one recenter
// id. With A1 = 4 the block is 25 ids, so id 30 is box 1, coord 1, scale index 1, and id 24 is box
// 0's recenter.
MlpActionDecode decode_mlp_action_quarn(std::uint64_t action,
                                        std::size_t action_num_action_scale) {
    const std::uint64_t a1 = std::max<std::uint64_t>(action_num_action_scale, 1);
    const std::uint64_t per_box = 6 * a1 + 1;
    MlpActionDecode d;
    d.box = action / per_box;
    d.local = action % per_box;
    d.recenter = d.local == 6 * a1;
    d.coord = d.recenter ? 6 : d.local / a1;
    d.scale_index = d.recenter ? 0 : d.local % a1;
    return d;
}

// With A1 = 4, half is 2 and scale indices 0..3 give -2, -1, 1, 2. With A1 = 1, index 0 gives -1.
double action_scale_value_quarn(const MlpActionDecode& decoded, std::size_t a1) {
    if (decoded.recenter) return 0.0;
    // Unsigned throughout: scale counts beyond the signed range must not
    // wrap into negative indices.
    const std::uint64_t half = std::max<std::uint64_t>(1, a1 / 2);
    const std::uint64_t s = decoded.scale_index;
    if (s < half) return -pow2_unsigned(half - 1 - s);
    return pow2_unsigned(s - half);
}

std::uint64_t mlp_box_count_quarn(double num_bbox) {
    if (!(num_bbox > 0.0)) return 0;  // negative values and NaN
    constexpr double kLimit = 18446744073709551616.0;  // 2^64
    // Doubles at or above 2^64 cannot be cast to uint64_t without undefined behaviour, so they
    // saturate. Smaller values are truncated toward zero by the cast.
    if (num_bbox >= kLimit) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(num_bbox);
}

std::vector<double> action_features_quarn(std::uint64_t action,
                                          std::size_t action_num_action_scale,
                                          std::size_t model_num_action_scale,
                                          const MlpContextValues& context,
                                          const MlpBoxGeometry& box,
                                          const std::vector<std::string>& categories) {
    const std::size_t a = action_num_action_scale;
    const std::size_t a1 = std::max<std::size_t>(a, 1);
    const MlpActionDecode d = decode_mlp_action_quarn(action, a);
    const double s = action_scale_value_quarn(d, a1);
    const double smax = a1 / 2 >= 1 ? pow2(static_cast<long long>(a1 / 2) - 1) : 1.0;
    // At least M scale slots keep the model's layout when this search uses fewer scales. With more
    // scales the vector grows past M.
    const std::size_t scale_slots = std::max(model_num_action_scale, a1);

    // The length saturates instead of wrapping around, so a scale count too
    // large for any vector fails here (length error) rather than growing the
    // vector until memory runs out.
    const std::size_t fixed = 52 + categories.size();
    const std::size_t length = scale_slots > SIZE_MAX - fixed ? SIZE_MAX : fixed + scale_slots;
    std::vector<double> x;
    x.reserve(length);
    append_context_block(x, context);
    for (const std::string& category : categories) {
        // Exact string match. A category not in the list sets no entry, and repeated names each
        // set their copy.
        x.push_back(category == context.category ? 1.0 : 0.0);
    }
    append_action_block(x, d, a, a1, s, smax, mlp_box_count_quarn(context.num_bbox));
    append_geometry_block(x, d, s, context, box);
    for (std::uint64_t i = 0; i < 3; ++i) {
        x.push_back(!d.recenter && d.coord / 2 == i ? 1.0 : 0.0);
    }
    for (std::uint64_t i = 0; i < 7; ++i) x.push_back(d.coord == i ? 1.0 : 0.0);
    for (std::size_t i = 0; i < scale_slots; ++i) {
        x.push_back(!d.recenter && d.scale_index == i ? 1.0 : 0.0);
    }
    return x;
}

bool action_mlp_weights_present(const ActionMlpWeights& weights) {
    return !weights.action_input_weights.empty() && !weights.action_hidden_bias.empty() &&
           !weights.action_output_weights.empty();
}

// The hidden width is the bias length. Features beyond the input rows, and row entries beyond the
// width, are skipped, so a vector longer than the model expects still evaluates.
std::pair<double, double> action_mlp_logit_value_quarn(const std::vector<double>& features,
                                                       const ActionMlpWeights& weights) {
    std::vector<double> hidden = weights.action_hidden_bias;
    const std::size_t h_count = hidden.size();
    const std::size_t f_count = std::min(features.size(), weights.action_input_weights.size());
    for (std::size_t f = 0; f < f_count; ++f) {
        const std::vector<double>& row = weights.action_input_weights[f];
        const std::size_t limit = std::min(h_count, row.size());
        for (std::size_t h = 0; h < limit; ++h) hidden[h] = features[f] * row[h] + hidden[h];
    }
    for (double& value : hidden) value = std::tanh(value);

    double logit_sum = 0.0;
    const std::size_t out_count = std::min(h_count, weights.action_output_weights.size());
    for (std::size_t h = 0; h < out_count; ++h) {
        logit_sum += hidden[h] * weights.action_output_weights[h];
    }
    const double logit = weights.action_output_bias + logit_sum;

    double value = 0.0;
    if (!weights.action_value_output_weights.empty()) {
        double value_sum = 0.0;
        const std::size_t v_count = std::min(h_count, weights.action_value_output_weights.size());
        for (std::size_t h = 0; h < v_count; ++h) {
            value_sum += hidden[h] * weights.action_value_output_weights[h];
        }
        value = weights.action_value_output_bias + value_sum;
    }
    return {logit, value};
}

}  // namespace kubox_quarn
