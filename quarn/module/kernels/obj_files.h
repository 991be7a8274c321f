// Vertex normalisation over vertex lists and OBJ files, and a small OBJ
// reader and writer over vertex and triangle lists.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kubox_quarn {

// 0 "bbox_diagonal", 1 "unit_bbox", 2 "unit_sphere"; fails with
// "unsupported normalization mode".
int normalization_mode_code(const std::string& mode);
// 0 "bbox", 1 "mean"; fails with "unsupported normalization center".
int normalization_center_code(const std::string& center);

// (normalised rows of 3, the 34 normalisation statistics).
std::pair<std::vector<std::vector<double>>, std::vector<double>> native_normalize_vertices_raw_py(
    const std::vector<std::vector<double>>& vertices, const std::string& mode,
    const std::string& center, double target);

// Writes a copy of the OBJ file whose vertex lines are normalised (every
// other line kept) and returns the 34 statistics.  The input is read and
// normalised completely before the output is written, and the output is
// replaced only by a complete file, so output_path may name the input.
std::vector<double> normalize_obj_file_quarn(const std::string& input_path,
                                             const std::string& output_path,
                                             const std::string& mode, const std::string& center,
                                             double target);

// Vertices and triangles (polygons fanned from their first corner).
std::pair<std::vector<std::vector<double>>, std::vector<std::vector<std::size_t>>>
native_load_obj_mesh_py(const std::string& input_path);

// Writes "v" and one-based "f" lines; returns the vertex count.
std::size_t native_save_obj_mesh_py(const std::string& output_path,
                                    const std::vector<std::vector<double>>& vertices,
                                    const std::vector<std::vector<std::size_t>>& faces);

// General notation with at most 9 significant digits.
std::string format_obj_number(double value);

}  // namespace kubox_quarn
