// Box meshes and recenter point sets for Python callers: one oriented box
// as a closed triangle mesh, and the corner points of the tetrahedra whose
// centroids lie inside one oriented box.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kubox_quarn {

// Vertex 4i + 2j + k is (x, y, z) + i lx r0 + j ly r1 + k lz r2, with the
// rows r0, r1, r2 of the rotation; 12 triangles of the bridge's box table.
// Fails with "rotation must have 9 values".
std::pair<std::vector<std::vector<double>>, std::vector<std::vector<std::size_t>>>
native_box_mesh_py(double x, double y, double z, double lx, double ly, double lz,
                   const std::vector<double>& rotation);

// Fails with "bounds and rotation must have lengths 6 and 9".
void check_recenter_box_quarn(const std::vector<double>& bounds,
                              const std::vector<double>& rotation);

// The x, y, z of the four corners of every tetrahedron whose centroid lies
// in the box (bounds inclusive, in the box frame), in tetrahedron order.
// Empty when any centroid has a coordinate that is not finite in the box
// frame.  A selected tetrahedron naming a vertex outside 0..n_vertices-1
// fails with "voxel vertex index is out of range".
std::vector<double> recenter_points_for_box_quarn(const double* vertices, std::size_t n_vertices,
                                                  const std::int64_t* voxels,
                                                  const double* centroids, std::size_t n_voxels,
                                                  const std::vector<double>& bounds,
                                                  const std::vector<double>& rotation);

}  // namespace kubox_quarn
