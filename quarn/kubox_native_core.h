// Native core kernels: action ids and box arithmetic, search statistics,
// reward bounds and proxy scores, vertex normalisation, tetrahedral
// topology and the Gmsh 2.2 ASCII mesh file.
//
// Every kernel works on caller-owned flat arrays and is exported with an
// unmangled name and default visibility, so that the Python module can
// re-export it from its dynamic symbol table.  Status convention: an int
// result is 1 for success and 0 for failure; only
// kubox_native_discounted_reward reports a failure as NaN.  Array lengths
// are the caller's responsibility; the kernels check only null pointers and
// the counts named in their documentation.  Kernels that allocate (search
// statistics' best child, upper bounds, centroid estimate, boundary faces,
// neighbours, partition summaries, Gmsh loader) may let std::length_error or
// std::bad_alloc escape; nothing here catches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#define KUBOX_NATIVE_EXPORT __attribute__((visibility("default")))

extern "C" {

// ---------------------------------------------------------------------------
// Action ids and box arithmetic
//
// Box row: min x, min y, min z, max x, max y, max z (along the box's axes).
// With S = num_action_scale (non-zero and even) each box owns 6S+1 ids:
// slot k < 6S moves bound k / S by scale k mod S; slot 6S is the recenter
// action.  Masks hold one byte (1 or 0) per element.

// num_bbox * (6 * num_action_scale + 1), unchecked (wraps modulo 2^64).
KUBOX_NATIVE_EXPORT size_t kubox_native_action_count(size_t num_bbox, size_t num_action_scale);
// Writes the S scale factors -2^(S/2-1-s) (s < S/2) and 2^(s-S/2).
KUBOX_NATIVE_EXPORT int kubox_native_action_scales(size_t num_action_scale, double* out_scales);
// Writes (box, bound, scale) per action id; the recenter slot is (box, 6, 0).
KUBOX_NATIVE_EXPORT int kubox_native_action_indices(size_t num_bbox, size_t num_action_scale,
                                                    size_t* out_triplets);
// Writes the opposite of every action id (a recenter action is its own).
KUBOX_NATIVE_EXPORT int kubox_native_opposite_actions(size_t num_bbox, size_t num_action_scale,
                                                      size_t* out_actions);
// Child mask: the parent's bytes (zeros when parent_mask is null) plus the
// opposite of `action`.  parent_mask and out_mask may overlap.
KUBOX_NATIVE_EXPORT int kubox_native_child_action_mask(size_t num_actions, size_t action,
                                                       size_t num_action_scale,
                                                       const uint8_t* parent_mask,
                                                       uint8_t* out_mask);
KUBOX_NATIVE_EXPORT int kubox_native_bbox_volumes(const double* bounds, size_t n_boxes,
                                                  double* out_volumes);
KUBOX_NATIVE_EXPORT int kubox_native_bbox_valid_mask(const double* bounds, size_t n_boxes,
                                                     uint8_t* out_mask);
KUBOX_NATIVE_EXPORT int kubox_native_total_bbox_volume(const double* bounds, size_t n_boxes,
                                                       double* out_total_volume);
KUBOX_NATIVE_EXPORT int kubox_native_bbox_union_bounds(const double* bounds, size_t n_boxes,
                                                       double* out_bounds);
KUBOX_NATIVE_EXPORT int kubox_native_bbox_union_volume(const double* bounds, size_t n_boxes,
                                                       double* out_volume);
// Inclusive test of m points (3 doubles each) against one axis-aligned row.
KUBOX_NATIVE_EXPORT int kubox_native_coverage_mask(const double* points, size_t n_points,
                                                   const double* bounds, uint8_t* out_mask);
// Copies the box set to out_bounds (may overlap bounds) and applies one
// axis action; a recenter action leaves the copy unchanged.
KUBOX_NATIVE_EXPORT int kubox_native_apply_axis_action(const double* bounds, size_t n_boxes,
                                                       size_t action, size_t num_action_scale,
                                                       double action_unit, double* out_bounds);

// ---------------------------------------------------------------------------
// Search statistics

// Sum of rewards[i] * gamma^i; NaN for null rewards with a non-zero count.
KUBOX_NATIVE_EXPORT double kubox_native_discounted_reward(const double* rewards, size_t n_rewards,
                                                          double gamma);
KUBOX_NATIVE_EXPORT int kubox_native_ucb_best_count(size_t parent_visits, const double* child_qs,
                                                    const size_t* child_visits, size_t n_children,
                                                    double exp_weight, size_t* out_count);
KUBOX_NATIVE_EXPORT int kubox_native_best_ucb_child(size_t parent_visits, const double* child_qs,
                                                    const size_t* child_visits, size_t n_children,
                                                    double exp_weight, size_t tie_pick,
                                                    size_t* out_position);
KUBOX_NATIVE_EXPORT int kubox_native_prob_skip_exploration(double parent_reward,
                                                           const double* child_rewards,
                                                           const double* child_qs,
                                                           size_t n_children, double best_reward,
                                                           double skip_rate,
                                                           double* out_probability);
KUBOX_NATIVE_EXPORT int kubox_native_softmax_scaled(const double* values, size_t n_values,
                                                    double scale, double* out_probs);
KUBOX_NATIVE_EXPORT double kubox_native_incremental_average(double previous, size_t count,
                                                            double value);

// ---------------------------------------------------------------------------
// Reward bounds and proxy scores

KUBOX_NATIVE_EXPORT int kubox_native_action_upper_rewards(const double* bounds, size_t n_boxes,
                                                          size_t num_action_scale,
                                                          double action_unit, double volume_sum,
                                                          double last_bbox_score,
                                                          double* out_rewards);
KUBOX_NATIVE_EXPORT int kubox_native_bbox_action_upper_rewards(const double* bounds,
                                                               size_t n_boxes, size_t bbox_idx,
                                                               size_t num_action_scale,
                                                               double action_unit,
                                                               double volume_sum,
                                                               double last_bbox_score,
                                                               double* out_rewards);
KUBOX_NATIVE_EXPORT int kubox_native_centroid_proxy_axis_rewards(
    const double* centroids, const double* volumes, size_t n_points, const double* bounds,
    const double* rotations, size_t n_boxes, size_t num_action_scale, double action_unit,
    double volume_sum, double last_bbox_score, double cover_penalty, double pen_rate,
    size_t* out_actions, double* out_rewards, size_t* out_n_rewards);
KUBOX_NATIVE_EXPORT int kubox_native_bavf_scores(const double* part_volumes,
                                                 const double* bbox_volumes, size_t n_items,
                                                 double alpha, double* out_scores);
KUBOX_NATIVE_EXPORT int kubox_native_merge_bavf_reward(double prev_bvs, double left_bbox_volume,
                                                       double right_bbox_volume,
                                                       double merged_bbox_volume,
                                                       double shape_volume, double* out_reward);
// Sum of the two mean squared nearest-point distances.
KUBOX_NATIVE_EXPORT int kubox_native_symmetric_chamfer(const double* left, size_t n_left,
                                                       const double* right, size_t n_right,
                                                       double* out_distance);

// ---------------------------------------------------------------------------
// Vertex normalisation
//
// mode: 0 "bbox_diagonal", 1 "unit_bbox", 2 "unit_sphere".
// center_mode: 0 "bbox", 1 "mean".
// out_stats (34 doubles): input statistics block (0-14), subtracted centre
// (15-17), scale (18), output statistics block (19-33).  A block holds
// vertex_count, bbox_min[3], bbox_max[3], bbox_extent[3], bbox_diagonal,
// bbox_center[3], sphere_radius.  Fails on any non-finite input coordinate
// and on any output coordinate that would not be finite (a NaN or infinite
// target, an overflowing scale), after writing the input statistics and
// before any output.
KUBOX_NATIVE_EXPORT int kubox_native_normalize_vertices(const double* vertices, size_t n_vertices,
                                                        int mode, int center_mode, double target,
                                                        double* out_vertices, double* out_stats);

// ---------------------------------------------------------------------------
// Tetrahedral topology (vertices: 3 doubles each; voxels: 4 indices each)

KUBOX_NATIVE_EXPORT int kubox_native_tetra_volumes(const double* vertices, size_t n_vertices,
                                                   const size_t* voxels, size_t n_voxels,
                                                   double* out_volumes);
KUBOX_NATIVE_EXPORT int kubox_native_tetra_centroids(const double* vertices, size_t n_vertices,
                                                     const size_t* voxels, size_t n_voxels,
                                                     double* out_centroids);
// Faces used by exactly one tetrahedron, first-seen order and vertex order,
// orientation not corrected.  out_faces needs room for 12 * n_voxels.
KUBOX_NATIVE_EXPORT int kubox_native_tetra_surface_faces(const size_t* voxels, size_t n_voxels,
                                                         size_t* out_faces, size_t* out_n_faces);
// Face-neighbour rows (compressed, ascending).  With out_values null only
// the offsets and the total are written.
KUBOX_NATIVE_EXPORT int kubox_native_tetra_adjacency(const size_t* voxels, size_t n_voxels,
                                                     size_t* out_offsets, size_t* out_values,
                                                     size_t values_capacity,
                                                     size_t* out_n_values);
KUBOX_NATIVE_EXPORT int kubox_native_partition_summaries(
    const double* vertices, size_t n_vertices, const size_t* voxels, size_t n_voxels,
    const double* volumes, const size_t* partition_offsets, const size_t* partition_indices,
    size_t n_partitions, size_t n_partition_indices, int unique_points, double* out_volumes,
    double* out_bounds, size_t* out_point_offsets, double* out_points, size_t* out_n_points);

// ---------------------------------------------------------------------------
// Gmsh 2.2 ASCII mesh file.  Capacities are counted in array elements
// (3 per vertex, 3 per face, 4 per tetrahedron).

// Counts what kubox_native_load_gmsh loads; the face count is 4 per
// tetrahedron when the file has no triangles.
KUBOX_NATIVE_EXPORT int kubox_native_load_gmsh_counts(const char* path, size_t* out_n_vertices,
                                                      size_t* out_n_faces, size_t* out_n_voxels);
KUBOX_NATIVE_EXPORT int kubox_native_load_gmsh(const char* path, double* out_vertices,
                                               size_t* out_faces, size_t* out_voxels,
                                               size_t vertex_capacity, size_t face_capacity,
                                               size_t voxel_capacity, size_t* out_n_vertices,
                                               size_t* out_n_faces, size_t* out_n_voxels);
// Validates every index first, then writes the whole file atomically: an
// existing file is replaced only by a complete one.
KUBOX_NATIVE_EXPORT int kubox_native_save_gmsh(const char* path, const double* vertices,
                                               size_t n_vertices, const size_t* faces,
                                               size_t n_faces, const size_t* voxels,
                                               size_t n_voxels);

}  // extern "C"

