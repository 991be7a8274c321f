/*
 * Wraps box-kernel calls in two value types. KuboxQuarnBBoxState owns a list of bound rows
 * together with the action settings. It keeps their volumes and total cached through refresh and
 * forwards reward, validity and action queries to the native kernels; every path that replaces the
 * bounds rebuilds that cache. KuboxQuarnCandidateBitsetState holds centroid rows with per-centroid
 * volumes and scores axis actions for box sets passed into each call, then filters and ranks them
 * for the top-k query.
 */
#include "quarn/module/state/box_states.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "quarn/kubox_native_core.h"
#include "quarn/module/kernels/box_functions.h"

namespace kubox_quarn {

KuboxQuarnBBoxState::KuboxQuarnBBoxState(DoubleRows bounds, std::size_t num_action_scale,
                                         double action_unit, double volume_sum,
                                         double last_bbox_score)
    : bounds_(std::move(bounds)),
      num_action_scale_(num_action_scale),
      action_unit_(action_unit),
      volume_sum_(volume_sum),
      last_bbox_score_(last_bbox_score) {
    // bvs divides by volume_sum_; a NaN value passes this test because comparisons with NaN are
    // false.
    if (volume_sum_ <= 0.0) throw std::runtime_error("volume_sum must be positive");
    check_row_width(bounds_, 6, "bounds");
    // Runs last, after validation, so the cached volumes match the checked bounds.
    refresh();
}

// Rebuilds the per-box volume cache and its sum; it must run whenever bounds_ changes, as the
// constructor and apply_axis_action_in_place do.
void KuboxQuarnBBoxState::refresh() {
    volumes_ = native_bbox_volumes_py(bounds_);
    double total = 0.0;
    for (double v : volumes_) total += v;
    total_volume_ = total;
}

std::size_t KuboxQuarnBBoxState::num_bbox() const { return bounds_.size(); }

std::size_t KuboxQuarnBBoxState::num_actions() const {
    return kubox_native_action_count(bounds_.size(), num_action_scale_);
}

DoubleRows KuboxQuarnBBoxState::bounds() const { return bounds_; }

std::vector<double> KuboxQuarnBBoxState::volumes() const { return volumes_; }

double KuboxQuarnBBoxState::total_volume() const { return total_volume_; }

// Ratio of the cached total box volume to the shape volume: a total of 3 with volume_sum 2 gives
// 1.5.
double KuboxQuarnBBoxState::bvs() const { return total_volume_ / volume_sum_; }

std::vector<bool> KuboxQuarnBBoxState::valid_mask() const {
    // Recomputed from the bounds on every call, unlike the cached volumes.
    return native_bbox_valid_mask_py(bounds_);
}

std::size_t KuboxQuarnBBoxState::valid_count() const {
    const std::vector<bool> mask = valid_mask();
    return static_cast<std::size_t>(std::count(mask.begin(), mask.end(), true));
}

double KuboxQuarnBBoxState::last_bbox_score() const { return last_bbox_score_; }

// Volumes do not depend on the score, so no refresh is needed here.
void KuboxQuarnBBoxState::set_last_bbox_score(double value) { last_bbox_score_ = value; }

KuboxQuarnBBoxState KuboxQuarnBBoxState::with_last_bbox_score(double value) const {
    // Goes through the constructor, so the copy is revalidated and its volumes are recomputed.
    return KuboxQuarnBBoxState(bounds_, num_action_scale_, action_unit_, volume_sum_, value);
}

std::string KuboxQuarnBBoxState::state_key() const {
    std::string key;
    // Fixed notation with six decimals and a decimal point whatever C locale
    // the process has set (a decimal comma would run into the separators).
    char buffer[512];
    // Each value is followed by a comma and each row by '|'. A row [0, 0, 0, 1, 1, 1] gives
    // "0.000000,0.000000,0.000000,1.000000,1.000000,1.000000,|", and values that agree to six
    // decimals give the same key.
    for (const auto& row : bounds_) {
        for (double value : row) {
            // 512 bytes hold any finite double in this form; the largest needs about 317
            // characters, sign included.
            const std::to_chars_result written = std::to_chars(
                buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
            key.append(buffer, written.ptr);
            key += ',';
        }
        key += '|';
    }
    return key;
}

std::vector<double> KuboxQuarnBBoxState::action_upper_rewards() const {
    return native_action_upper_rewards_py(bounds_, num_action_scale_, action_unit_, volume_sum_,
                                          last_bbox_score_);
}

std::vector<double> KuboxQuarnBBoxState::bbox_action_upper_rewards(std::size_t bbox_idx) const {
    return native_bbox_action_upper_rewards_py(bounds_, bbox_idx, num_action_scale_, action_unit_,
                                               volume_sum_, last_bbox_score_);
}

DoubleRows KuboxQuarnBBoxState::apply_axis_action(std::size_t action) const {
    return native_apply_axis_action_py(bounds_, action, num_action_scale_, action_unit_);
}

// Returns a new state and leaves this one unchanged; apply_axis_action_in_place is the mutating
// counterpart.
KuboxQuarnBBoxState KuboxQuarnBBoxState::after_axis_action(std::size_t action) const {
    return KuboxQuarnBBoxState(apply_axis_action(action), num_action_scale_, action_unit_,
                               volume_sum_, last_bbox_score_);
}

void KuboxQuarnBBoxState::apply_axis_action_in_place(std::size_t action) {
    // The bounds are replaced first and the cache is rebuilt after, so volumes() and
    // total_volume() describe the new boxes.
    bounds_ = apply_axis_action(action);
    refresh();
}

KuboxQuarnCandidateBitsetState::KuboxQuarnCandidateBitsetState(DoubleRows centroids,
                                                               std::vector<double> volumes,
                                                               double volume_sum)
    : centroids_(std::move(centroids)), volumes_(std::move(volumes)), volume_sum_(volume_sum) {
    // volumes_ holds one entry per centroid row, and the kernel receives the two as parallel
    // arrays.
    if (centroids_.size() != volumes_.size()) {
        throw std::runtime_error("centroids and volumes must have the same length");
    }
    if (volume_sum_ <= 0.0) throw std::runtime_error("volume_sum must be positive");
    check_row_width(centroids_, 3, "centroids");
}

std::size_t KuboxQuarnCandidateBitsetState::num_centroids() const { return centroids_.size(); }

double KuboxQuarnCandidateBitsetState::volume_sum() const { return volume_sum_; }

std::vector<ActionReward> KuboxQuarnCandidateBitsetState::axis_rewards(
    const DoubleRows& bounds, const DoubleRows& rotations, std::size_t num_action_scale,
    double action_unit, double last_bbox_score, double cover_penalty, double pen_rate) const {
    return native_centroid_proxy_axis_rewards_py(centroids_, volumes_, bounds, rotations,
                                                 num_action_scale, action_unit, volume_sum_,
                                                 last_bbox_score, cover_penalty, pen_rate);
}

std::vector<ActionReward> KuboxQuarnCandidateBitsetState::topk_axis_actions(
    const DoubleRows& bounds, const DoubleRows& rotations, std::size_t num_action_scale,
    double action_unit, double last_bbox_score, double cover_penalty, double pen_rate,
    std::int64_t bbox_idx, std::size_t top_k) const {
    // Returns before any kernel call is made.
    if (top_k == 0) return {};
    std::vector<ActionReward> pairs = axis_rewards(bounds, rotations, num_action_scale,
                                                   action_unit, last_bbox_score, cover_penalty,
                                                   pen_rate);
    if (bbox_idx >= 0) {
        // Widened to 64 bits so that box * per_box cannot overflow a narrower size_t.
        const auto box = static_cast<std::uint64_t>(bbox_idx);
        if (box >= bounds.size()) throw std::runtime_error("bbox_idx is out of range");
        // Each box owns a block of 6 * num_action_scale + 1 indices, and the filter keeps only the
        // first 6 * num_action_scale of them. With num_action_scale 2 and bbox_idx 1, the block is
        // 13..25, indices 13 through 24 survive and index 25 is dropped.
        const std::uint64_t per_box = 6 * static_cast<std::uint64_t>(num_action_scale) + 1;
        const std::uint64_t first = box * per_box;
        const std::uint64_t last = first + 6 * static_cast<std::uint64_t>(num_action_scale);
        std::erase_if(pairs, [&](const ActionReward& p) {
            return !(p.first >= first && p.first < last);
        });
    }
    // Non-finite rewards are removed before sorting, since a NaN would break the strict ordering
    // that std::sort requires.
    std::erase_if(pairs, [](const ActionReward& p) { return !std::isfinite(p.second); });
    // Highest reward comes first, and ties go to the smaller action index, so equal rewards come
    // out in a fixed order.
    std::sort(pairs.begin(), pairs.end(), [](const ActionReward& a, const ActionReward& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    // When there are fewer than top_k finite candidates, all of them are returned.
    if (pairs.size() > top_k) pairs.resize(top_k);
    return pairs;
}

}  // namespace kubox_quarn
