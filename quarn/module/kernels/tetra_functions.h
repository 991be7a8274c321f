// Tetrahedral-mesh and Gmsh functions over rows: each checks and flattens
// its rows, sizes the outputs, calls one core kernel and cuts the results
// back into rows.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "quarn/module/kernels/conversions.h"

namespace kubox_quarn {

std::vector<double> native_tetra_volumes_py(const DoubleRows& vertices, const SizeRows& voxels);
// x, y, z of every centroid in one flat list.
std::vector<double> native_tetra_centroids_py(const DoubleRows& vertices, const SizeRows& voxels);
SizeRows native_tetra_surface_faces_py(const SizeRows& voxels);
SizeRows native_tetra_adjacency_py(const SizeRows& voxels);
std::tuple<DoubleRows, SizeRows, SizeRows> native_load_gmsh_py(const std::string& path);
void native_save_gmsh_py(const std::string& path, const DoubleRows& vertices,
                         const SizeRows& faces, const SizeRows& voxels);
// (volume sums, bounds rows of 6, one flat point list per partition).
std::tuple<std::vector<double>, DoubleRows, DoubleRows> native_partition_summaries_py(
    const DoubleRows& vertices, const SizeRows& voxels, const std::vector<double>& volumes,
    const SizeRows& partitions, bool unique_points);

}  // namespace kubox_quarn
