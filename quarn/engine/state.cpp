// The engine's residual-volume state and its search actions: axis actions
// go to the volume bridge, the recenter action refits a box here.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn/kubox_native_core.h"
#include "quarn/engine/internal.h"
#include "quarn/bridge/manifold_bridge.h"

namespace kubox_native {

// Keeps a native Manifold residual-volume state behind an owning handle and plain helpers.
// make_state narrows the mesh to float vertices and 32-bit faces, builds the state and hands it to
// NativeStatePtr, which frees it through StateDelete; reset_state and copy_state move box sets in
// and out, and initial_state_score checks the first score. Search action ids run per box in
// strides of 6S+1, where S is num_action_scale. Slots below 6S are axis moves passed to the
// bridge, and slot 6S is a recenter that is refitted here from the mesh tetrahedra whose centroids
// lie inside the box. score_recenter_action scores a recenter against the current score, while
// apply_search_action commits either kind of action and counts recenter outcomes.
void StateDelete::operator()(void* handle) const { kubox_manifold_state_delete(handle); }

// Turns the method name into the integer passed as the last argument of kubox_manifold_state_new:
// "mesh" gives 0, "properties" or "get_properties" gives 1, and any other name throws.
int volume_method_id(const std::string& volume_method) {
    if (volume_method == "mesh") return 0;
    if (volume_method == "properties" || volume_method == "get_properties") return 1;
    throw std::runtime_error("unsupported volume method: " + volume_method);
}

NativeStatePtr make_state(const GmshMesh& mesh, const BBoxParams& params, double volume_sum,
                          const NativeSearchConfig& config) {
    const int method = volume_method_id(config.volume_method);
    // Each box holds 6 bounds, and integer division drops any leftover values.
    const std::size_t n_boxes = params.bounds.size() / 6;
    void* handle = nullptr;
    {
        // The block confines the narrowed float and uint32 copies to the construction call;
        // doubles lose precision and indices are cut to 32 bits.
        std::vector<float> vertices(mesh.vertices.size());
        for (std::size_t i = 0; i < vertices.size(); ++i) {
            vertices[i] = static_cast<float>(mesh.vertices[i]);
        }
        std::vector<std::uint32_t> faces(mesh.faces.size());
        for (std::size_t i = 0; i < faces.size(); ++i) {
            faces[i] = static_cast<std::uint32_t>(mesh.faces[i]);
        }
        // Counts are passed as element totals divided by 3, the score argument is 0.0, and the
        // cache flag is sent as 1 or 0.
        handle = kubox_manifold_state_new(vertices.data(), vertices.size() / 3, faces.data(),
                                          faces.size() / 3, params.bounds.data(),
                                          params.rotations.data(), n_boxes, volume_sum, 0.0,
                                          config.stateful_union_cache ? 1 : 0,
                                          config.cache_capacity, method);
    }
    // Only a non-null handle gets an owner, so a failed build throws and leaves nothing to free.
    if (handle == nullptr) throw std::runtime_error("failed to create native Manifold state");
    return NativeStatePtr(handle);
}

void reset_state(void* state, const BBoxParams& params, double score) {
    // The header convention makes a zero result a failure.
    if (kubox_manifold_state_reset(state, params.bounds.data(), params.rotations.data(),
                                   params.bounds.size() / 6, score) == 0) {
        throw std::runtime_error("failed to reset native Manifold state");
    }
}

BBoxParams copy_state(void* state) {
    // Buffers are sized from the state's own box count, with 6 bounds and 9 rotation entries per
    // box, and zero-filled before the copy.
    const std::size_t n = kubox_manifold_state_num_boxes(state);
    BBoxParams params;
    params.bounds.assign(6 * n, 0.0);
    params.rotations.assign(9 * n, 0.0);
    if (kubox_manifold_state_copy(state, params.bounds.data(), params.rotations.data()) == 0) {
        throw std::runtime_error("failed to copy native Manifold state");
    }
    return params;
}

double initial_state_score(void* state, double cover_penalty, double pen_rate,
                           const std::string& boxes_path) {
    const double score = kubox_manifold_state_score(state, cover_penalty, pen_rate);
    // A NaN or infinite score throws, and the message names the boxes file and the score.
    if (!std::isfinite(score)) {
        throw std::runtime_error("failed to score the boxes of " + boxes_path +
                                 " against the shape (score " + format_number(score) + ")");
    }
    return score;
}

// The key is the box count, then every bound and rotation entry scaled by 1e6 and rounded, with
// "|" between the two groups. For example, 0.1234567 becomes llround(123456.7) = 123457, so values
// that differ by less than about 5e-7 can share a key.
std::string state_key_from_params(const BBoxParams& params) {
    std::string key = std::to_string(params.bounds.size() / 6) + ":";
    for (const double v : params.bounds) key += std::to_string(std::llround(1000000.0 * v)) + ",";
    key += "|";
    for (const double v : params.rotations) {
        key += std::to_string(std::llround(1000000.0 * v)) + ",";
    }
    return key;
}

// Fills S scale factors through the bridge. By the header rule, S = 2 gives {-1, 1}, and the
// header asks for an S that is non-zero and even.
std::vector<double> action_scales(std::size_t num_action_scale) {
    std::vector<double> scales(num_action_scale, 0.0);
    if (kubox_native_action_scales(num_action_scale, scales.data()) == 0) {
        throw std::runtime_error("failed to build native action scales");
    }
    return scales;
}

std::vector<std::size_t> all_search_actions(std::size_t n_boxes,
                                            const NativeSearchConfig& config) {
    // With S = 2, axis is 12 and stride is 13, so box 1 owns axis ids 13..24 and recenter id 25,
    // which is listed only when native_recenter is set.
    const std::size_t axis = 6 * config.num_action_scale;
    const std::size_t stride = axis + 1;
    std::vector<std::size_t> actions;
    actions.reserve(n_boxes * stride);
    for (std::size_t b = 0; b < n_boxes; ++b) {
        for (std::size_t k = 0; k < axis; ++k) actions.push_back(b * stride + k);
        if (config.native_recenter) actions.push_back(b * stride + axis);
    }
    return actions;
}

// Scores an action as (prior weight + PUCT weight) times its prior logit, plus value weight times
// its value logit. An id past the end of either logits vector gets nothing from that vector.
double native_action_static_score(std::size_t action, const NativeSearchConfig& config) {
    double score = 0.0;
    if (action < config.action_prior_logits.size()) {
        score = (config.action_prior_weight + config.puct_prior_weight) *
                    config.action_prior_logits[action] +
                0.0;
    }
    if (action < config.action_value_logits.size()) {
        score += config.action_value_logits[action] * config.action_value_weight;
    }
    return score;
}

std::vector<std::size_t> ordered_axis_actions(std::size_t n_boxes,
                                              const NativeSearchConfig& config) {
    std::vector<std::size_t> actions = all_search_actions(n_boxes, config);
    // When all three weights are zero, the natural id order is returned and action_prior_top_k is
    // not applied.
    if (config.action_prior_weight == 0.0 && config.puct_prior_weight == 0.0 &&
        config.action_value_weight == 0.0) {
        return actions;
    }
    std::vector<double> scores(actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
        // A NaN score has no place in the order; it goes last instead of
        // breaking the sort.
        const double score = native_action_static_score(actions[i], config);
        scores[i] = std::isnan(score) ? -std::numeric_limits<double>::infinity() : score;
    }
    std::vector<std::size_t> positions(actions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    // The stable sort puts scores in descending order and keeps tied ids in their original order.
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t l, std::size_t r) {
        return scores[l] > scores[r];
    });
    std::vector<std::size_t> ordered(actions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) ordered[i] = actions[positions[i]];
    // A top_k of 0, or one at least as large as the list, keeps every action.
    if (config.action_prior_top_k > 0 && config.action_prior_top_k < ordered.size()) {
        ordered.resize(config.action_prior_top_k);
    }
    return ordered;
}

