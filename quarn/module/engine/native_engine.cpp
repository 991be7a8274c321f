// NativeKuboxEngine: construction, the Gmsh factory, box accessors,
// rescoring, the best snapshot and the statistics map.
#include "quarn/module/engine/native_engine.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "quarn/kubox_native_core.h"
#include "quarn/module/kernels/action_functions.h"

namespace kubox_quarn {

namespace {

// A positive volume_sum argument wins; otherwise the tetrahedron volumes are summed. Example: 0
// with volumes 1.5 and 2.5 gives 4.0. With no tetrahedra the sum is 0, and the constructor then
// throws.
double resolve_volume_sum(double volume_sum, const std::vector<double>& tet_volumes) {
  if (volume_sum > 0.0) {
    return volume_sum;
  }
  double total = 0.0;
  for (double volume : tet_volumes) {
    total += volume;
  }
  return total;
}

}  // namespace

// Inputs are copied into the engine, while bounds and rotations go only to the state. A
// cache_capacity of 0 is raised to 1. Width checks run before the state is built, and voxels and
// centroids may be empty.
NativeKuboxEngine::NativeKuboxEngine(const DoubleRows& vertices, const SizeRows& faces,
                                     const SizeRows& voxels,
                                     const std::vector<double>& tet_volumes,
                                     const DoubleRows& centroids, const DoubleRows& bounds,
                                     const DoubleRows& rotations, const std::string& category,
                                     std::size_t num_action_scale, double action_unit,
                                     double volume_sum, double last_bbox_score,
                                     bool stateful_union_cache, std::size_t cache_capacity,
                                     const std::string& volume_method)
    : vertices_(vertices),
      faces_(faces),
      voxels_(voxels),
      tet_volumes_(tet_volumes),
      centroids_(centroids),
      category_(category),
      num_action_scale_(num_action_scale),
      action_unit_(action_unit),
      volume_sum_(resolve_volume_sum(volume_sum, tet_volumes)),
      stateful_union_cache_(stateful_union_cache),
      cache_capacity_(cache_capacity == 0 ? 1 : cache_capacity),
      volume_method_(volume_method),
      best_score_(-std::numeric_limits<double>::infinity()) {
  check_row_width(vertices_, 3, "vertices");
  check_row_width(faces_, 3, "faces");
  check_row_width(bounds, 6, "bounds");
  check_row_width(rotations, 9, "rotations");
  if (!voxels_.empty()) {
    check_row_width(voxels_, 4, "voxels");
  }
  if (!centroids_.empty()) {
    check_row_width(centroids_, 3, "centroids");
  }
  // This runs after resolve_volume_sum, so it fails only when neither the argument nor the
  // tetrahedra give a positive volume; NaN also fails.
  if (!(volume_sum_ > 0.0)) {
    throw std::runtime_error("NativeKuboxEngine volume_sum must be positive");
  }
  state_ = std::make_unique<KuboxQuarnManifoldState>(
      vertices_, faces_, bounds, rotations, num_action_scale_, action_unit_, volume_sum_,
      last_bbox_score, stateful_union_cache_, cache_capacity_, volume_method_);
  // Example: num_action_scale 2 gives 6 * 2 + 1 = 13 actions per box, and 3 boxes give 39 actions.
  actions_per_bbox_ = 6 * num_action_scale_ + 1;
  num_actions_ = actions_per_bbox_ * bounds.size();
  opposite_actions_ = native_opposite_actions_py(bounds.size(), num_action_scale_);
  // Recentering needs vertices, tetrahedra and exactly one centroid per tetrahedron.
  native_recenter_enabled_ = !vertices_.empty() && !voxels_.empty() && !centroids_.empty() &&
                             centroids_.size() == voxels_.size();
  // The best snapshot starts as the initial boxes with the given last score.
  snapshot_best_from_state();
  stats_["engine_constructed"] = 1.0;
  stats_["quarn_native"] = 1.0;
  stats_["native_recenter_enabled"] = native_recenter_enabled_ ? 1.0 : 0.0;
}

// Replaces the best snapshot with the current state, whatever its score.
void NativeKuboxEngine::snapshot_best_from_state() {
  auto [bounds_rows, rotation_rows] = state_->copy_bounds_rotations();
  best_bounds_ = std::move(bounds_rows);
  best_rotations_ = std::move(rotation_rows);
  best_score_ = state_->last_bbox_score();
}

std::tuple<DoubleRows, DoubleRows, double> NativeKuboxEngine::boxes() const {
  auto [bounds_rows, rotation_rows] = state_->copy_bounds_rotations();
  const double last = state_->last_bbox_score();
  return {std::move(bounds_rows), std::move(rotation_rows), last};
}

// Returns copies of the snapshot.
std::tuple<DoubleRows, DoubleRows, double> NativeKuboxEngine::best_boxes() const {
  return {best_bounds_, best_rotations_, best_score_};
}

// Resets the state to its own boxes under the new score and commits that as the initial state. The
// best snapshot is then replaced, even when the new score is below the old best.
double NativeKuboxEngine::recompute_score(double cover_penalty, double pen_rate) {
  const double score = state_->score(cover_penalty, pen_rate);
  auto [bounds_rows, rotation_rows] = state_->copy_bounds_rotations();
  state_->reset_to_state(bounds_rows, rotation_rows, score);
  state_->commit_current_as_initial();
  snapshot_best_from_state();
  stats_["native_recompute_score_runs"] += 1.0;
  return score;
}

// Copies the stored counters and writes live values over them, so a stored entry of the same name
// is replaced. Cache statistics appear with a "manifold_" prefix.
EngineStats NativeKuboxEngine::stats() const {
  EngineStats out = stats_;
  out["last_bbox_score"] = state_->last_bbox_score();
  out["best_bbox_score"] = best_score_;
  out["num_boxes"] = static_cast<double>(state_->num_boxes());
  out["volume_sum"] = volume_sum_;
  out["native_recenter_enabled"] = native_recenter_enabled_ ? 1.0 : 0.0;
  out["native_recenter_applies"] = static_cast<double>(native_recenter_applies_);
  out["native_recenter_invalid"] = static_cast<double>(native_recenter_invalid_);
  for (const auto& [name, value] : state_->cache_stats()) {
    out["manifold_" + name] = static_cast<double>(value);
  }
  return out;
}

std::unique_ptr<NativeKuboxEngine> native_kubox_engine_from_gmsh_py(
    const std::string& msh_path, const DoubleRows& bounds, const DoubleRows& rotations,
    const std::string& category, std::size_t num_action_scale, double action_unit,
    double volume_sum, double last_bbox_score, bool stateful_union_cache,
    std::size_t cache_capacity, const std::string& volume_method) {
  std::size_t n_vertices = 0;
  std::size_t n_faces = 0;
  std::size_t n_voxels = 0;
  // Loading takes two passes: the counts size the flat buffers, then the loader fills them and
  // reports how many items it wrote.
  require_status(kubox_native_load_gmsh_counts(msh_path.c_str(), &n_vertices, &n_faces, &n_voxels),
                 "native KUBOX engine Gmsh count failed");
  std::vector<double> flat_vertices(3 * n_vertices, 0.0);
  std::vector<std::size_t> flat_faces(3 * n_faces, 0);
  std::vector<std::size_t> flat_voxels(4 * n_voxels, 0);
  std::size_t loaded_vertices = 0;
  std::size_t loaded_faces = 0;
  std::size_t loaded_voxels = 0;
  require_status(kubox_native_load_gmsh(msh_path.c_str(), data_or_null(flat_vertices),
                                        data_or_null(flat_faces), data_or_null(flat_voxels),
                                        flat_vertices.size(), flat_faces.size(),
                                        flat_voxels.size(), &loaded_vertices, &loaded_faces,
                                        &loaded_voxels),
                 "native KUBOX engine Gmsh load failed");
  // Buffers shrink to the loaded counts, in case the loader wrote fewer items than it counted.
  flat_vertices.resize(3 * loaded_vertices);
  flat_faces.resize(3 * loaded_faces);
  flat_voxels.resize(4 * loaded_voxels);

  std::vector<double> tet_volumes(loaded_voxels, 0.0);
  std::vector<double> flat_centroids(3 * loaded_voxels, 0.0);
  // Volumes, centroids and the boundary surface come only from tetrahedra. A file without
  // tetrahedra keeps its loaded faces and needs a positive volume_sum, because the tetrahedron sum
  // is 0.
  if (loaded_voxels > 0) {
    require_status(kubox_native_tetra_volumes(data_or_null(flat_vertices), loaded_vertices,
                                              data_or_null(flat_voxels), loaded_voxels,
                                              data_or_null(tet_volumes)),
                   "native KUBOX engine tetra volume calculation failed");
    require_status(kubox_native_tetra_centroids(data_or_null(flat_vertices), loaded_vertices,
                                                data_or_null(flat_voxels), loaded_voxels,
                                                data_or_null(flat_centroids)),
                   "native KUBOX engine tetra centroid calculation failed");
    // The shape is scored against the boundary of the tetrahedra, each
    // triangle turned to face away from its own tetrahedron: the faces
    // derived while loading have no consistent orientation, and the volume
    // bridge refuses such a surface.
    try {
      flat_faces = kubox_native_core::oriented_boundary_faces(flat_vertices, flat_voxels);
    } catch (const std::exception&) {
      // Any failure of the boundary build is reported as a load failure.
      throw std::runtime_error("native KUBOX engine Gmsh load failed");
    }
  }

  // The flat buffers become rows of 3 and 4 for the constructor, which validates their widths.
  return std::make_unique<NativeKuboxEngine>(
      unflatten_double_rows(flat_vertices, 3), unflatten_size_t_rows(flat_faces, 3),
      unflatten_size_t_rows(flat_voxels, 4), tet_volumes,
      unflatten_double_rows(flat_centroids, 3), bounds, rotations, category, num_action_scale,
      action_unit, volume_sum, last_bbox_score, stateful_union_cache, cache_capacity,
      volume_method);
}

}  // namespace kubox_quarn