namespace kubox_native_core {

// Boundary triangles of a tetrahedral mesh (the faces used by exactly one
// tetrahedron, in the order kubox_native_tetra_surface_faces lists them),
// each oriented outward: its vertices are reordered so that the fourth
// vertex of its own tetrahedron lies on the negative side of its
// right-hand normal.  A degenerate tetrahedron keeps its face order.
// Returns 3 indices per face, flat.  Throws std::invalid_argument when a
// tetrahedron names a vertex index >= n_vertices, or when vertices or
// voxels is null with a non-zero count.
std::vector<size_t> oriented_boundary_faces(const double* vertices, size_t n_vertices,
                                            const size_t* voxels, size_t n_voxels);
std::vector<size_t> oriented_boundary_faces(const std::vector<double>& vertices,
                                            const std::vector<size_t>& voxels);

// Helpers shared by the kernels.
// Boundary triangles by the rule of kubox_native_tetra_surface_faces
// (3 indices per face, flat); no index is checked.
std::vector<size_t> surface_faces_from_voxels(const size_t* voxels, size_t n_voxels);
bool valid_action_scale_count(size_t num_action_scale);
double action_scale_at(size_t scale_idx, size_t num_action_scale);
bool bbox_valid_at(const double* bounds, size_t idx);
double bbox_volume_at(const double* bounds, size_t idx);
bool point_in_oriented_bounds(const double* point, const double* bounds, const double* rotation);

}  // namespace kubox_native_core