bool is_recenter_action(std::size_t action, const NativeSearchConfig& config) {
    const std::size_t axis = 6 * config.num_action_scale;
    // With S = 2, id 25 gives 25 % 13 = 12 = 6S, which is a recenter slot.
    return action % (axis + 1) == axis;
}

bool point_in_oriented_bounds(const double* point, const double* bounds,
                              const double* rotation) {
    // Multiplies the point by the three rotation rows to get box-local coordinates, then tests
    // them inclusively against min and max. Any non-finite coordinate counts as outside.
    const double x = rotation[0] * point[0] + rotation[1] * point[1] + rotation[2] * point[2];
    const double y = rotation[3] * point[0] + rotation[4] * point[1] + rotation[5] * point[2];
    const double z = rotation[6] * point[0] + rotation[7] * point[1] + rotation[8] * point[2];
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return false;
    return bounds[0] <= x && x <= bounds[3] && bounds[1] <= y && y <= bounds[4] &&
           bounds[2] <= z && z <= bounds[5];
}

namespace {

// Collects the vertices of every tetrahedron whose centroid lies in the box. A vertex shared by
// several such tetrahedra is pushed again each time.
std::vector<Point3> recenter_points_from_tets(const GmshMesh& mesh,
                                              const std::vector<double>& centroids,
                                              const double* bounds, const double* rotation) {
    std::vector<Point3> points;
    const std::size_t n_voxels = mesh.voxels.size() / 4;
    // Centroids must hold exactly 3 values per tetrahedron, or no points are returned.
    if (centroids.size() != 3 * n_voxels) return points;
    const std::size_t n_vertices = mesh.vertices.size() / 3;
    for (std::size_t t = 0; t < n_voxels; ++t) {
        if (!point_in_oriented_bounds(centroids.data() + 3 * t, bounds, rotation)) continue;
        for (int k = 0; k < 4; ++k) {
            const std::size_t v = mesh.voxels[4 * t + k];
            // Vertex indices out of range and non-finite coordinates are skipped rather than
            // failing.
            if (v >= n_vertices) continue;
            const Point3 p{mesh.vertices[3 * v], mesh.vertices[3 * v + 1],
                           mesh.vertices[3 * v + 2]};
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
            points.push_back(p);
        }
    }
    return points;
}

RecenterCandidate recenter_candidate_from_points(std::size_t bbox_idx,
                                                 const std::vector<Point3>& points,
                                                 const double* bounds) {
    RecenterCandidate candidate;
    candidate.bbox_idx = bbox_idx;
    // Points that points_have_area rejects give back the candidate with only bbox_idx set.
    if (!points_have_area(points)) return candidate;
    // The PCA rows become the new rotation, and projecting each point onto them gives its extent
    // lo..hi on each new axis.
    const RotationRows rows = pca_rotation_rows(points);
    const double inf = std::numeric_limits<double>::infinity();
    double lo[3] = {inf, inf, inf};
    double hi[3] = {-inf, -inf, -inf};
    for (const Point3& p : points) {
        for (int k = 0; k < 3; ++k) {
            const double local = dot3(rows[k], p);
            lo[k] = std::min(lo[k], local);
            hi[k] = std::max(hi[k], local);
        }
    }
    // Each axis keeps the old width and is shifted to the centre of the points. For example, old x
    // [0,2] has centre 1; points with lo = 3 and hi = 5 have centre 4, so the shift is 3 and x
    // becomes [3,5].
    std::vector<double> new_bounds(bounds, bounds + 6);
    for (int k = 0; k < 3; ++k) {
        const double center = (lo[k] + hi[k]) * 0.5;
        const double current_center = (bounds[k] + bounds[k + 3]) * 0.5;
        const double shift = center - current_center;
        new_bounds[k] = bounds[k] + shift;
        new_bounds[k + 3] = bounds[k + 3] + shift;
        // A non-finite bound or a width of 1e-9 or less abandons the whole candidate.
        if (!std::isfinite(new_bounds[k]) || !std::isfinite(new_bounds[k + 3]) ||
            new_bounds[k + 3] - new_bounds[k] <= 1e-9) {
            return candidate;
        }
    }
    candidate.valid = true;
    candidate.bounds = std::move(new_bounds);
    candidate.rotation = flatten_rotation_rows(rows);
    return candidate;
}

}  // namespace

