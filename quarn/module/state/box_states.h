// Two small state objects over box sets, answered by the box kernels
// without any solid geometry: the box-arithmetic state (volumes, ratios,
// validity, reward upper bounds, axis actions, text key) and the centroid
// bitset state (axis-action rewards by the tetrahedron-centroid proxy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quarn/module/kernels/conversions.h"

namespace kubox_quarn {

// Value-type box state made of bounds rows of six numbers plus the action scale, unit, shape
// volume and running score. Volumes and their total are cached and rebuilt whenever the bounds
// change, and the accessors return copies.
class KuboxQuarnBBoxState {
public:
    KuboxQuarnBBoxState(DoubleRows bounds, std::size_t num_action_scale, double action_unit,
                        double volume_sum, double last_bbox_score);

    std::size_t num_bbox() const;
    std::size_t num_actions() const;
    DoubleRows bounds() const;
    std::vector<double> volumes() const;
    double total_volume() const;
    double bvs() const;
    std::vector<bool> valid_mask() const;
    std::size_t valid_count() const;
    double last_bbox_score() const;
    void set_last_bbox_score(double value);
    KuboxQuarnBBoxState with_last_bbox_score(double value) const;
    // Built from the bounds only; the score and the action settings are not part of the key.
    std::string state_key() const;
    std::vector<double> action_upper_rewards() const;
    std::vector<double> bbox_action_upper_rewards(std::size_t bbox_idx) const;
    DoubleRows apply_axis_action(std::size_t action) const;
    KuboxQuarnBBoxState after_axis_action(std::size_t action) const;
    // Mutates this object, whereas after_axis_action returns a new state instead.
    void apply_axis_action_in_place(std::size_t action);

private:
    void refresh();

    // Box rows, each checked at construction for a width of six.
    DoubleRows bounds_;
    std::size_t num_action_scale_;
    double action_unit_;
    // Shape volume, required to be positive; it is the divisor of bvs.
    double volume_sum_;
    double last_bbox_score_;
    // One cached volume per bounds row, filled by refresh from the box kernel.
    std::vector<double> volumes_;
    // Sum of volumes_, kept in step with it by refresh.
    double total_volume_ = 0.0;
};

using ActionReward = std::pair<std::size_t, double>;

// Holds only centroid rows and their volumes; the boxes, rotations and scoring settings arrive
// with each call, so one instance can score many box sets.
class KuboxQuarnCandidateBitsetState {
public:
    KuboxQuarnCandidateBitsetState(DoubleRows centroids, std::vector<double> volumes,
                                   double volume_sum);

    std::size_t num_centroids() const;
    double volume_sum() const;
    std::vector<ActionReward> axis_rewards(const DoubleRows& bounds, const DoubleRows& rotations,
                                           std::size_t num_action_scale, double action_unit,
                                           double last_bbox_score, double cover_penalty,
                                           double pen_rate) const;
    // bbox_idx < 0 keeps every box.
    std::vector<ActionReward> topk_axis_actions(const DoubleRows& bounds,
                                                const DoubleRows& rotations,
                                                std::size_t num_action_scale, double action_unit,
                                                double last_bbox_score, double cover_penalty,
                                                double pen_rate, std::int64_t bbox_idx,
                                                std::size_t top_k) const;

private:
    // Rows of three coordinates, one per entry of volumes_.
    DoubleRows centroids_;
    std::vector<double> volumes_;
    double volume_sum_;
};

}  // namespace kubox_quarn
