/*
 * Turns a Python context dictionary into the plain structs the network kernels take, then runs the
 * kernels once per action. read_context_values gathers the scalar context, read_box_geometry takes
 * one box's shape from the first of three sources it finds, and logits_values_for combines both
 * with the decoded action into features and a forward pass. The free function and the policy class
 * share that path. The class stores and checks the weights once at construction; the free function
 * builds and checks them on every call.
 */
#include "quarn/module/python/action_mlp.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <pybind11/stl.h>

#include "quarn/module/python/readers.h"

namespace py = pybind11;

namespace kubox_quarn {

namespace {

// Bounds are read from these keys only when all six are present.
constexpr const char* kBoundKeys[6] = {"bbox_min_x", "bbox_min_y", "bbox_min_z",
                                       "bbox_max_x", "bbox_max_y", "bbox_max_z"};

bool dict_has(const py::dict& ctx, const char* key) { return ctx.contains(py::str(key)); }

// A Python str is itself a sequence, so text is excluded here and never read as a row of numbers.
bool is_non_text_sequence(const py::handle& value) {
    return PySequence_Check(value.ptr()) && !py::isinstance<py::str>(value);
}

// The value of key, or of fallback_key when key is missing or None.
py::object value_with_fallback(const py::dict& ctx, const char* key, const char* fallback_key) {
    py::object value = dict_get_object(ctx, key);
    if (value.is_none()) value = dict_get_object(ctx, fallback_key);
    return value;
}

// Only a truthy value is cast to float; any falsy one gives 0.0.
double truthy_float_or_zero(const py::object& value) {
    return object_truthy(value) ? value.cast<double>() : 0.0;
}

MlpContextValues read_context_values(const py::dict& ctx) {
    MlpContextValues c;
    c.bvs = context_double_or(ctx, "bvs", 1.0);
    const double step = context_double_or(ctx, "step", 0.0);
    // With max_step present the divisor is max_step floored at 1, so step 30 with max_step 0 gives
    // 30; without max_step the divisor is 150.
    if (dict_has(ctx, "max_step")) {
        c.step_fraction = step / std::max(1.0, context_double_or(ctx, "max_step", 0.0));
    } else {
        c.step_fraction = step / 150.0;
    }
    c.action_unit = context_double_or(ctx, "action_unit", 0.0);
    c.num_bbox = context_double_or(ctx, "num_bbox", 0.0);
    c.cover_penalty = context_double_or(ctx, "cover_penalty", 100.0);
    c.pen_rate = context_double_or(ctx, "pen_rate", 1.0);
    const double not_updated =
        truthy_float_or_zero(value_with_fallback(ctx, "mcts_not_updated", "not_updated"));
    // Unlike step_fraction, this always divides by max(1, max_step) with max_step defaulting to 0,
    // so without max_step the raw count is used.
    c.not_updated_fraction = not_updated / std::max(1.0, context_double_or(ctx, "max_step", 0.0));
    c.best_reward = truthy_float_or_zero(value_with_fallback(ctx, "mcts_best_reward", "best_reward"));
    c.escape_active = context_bool_fallback(ctx, "mcts_escape_active", "escape_active", false);
    c.category = context_string_or(ctx, "category");
    return c;
}

MlpBoxGeometry read_box_geometry(const py::dict& ctx, std::uint64_t box) {
    MlpBoxGeometry g;
    const bool all_keys = std::all_of(std::begin(kBoundKeys), std::end(kBoundKeys),
                                      [&](const char* key) { return dict_has(ctx, key); });
    // First source: all six separate bound keys, which win over bbox_bounds.
    if (all_keys) {
        std::array<double, 6> bounds{};
        for (int i = 0; i < 6; ++i) bounds[i] = context_double_or(ctx, kBoundKeys[i], 0.0);
        g.bounds = bounds;
        return g;
    }
    const py::object rows = dict_get_object(ctx, "bbox_bounds");
    // Second source: row `box` of bbox_bounds, used only when it is a sequence with at least 6
    // entries; only the first 6 are read.
    if (is_non_text_sequence(rows)) {
        const std::size_t count = py::len(rows);
        // A box index past the end of the list falls through to the scalar keys instead of
        // raising.
        if (count > box) {
            const py::object row = rows[py::int_(box)];
            if (is_non_text_sequence(row) && py::len(row) >= 6) {
                std::array<double, 6> bounds{};
                for (int i = 0; i < 6; ++i) bounds[i] = py::object(row[py::int_(i)]).cast<double>();
                g.bounds = bounds;
                return g;
            }
        }
    }
    // Last source: the scalar size and centre keys, each 0 when missing, and only then is scalars
    // filled instead of bounds.
    MlpBoxScalars& s = g.scalars;
    s.dx = context_double_or(ctx, "bbox_dim_x", 0.0);
    s.dy = context_double_or(ctx, "bbox_dim_y", 0.0);
    s.dz = context_double_or(ctx, "bbox_dim_z", 0.0);
    s.cx = context_double_or(ctx, "bbox_center_x", 0.0);
    s.cy = context_double_or(ctx, "bbox_center_y", 0.0);
    s.cz = context_double_or(ctx, "bbox_center_z", 0.0);
    s.volume = context_double_or(ctx, "bbox_volume", 0.0);
    // Falls back to the current box volume only when the key is missing or None; an explicit 0 is
    // kept.
    s.new_volume = context_double_default(ctx, "action_new_bbox_volume", s.volume);
    s.invalid_after = object_truthy(dict_get_object(ctx, "action_invalid_after"));
    return g;
}

py::tuple logits_values_for(const std::vector<std::uint64_t>& actions, std::size_t a,
                            std::size_t m, const py::dict& ctx, const ActionMlpWeights& weights) {
    std::vector<double> logits;
    std::vector<double> values;
    logits.reserve(actions.size());
    values.reserve(actions.size());
    for (std::uint64_t action : actions) {
        // The context is read again for every action, and volume_sum is set afterwards because
        // read_context_values does not set it.
        MlpContextValues c = read_context_values(ctx);
        // a decodes the action and picks its box, while m goes only to the feature builder.
        const MlpActionDecode decoded = decode_mlp_action_quarn(action, a);
        const MlpBoxGeometry box = read_box_geometry(ctx, decoded.box);
        c.volume_sum = context_double_or(ctx, "volume_sum", 0.0);
        const std::vector<double> x =
            action_features_quarn(action, a, m, c, box, weights.categories);
        const auto [logit, value] = action_mlp_logit_value_quarn(x, weights);
        logits.push_back(logit);
        values.push_back(value);
    }
    // Both lists go back to Python as a pair, in the order of the actions.
    return py::make_tuple(py::cast(logits), py::cast(values));
}

}  // namespace

double context_double_default(const py::dict& ctx, const std::string& key, double fallback) {
    const py::object value = dict_get_object(ctx, key);
    // Only a missing or None value falls back, so 0 or False is still cast.
    if (value.is_none()) return fallback;
    return value.cast<double>();
}

bool context_bool_fallback(const py::dict& ctx, const std::string& key,
                           const std::string& fallback_key, bool fallback) {
    py::object value = dict_get_object(ctx, key);
    if (value.is_none()) value = dict_get_object(ctx, fallback_key);
    // The default applies only when both keys are missing or None.
    if (value.is_none()) return fallback;
    return object_truthy(value);
}

std::string context_string_or(const py::dict& ctx, const std::string& key) {
    const py::object value = dict_get_object(ctx, key);
    if (value.is_none()) return "";
    if (py::isinstance<py::str>(value)) return value.cast<std::string>();
    // Any other type goes through Python str().
    return py::str(value).cast<std::string>();
}

py::tuple native_action_mlp_logits_values_py(
    const std::vector<std::uint64_t>& actions, std::size_t action_num_action_scale,
    std::size_t model_num_action_scale, const py::dict& context,
    const std::vector<std::string>& categories,
    const std::vector<std::vector<double>>& action_input_weights,
    const std::vector<double>& action_hidden_bias,
    const std::vector<double>& action_output_weights, double action_output_bias,
    const std::vector<double>& action_value_output_weights, double action_value_output_bias) {
    const ActionMlpWeights weights{categories,           action_input_weights,
                                   action_hidden_bias,   action_output_weights,
                                   action_output_bias,   action_value_output_weights,
                                   action_value_output_bias};
    // Checked before any action is processed, so a missing weight set raises without partial
    // output.
    if (!action_mlp_weights_present(weights)) {
        throw std::runtime_error("action-level MLP weights are required for native inference");
    }
    return logits_values_for(actions, action_num_action_scale, model_num_action_scale, context,
                             weights);
}

KuboxQuarnActionMlpPolicy::KuboxQuarnActionMlpPolicy(
    std::vector<std::string> categories, std::vector<std::vector<double>> action_input_weights,
    std::vector<double> action_hidden_bias, std::vector<double> action_output_weights,
    double action_output_bias, std::vector<double> action_value_output_weights,
    double action_value_output_bias)
    : weights_{std::move(categories),         std::move(action_input_weights),
               std::move(action_hidden_bias), std::move(action_output_weights),
               action_output_bias,            std::move(action_value_output_weights),
               action_value_output_bias} {
    // Throwing here means no policy ever exists without weights.
    if (!action_mlp_weights_present(weights_)) {
        throw std::runtime_error("action-level MLP weights are required for ActionMlpPolicy");
    }
}

py::tuple KuboxQuarnActionMlpPolicy::logits_values(const std::vector<std::uint64_t>& actions,
                                                   std::size_t action_num_action_scale,
                                                   std::size_t model_num_action_scale,
                                                   const py::dict& context) const {
    return logits_values_for(actions, action_num_action_scale, model_num_action_scale, context,
                             weights_);
}

std::size_t KuboxQuarnActionMlpPolicy::feature_dim() const {
    // One row of input weights per feature.
    return weights_.action_input_weights.size();
}

std::size_t KuboxQuarnActionMlpPolicy::hidden_size() const {
    // The hidden width is the length of the hidden bias.
    return weights_.action_hidden_bias.size();
}

bool KuboxQuarnActionMlpPolicy::has_value_head() const {
    // The value head counts as present only when its output weights are not empty.
    return !weights_.action_value_output_weights.empty();
}

}  // namespace kubox_quarn