RecenterCandidate recenter_candidate_for_bbox(void* state, const GmshMesh& mesh,
                                              const std::vector<double>& centroids,
                                              std::size_t bbox_idx) {
    // The whole box set is copied from the state to read one box, and an out-of-range index
    // returns a candidate without valid set.
    const BBoxParams params = copy_state(state);
    RecenterCandidate invalid;
    invalid.bbox_idx = bbox_idx;
    if (bbox_idx >= params.bounds.size() / 6) return invalid;
    const double* bounds = params.bounds.data() + 6 * bbox_idx;
    const double* rotation = params.rotations.data() + 9 * bbox_idx;
    const std::vector<Point3> points = recenter_points_from_tets(mesh, centroids, bounds, rotation);
    return recenter_candidate_from_points(bbox_idx, points, bounds);
}

double score_recenter_action(void* state, const GmshMesh& mesh,
                             const std::vector<double>& centroids, std::size_t action,
                             const NativeSearchConfig& config, double current_score,
                             std::size_t& invalid_count) {
    // The box index is the action id divided by the stride; the id is not checked to be a recenter
    // slot.
    const std::size_t bbox_idx = action / (6 * config.num_action_scale + 1);
    const RecenterCandidate candidate =
        recenter_candidate_for_bbox(state, mesh, centroids, bbox_idx);
    if (candidate.valid) {
        const double score = kubox_manifold_state_score_replacement(
            state, bbox_idx, candidate.bounds.data(), candidate.rotation.data(),
            config.cover_penalty, config.pen_rate);
        // A finite replacement score is returned as a gain over current_score.
        if (std::isfinite(score)) return score - current_score;
    }
    // An invalid candidate or a non-finite score increments invalid_count and returns minus
    // infinity.
    ++invalid_count;
    return -std::numeric_limits<double>::infinity();
}

