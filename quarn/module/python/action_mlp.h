// The action network for Python callers: the context dictionary is read
// with the context rules, then the features and the forward pass of the
// network kernels give one logit and one value per action.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "quarn/module/kernels/action_mlp.h"

namespace kubox_quarn {

// float(ctx[key]) when present and not None (falsy values kept), else the default.
double context_double_default(const pybind11::dict& ctx, const std::string& key, double fallback);
// Truth of ctx[key], or of ctx[fallback_key] when the first is missing or None.
bool context_bool_fallback(const pybind11::dict& ctx, const std::string& key,
                           const std::string& fallback_key, bool fallback);
// "" when missing or None, the text itself for a str, else str() of the value.
std::string context_string_or(const pybind11::dict& ctx, const std::string& key);

// (logits, values), one entry of each per action.
pybind11::tuple native_action_mlp_logits_values_py(
    const std::vector<std::uint64_t>& actions, std::size_t action_num_action_scale,
    std::size_t model_num_action_scale, const pybind11::dict& context,
    const std::vector<std::string>& categories,
    const std::vector<std::vector<double>>& action_input_weights,
    const std::vector<double>& action_hidden_bias,
    const std::vector<double>& action_output_weights, double action_output_bias,
    const std::vector<double>& action_value_output_weights, double action_value_output_bias);

class KuboxQuarnActionMlpPolicy {
public:
    KuboxQuarnActionMlpPolicy(std::vector<std::string> categories,
                              std::vector<std::vector<double>> action_input_weights,
                              std::vector<double> action_hidden_bias,
                              std::vector<double> action_output_weights, double action_output_bias,
                              std::vector<double> action_value_output_weights,
                              double action_value_output_bias);

    pybind11::tuple logits_values(const std::vector<std::uint64_t>& actions,
                                  std::size_t action_num_action_scale,
                                  std::size_t model_num_action_scale,
                                  const pybind11::dict& context) const;
    std::size_t feature_dim() const;
    std::size_t hidden_size() const;
    bool has_value_head() const;

private:
    ActionMlpWeights weights_;
};

}  // namespace kubox_quarn
