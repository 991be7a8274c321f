// Clipping metrics of a box set against a shape given as a tetrahedral
// mesh: every tetrahedron is clipped by the boxes with the convex kernels,
// and the results are summed into the covered fraction, the over-coverage,
// the intersection over union and their ingredients.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarn/module/kernels/convex.h"

namespace kubox_quarn {

using ClippingMetrics = std::unordered_map<std::string, double>;

// Rows of 3 as points ("vertices rows must have width 3").
std::vector<Vec3> vertices_to_vec3_quarn(const std::vector<std::vector<double>>& vertices);
// Rows of 4 vertex indices, each below vertex_count.
std::vector<std::array<std::size_t, 4>> voxels_to_array4_quarn(
    const std::vector<std::vector<std::uint64_t>>& voxels, std::size_t vertex_count);

ClippingMetrics tet_clipping_metrics_from_precomputed_quarn(
    const std::vector<ConvexInfoQuarn>& tet_infos, const std::vector<double>& tet_volumes,
    const std::vector<ConvexInfoQuarn>& box_infos, const std::vector<double>& box_volumes,
    double surface_volume);

double tet_clipping_covered_from_precomputed_quarn(const std::vector<ConvexInfoQuarn>& tet_infos,
                                                   const std::vector<double>& tet_volumes,
                                                   const std::vector<ConvexInfoQuarn>& box_infos,
                                                   double surface_volume);

// Fails with "box_vertices must not be empty" or "box count exceeds
// max_boxes"; the first checks of every box-point metric call.
void check_box_vertex_list_quarn(std::size_t box_count, std::size_t max_boxes);

// The shape's tetrahedra, measured once, against which many box sets are
// judged.  Immutable after construction.
class TetClippingStateQuarn {
public:
    TetClippingStateQuarn(const std::vector<std::vector<double>>& vertices,
                          const std::vector<std::vector<std::uint64_t>>& voxels,
                          double surface_volume);

    double covered_for_boxes(const std::vector<std::vector<double>>& bounds,
                             const std::vector<std::vector<double>>& rotations,
                             std::size_t max_boxes) const;
    ClippingMetrics metrics_for_boxes(const std::vector<std::vector<double>>& bounds,
                                      const std::vector<std::vector<double>>& rotations,
                                      std::size_t max_boxes) const;
    ClippingMetrics metrics(const std::vector<std::vector<std::vector<double>>>& box_vertices,
                            std::size_t max_boxes,
                            const std::optional<std::vector<double>>& box_volumes) const;

private:
    std::vector<ConvexInfoQuarn> tet_infos_;
    std::vector<double> tet_volumes_;
    double surface_volume_;
};

}  // namespace kubox_quarn