double apply_search_action(void* state, const GmshMesh& mesh,
                           const std::vector<double>& centroids, std::size_t action,
                           const NativeSearchConfig& config, const std::vector<double>& scales,
                           std::size_t& recenter_applies, std::size_t& recenter_invalid) {
    // Recenter handling needs native_recenter; otherwise every id, recenter slot included, goes to
    // the bridge's axis action.
    if (config.native_recenter && is_recenter_action(action, config)) {
        const std::size_t bbox_idx = action / (6 * config.num_action_scale + 1);
        const RecenterCandidate candidate =
            recenter_candidate_for_bbox(state, mesh, centroids, bbox_idx);
        if (candidate.valid) {
            const double reward = kubox_manifold_state_apply_replacement(
                state, bbox_idx, candidate.bounds.data(), candidate.rotation.data(),
                config.cover_penalty, config.pen_rate);
            // A finite reward counts in recenter_applies; an invalid candidate or non-finite
            // reward counts in recenter_invalid and returns minus infinity.
            if (std::isfinite(reward)) {
                ++recenter_applies;
                return reward;
            }
        }
        ++recenter_invalid;
        return -std::numeric_limits<double>::infinity();
    }
    // The id is passed as int64, together with the scale factors produced by action_scales.
    return kubox_manifold_state_apply_axis_action(
        state, static_cast<std::int64_t>(action), config.num_action_scale, config.action_unit,
        config.cover_penalty, config.pen_rate, scales.data());
}

}  // namespace kubox_native
