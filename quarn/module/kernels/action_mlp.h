// The action network's arithmetic: the fixed-layout feature vector of one
// action from values read out of a search context, one tanh hidden layer,
// one logit and one value per action.  Reading the context (a Python
// dictionary) is the binding's job; everything here works on numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kubox_quarn {

// An action id decoded with A1 = max(A, 1) scales per bound.
struct MlpActionDecode {
    std::uint64_t box = 0;
    std::uint64_t local = 0;
    bool recenter = false;
    std::uint64_t coord = 0;        // 0..5, or 6 for the recenter action
    std::uint64_t scale_index = 0;  // 0 for the recenter action
};

MlpActionDecode decode_mlp_action_quarn(std::uint64_t action, std::size_t action_num_action_scale);

// Signed scale of the action: -2^(half-1-s) below half, 2^(s-half) above,
// half = max(1, A1 / 2); 0 for the recenter action.
double action_scale_value_quarn(const MlpActionDecode& decoded, std::size_t a1);

// The context values of the first feature block, already read with the
// context rules (falsy values replaced by their defaults).
struct MlpContextValues {
    double bvs = 1.0;
    double step_fraction = 0.0;
    double action_unit = 0.0;
    double num_bbox = 0.0;
    double cover_penalty = 100.0;
    double pen_rate = 1.0;
    double not_updated_fraction = 0.0;
    double best_reward = 0.0;
    bool escape_active = false;
    std::string category;
    double volume_sum = 0.0;
};

// The box of the geometry block: its six bounds when the context gives
// them, else the scalar description.
struct MlpBoxScalars {
    double dx = 0.0, dy = 0.0, dz = 0.0;
    double cx = 0.0, cy = 0.0, cz = 0.0;
    double volume = 0.0;
    double new_volume = 0.0;
    bool invalid_after = false;
};
struct MlpBoxGeometry {
    std::optional<std::array<double, 6>> bounds;
    MlpBoxScalars scalars;
};

// Box count read from the context as an unsigned count: truncated, with
// negative values and NaN giving 0 and values beyond the range saturating.
std::uint64_t mlp_box_count_quarn(double num_bbox);

// The full feature vector, 52 + C + max(M, A1) values.
std::vector<double> action_features_quarn(std::uint64_t action,
                                          std::size_t action_num_action_scale,
                                          std::size_t model_num_action_scale,
                                          const MlpContextValues& context,
                                          const MlpBoxGeometry& box,
                                          const std::vector<std::string>& categories);

struct ActionMlpWeights {
    std::vector<std::string> categories;
    std::vector<std::vector<double>> action_input_weights;
    std::vector<double> action_hidden_bias;
    std::vector<double> action_output_weights;
    double action_output_bias = 0.0;
    std::vector<double> action_value_output_weights;
    double action_value_output_bias = 0.0;
};

// True when input weights, hidden bias and output weights are all present.
bool action_mlp_weights_present(const ActionMlpWeights& weights);

// (logit, value) of one feature vector.
std::pair<double, double> action_mlp_logit_value_quarn(const std::vector<double>& features,
                                                       const ActionMlpWeights& weights);

}  // namespace kubox_quarn
