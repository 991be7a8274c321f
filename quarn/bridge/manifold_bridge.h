// Declarations of the volume bridge's exported functions.
//
// The bridge answers exact volume questions about one shape minus a set of
// oriented boxes through a flat interface: coordinates cross it as 32-bit
// floats, triangle indices as unsigned 32-bit integers, box parameters and
// scores as doubles, and shapes and states only as opaque handles.  Every
// caller (the file-based engine, the Python module, the tests) includes
// this one header so that the signatures cannot drift apart.
//
// Status convention: an int result is 1 for success and 0 for failure, a
// pointer result is null on failure, a floating-point result is NaN on
// failure.  Functions that can fail catch every exception.  The plain
// accessors, deletes and rollback expect a live handle.
//
// Boxes: 6 bounds (min x, min y, min z, max x, max y, max z) along the
// box's own axes and 9 rotation values (row-major, rows = box axes).
// Action ids: S = num_action_scale, each box owns 6S+1 ids; slot k < 6S of
// box b moves bound k / S by action_unit * action_scales[k % S]; slot 6S is
// the box's recenter action, which the axis-action functions refuse.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define KUBOX_MANIFOLD_EXPORT __attribute__((visibility("default")))
#else
#define KUBOX_MANIFOLD_EXPORT
#endif

