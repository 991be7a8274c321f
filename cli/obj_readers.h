// Wavefront OBJ readers of the command-line program: vertex ("v ") and face
// ("f ") lines only, everything else skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kubox_cli {

struct ObjMesh {
  std::vector<double> vertices;                  // x, y, z per vertex, file order
  std::vector<std::vector<std::string>> faces;   // raw index tokens per face
  // Number of vertices read before each face line; relative (negative)
  // indices of face i count back from face_vertex_counts[i].
  std::vector<std::size_t> face_vertex_counts;
};

struct TriangleMesh {
  std::vector<double> vertices;          // x, y, z per vertex
  std::vector<std::uint64_t> triangles;  // zero-based, three per triangle
  double bounds_min[3];
  double bounds_max[3];
};

ObjMesh load_obj_preserve_faces(const std::string& path);
TriangleMesh load_obj_triangles(const std::string& path);

// Zero-based index of an OBJ face token (the part before the first "/");
// negative values count back from vertex_count.  No range check.
std::int32_t parse_obj_vertex_index(const std::string& token, std::size_t vertex_count);

// Reads "v x y z" by stream extraction; false when the tag is not exactly
// "v" or a number is missing or malformed.  Shared with the normalizer.
bool parse_obj_vertex_line(const std::string& line, double out_xyz[3]);

}  // namespace kubox_cli
