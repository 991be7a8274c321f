// ManifoldBridgeMesh and the stateless volume functions: one shape held by
// the volume bridge, asked about box sets passed in with every call (no
// box state, no caches), and two functions that build and drop the shape
// within the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quarn/module/kernels/conversions.h"

namespace kubox_quarn {

// Per box a list of 8 corner rows [x, y, z], flattened as single-precision
// floats in the order given.
std::vector<float> flatten_bridge_box_vertices(const std::vector<DoubleRows>& box_vertices);

// The 8 corners of each oriented box (corner c takes the maximum on the
// box's x axis for bit 2, y for bit 1, z for bit 0), in world coordinates,
// as single-precision floats.
std::vector<float> flatten_bridge_oriented_box_vertices(const DoubleRows& bounds,
                                                        const DoubleRows& rotations);

class KuboxQuarnManifoldBridgeMesh {
 public:
  // (bounds rows, rotation rows, rewards, actions, last_score)
  using RefineSegmentTuple = std::tuple<DoubleRows, DoubleRows, std::vector<double>,
                                        std::vector<std::size_t>, double>;

  KuboxQuarnManifoldBridgeMesh(const DoubleRows& vertices, const SizeRows& faces);
  ~KuboxQuarnManifoldBridgeMesh();
  KuboxQuarnManifoldBridgeMesh(const KuboxQuarnManifoldBridgeMesh&) = delete;
  KuboxQuarnManifoldBridgeMesh& operator=(const KuboxQuarnManifoldBridgeMesh&) = delete;

  double volume() const;
  double volume_properties() const;

  double residual_volume_for_boxes(const std::vector<DoubleRows>& box_vertices) const;
  double residual_volume_for_boxes_properties(const std::vector<DoubleRows>& box_vertices) const;
  std::pair<double, double> residual_volume_for_boxes_pair(
      const std::vector<DoubleRows>& box_vertices) const;
  double residual_volume_for_box_params(const DoubleRows& bounds,
                                        const DoubleRows& rotations) const;
  double residual_volume_for_box_params_properties(const DoubleRows& bounds,
                                                   const DoubleRows& rotations) const;
  std::pair<double, double> residual_volume_for_box_params_pair(
      const DoubleRows& bounds, const DoubleRows& rotations) const;

  double covered_for_bounds(const DoubleRows& bounds, const DoubleRows& rotations,
                            double volume_sum, const std::string& volume_method) const;

  std::pair<std::vector<std::int64_t>, std::vector<double>> best_axis_actions_for_mask(
      const DoubleRows& bounds, const DoubleRows& rotations, const std::vector<bool>& bbox_mask,
      std::size_t num_action_scale, double action_unit, double volume_sum,
      double last_bbox_score, double cover_penalty, double pen_rate, double initial_best,
      const std::string& volume_method) const;
  std::pair<std::int64_t, double> best_axis_action(
      const DoubleRows& bounds, const DoubleRows& rotations, std::int64_t bbox_idx,
      std::size_t num_action_scale, double action_unit, double volume_sum,
      double last_bbox_score, double cover_penalty, double pen_rate, double initial_best,
      const std::string& volume_method) const;
  RefineSegmentTuple greedy_axis_refine_segment(DoubleRows bounds, const DoubleRows& rotations,
                                                std::size_t num_action_scale,
                                                double action_unit, double volume_sum,
                                                double last_bbox_score, double cover_penalty,
                                                double pen_rate, std::size_t max_steps) const;

 private:
  void* ptr_ = nullptr;
};

// Volume of the mesh's own solid; NaN when the bridge refuses the mesh.
double manifold_mesh_volume_py(const DoubleRows& vertices, const SizeRows& faces);
// Volume of the mesh inside the axis-aligned box (min x, y, z, max x, y, z);
// NaN when the bridge refuses the mesh.
double manifold_axis_box_intersection_volume_py(const DoubleRows& vertices,
                                                const SizeRows& faces,
                                                const std::vector<double>& bounds);

}  // namespace kubox_quarn