extern "C" {

// ---- Mesh handles and stateless volumes --------------------------------

// Properties volume of the box of size (x, y, z): (x*y)*z in float when all
// three are positive, else 0.
KUBOX_MANIFOLD_EXPORT float kubox_manifold_cube_volume(float x, float y, float z);

// New mesh handle owning the shape built from the triangle mesh; null when
// the mesh is refused or on failure.
KUBOX_MANIFOLD_EXPORT void* kubox_manifold_mesh_new(const float* vertices, std::size_t n_vertices,
                                                    const std::uint32_t* faces,
                                                    std::size_t n_faces);

// Destroys a mesh handle; null is ignored.
KUBOX_MANIFOLD_EXPORT void kubox_manifold_delete(void* handle);

// Volume of the handle's shape by the mesh method (double) / properties
// method (float precision); NaN on failure.
KUBOX_MANIFOLD_EXPORT double kubox_manifold_handle_volume(void* handle);
KUBOX_MANIFOLD_EXPORT double kubox_manifold_handle_volume_properties(void* handle);

// Volume of the shape built from the mesh, narrowed to float; NaN when the
// mesh is refused or on failure.
KUBOX_MANIFOLD_EXPORT float kubox_manifold_mesh_volume(const float* vertices,
                                                       std::size_t n_vertices,
                                                       const std::uint32_t* faces,
                                                       std::size_t n_faces);

// Volume of the mesh's shape intersected with the axis-aligned box from
// (lx, ly, lz) to (rx, ry, rz); NaN when the mesh is refused or on failure.
KUBOX_MANIFOLD_EXPORT float kubox_manifold_axis_box_intersection_volume(
    const float* vertices, std::size_t n_vertices, const std::uint32_t* faces,
    std::size_t n_faces, float lx, float ly, float lz, float rx, float ry, float rz);

// Residual of the handle's shape minus the union of boxes given as corner
// sets (24 floats per box: corner c takes the maximum on local x for bit 2,
// y for bit 1, z for bit 0).  NaN on failure.
KUBOX_MANIFOLD_EXPORT double kubox_manifold_residual_volume_for_boxes(void* handle,
                                                                      const float* box_vertices,
                                                                      std::size_t n_boxes);
KUBOX_MANIFOLD_EXPORT double kubox_manifold_residual_volume_for_boxes_properties(
    void* handle, const float* box_vertices, std::size_t n_boxes);
// Both measurements of one residual; 1 on success, 0 on failure.
KUBOX_MANIFOLD_EXPORT int kubox_manifold_residual_volume_for_boxes_pair(
    void* handle, const float* box_vertices, std::size_t n_boxes, double* out_mesh_volume,
    double* out_properties_volume);

// ---- Residual-volume state ---------------------------------------------

// New state over the shape built from the mesh and the n_boxes boxes;
// volume_method 0 = mesh, other = properties; cache_capacity 0 means 1.
// Null when volume_sum <= 0, the mesh is refused, or on failure.
KUBOX_MANIFOLD_EXPORT void* kubox_manifold_state_new(
    const float* vertices, std::size_t n_vertices, const std::uint32_t* faces,
    std::size_t n_faces, const double* bounds, const double* rotations, std::size_t n_boxes,
    double volume_sum, double last_bbox_score, int stateful_union_cache,
    std::size_t cache_capacity, int volume_method);

// Destroys a state; null is ignored.
KUBOX_MANIFOLD_EXPORT void kubox_manifold_state_delete(void* handle);

// Replaces the box set and last_bbox_score, drops the history; the reward
// cache and counters stay.  1, or 0 on failure (state unchanged).
KUBOX_MANIFOLD_EXPORT int kubox_manifold_state_reset(void* handle, const double* bounds,
                                                     const double* rotations,
                                                     std::size_t n_boxes,
                                                     double last_bbox_score);

// Restores the newest snapshot: 1, or 0 when the history is empty.
KUBOX_MANIFOLD_EXPORT int kubox_manifold_state_rollback(void* handle);

KUBOX_MANIFOLD_EXPORT std::size_t kubox_manifold_state_num_boxes(void* handle);

// Copies all bounds (6n) and rotations (9n); always 1.
KUBOX_MANIFOLD_EXPORT int kubox_manifold_state_copy(void* handle, double* out_bounds,
                                                    double* out_rotations);

// Copies one box; 0 when bbox_idx >= n.
KUBOX_MANIFOLD_EXPORT int kubox_manifold_state_copy_bbox(void* handle, std::size_t bbox_idx,
                                                         double* out_bounds,
                                                         double* out_rotation);

KUBOX_MANIFOLD_EXPORT double kubox_manifold_state_last_bbox_score(void* handle);
KUBOX_MANIFOLD_EXPORT double kubox_manifold_state_total_bbox_volume(void* handle);
KUBOX_MANIFOLD_EXPORT std::size_t kubox_manifold_state_valid_count(void* handle);

// Writes 9 values: reward-cache entries, reward-cache hits, misses,
// version, state hash, except-union builds, except-union hits,
// ordered-prefix builds, ordered-prefix hits.  Always 1.
KUBOX_MANIFOLD_EXPORT int kubox_manifold_state_cache_stats(void* handle,
                                                           std::uint64_t* out_values);

// Covered fraction of the shape by the current box set; NaN on failure.
KUBOX_MANIFOLD_EXPORT double kubox_manifold_state_covered(void* handle);

// -|total / volume_sum - 1| - ((1 - covered) * pen_rate) * cover_penalty of
// the current box set; nothing stored.  NaN on failure.
KUBOX_MANIFOLD_EXPORT double kubox_manifold_state_score(void* handle, double cover_penalty,
                                                        double pen_rate);

// ---- Scoring and applying single changes -------------------------------

// Score the box set would have after the axis action (nothing changes);
// NaN when refused or on failure.
KUBOX_MANIFOLD_EXPORT double kubox_manifold_state_score_axis_action(
    void* handle, std::int64_t action, std::size_t num_action_scale, double action_unit,
    double cover_penalty, double pen_rate, const double* action_scales);

// Applies the axis action and returns its reward (new score minus the
// previous last_bbox_score); NaN with the state unchanged when refused.
KUBOX_MANIFOLD_EXPORT double kubox_manifold_state_apply_axis_action(
    void* handle, std::int64_t action, std::size_t num_action_scale, double action_unit,
    double cover_penalty, double pen_rate, const double* action_scales);

// Score with box bbox_idx replaced by the candidate (6 bounds, 9 rotation
// values); NaN when refused or on failure.
KUBOX_MANIFOLD_EXPORT double kubox_manifold_state_score_replacement(
    void* handle, std::size_t bbox_idx, const double* candidate_bounds,
    const double* candidate_rotation, double cover_penalty, double pen_rate);

// Applies the replacement and returns its reward; NaN, unchanged, when
// refused.
KUBOX_MANIFOLD_EXPORT double kubox_manifold_state_apply_replacement(
    void* handle, std::size_t bbox_idx, const double* candidate_bounds,
    const double* candidate_rotation, double cover_penalty, double pen_rate);

// ---- Greedy search -------------------------------------------------------

// Best axis action per masked box (-1 and initial_best when none beats
// initial_best); nothing applied.  1, or 0 on failure.
KUBOX_MANIFOLD_EXPORT int kubox_manifold_state_best_axis_actions_for_mask(
    void* handle, const std::uint8_t* bbox_mask, std::size_t num_action_scale,
    double action_unit, double cover_penalty, double pen_rate, double initial_best,
    const double* action_scales, std::int64_t* out_actions, double* out_rewards);

// The same over a box set given as arrays and a mesh handle, without caches;
// volume_method 0 = mesh, other = properties.
KUBOX_MANIFOLD_EXPORT int kubox_manifold_best_axis_actions_for_mask(
    void* handle, const double* bounds, const double* rotations, const std::uint8_t* bbox_mask,
    std::size_t n_boxes, std::size_t num_action_scale, double action_unit, double volume_sum,
    double last_bbox_score, double cover_penalty, double pen_rate, double initial_best,
    const double* action_scales, std::int64_t* out_actions, double* out_rewards,
    int volume_method);

// Up to max_steps greedy applications of the best axis action over all
// boxes.  1, or 0 on failure.
KUBOX_MANIFOLD_EXPORT int kubox_manifold_state_greedy_axis_refine_segment(
    void* handle, std::size_t num_action_scale, double action_unit, double cover_penalty,
    double pen_rate, std::size_t max_steps, const double* action_scales,
    std::int64_t* out_actions, double* out_rewards, std::size_t* out_steps,
    double* out_last_score);

// One masked greedy step: applies the best action when its reward is > 0.
KUBOX_MANIFOLD_EXPORT int kubox_manifold_state_greedy_axis_rollout_step(
    void* handle, const std::uint8_t* bbox_mask, std::size_t num_action_scale,
    double action_unit, double cover_penalty, double pen_rate, const double* action_scales,
    std::uint8_t* out_next_mask, std::int64_t* out_action, double* out_best_reward,
    double* out_applied_reward, double* out_last_score);

// Up to max_steps rollout steps, each on the previous step's next mask.
KUBOX_MANIFOLD_EXPORT int kubox_manifold_state_greedy_axis_rollout_segment(
    void* handle, const std::uint8_t* bbox_mask, std::size_t num_action_scale,
    double action_unit, double cover_penalty, double pen_rate, std::size_t max_steps,
    const double* action_scales, std::int64_t* out_actions, double* out_best_rewards,
    double* out_applied_rewards, std::uint8_t* out_next_mask, std::size_t* out_steps,
    double* out_last_score);

// Scores one candidate replacement per masked box against the caller's
// current best in out_rewards; a winner is reported under the box's
// recenter action id.  Nothing applied.  1, or 0 on failure.
KUBOX_MANIFOLD_EXPORT int kubox_manifold_state_select_replacements_for_mask(
    void* handle, const std::uint8_t* bbox_mask, const double* candidate_bounds,
    const double* candidate_rotations, std::size_t num_action_scale, double cover_penalty,
    double pen_rate, std::int64_t* out_actions, double* out_rewards);

}  // extern "C"
