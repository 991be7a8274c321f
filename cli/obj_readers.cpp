/*
 * Reads Wavefront OBJ text in two forms. load_obj_preserve_faces keeps the vertex coordinates, the
 * raw tokens of each face line and the number of vertices read before that face.
 * load_obj_triangles builds on it: it resolves each token through parse_obj_vertex_index,
 * fan-triangulates every polygon and computes the axis-aligned bounds of all vertices. Malformed
 * vertex lines, bad or out-of-range indices, files without vertices and files without any triangle
 * raise std::runtime_error.
 */
#include "cli/obj_readers.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace kubox_cli {

bool parse_obj_vertex_line(const std::string& line, double out_xyz[3]) {
  std::istringstream in(line);
  std::string tag;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  // Text after the third number, such as a fourth weight value, is left unread and the line is
  // still accepted.
  if (!(in >> tag >> x >> y >> z) || tag != "v") return false;
  out_xyz[0] = x;
  out_xyz[1] = y;
  out_xyz[2] = z;
  return true;
}

ObjMesh load_obj_preserve_faces(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("failed to open OBJ input: " + path);
  ObjMesh mesh;
  std::string line;
  while (std::getline(in, line)) {
    // Only lines whose second character is a space are considered. That drops "vn", "vt", comments
    // and blank lines, and also a tag followed by a tab.
    if (line.size() < 2 || line[1] != ' ') continue;
    if (line[0] == 'v') {
      double xyz[3];
      if (!parse_obj_vertex_line(line, xyz)) {
        throw std::runtime_error("malformed OBJ vertex line: " + line);
      }
      mesh.vertices.insert(mesh.vertices.end(), xyz, xyz + 3);
    } else if (line[0] == 'f') {
      std::istringstream tokens(line);
      std::string token;
      tokens >> token;  // "f"
      std::vector<std::string> face;
      while (tokens >> token) face.push_back(token);
      if (!face.empty()) {
        mesh.faces.push_back(std::move(face));
        // Recorded per face, so a relative index such as -1 resolves to the vertex just before
        // this line even when more vertices follow later in the file.
        mesh.face_vertex_counts.push_back(mesh.vertices.size() / 3);
      }
    }
  }
  if (in.bad()) throw std::runtime_error("failed to read OBJ input: " + path);
  if (mesh.vertices.empty()) throw std::runtime_error("no vertices found in OBJ: " + path);
  return mesh;
}

std::int32_t parse_obj_vertex_index(const std::string& token, std::size_t vertex_count) {
  // Only the text before the first '/' is the vertex index: "7/2/5" gives "7". A token such as
  // "/2" leaves an empty text and is refused.
  const std::string index_text = token.substr(0, token.find('/'));
  if (index_text.empty()) throw std::runtime_error("malformed OBJ face token: " + token);
  const char* begin = index_text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin) throw std::runtime_error("invalid OBJ face index: " + token);
  if (errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw std::runtime_error("OBJ face index out of 32-bit range: " + token);
  }
  if (value == 0) throw std::runtime_error("OBJ face index cannot be 0");
  // Positive OBJ indices are one-based, so 1 becomes 0.
  if (value > 0) return static_cast<std::int32_t>(value - 1);
  // Negative values count back from the vertices read so far. With vertex_count 10, -1 gives 9 and
  // -10 gives 0, while -11 gives -1, which load_obj_triangles rejects.
  return static_cast<std::int32_t>(static_cast<long long>(vertex_count) + value);
}

TriangleMesh load_obj_triangles(const std::string& path) {
  ObjMesh obj = load_obj_preserve_faces(path);
  TriangleMesh mesh;
  const std::size_t n = obj.vertices.size() / 3;
  mesh.vertices = std::move(obj.vertices);
  for (int axis = 0; axis < 3; ++axis) {
    mesh.bounds_min[axis] = std::numeric_limits<double>::infinity();
    mesh.bounds_max[axis] = -std::numeric_limits<double>::infinity();
  }
  for (std::size_t v = 0; v < n; ++v) {
    for (int axis = 0; axis < 3; ++axis) {
      const double c = mesh.vertices[3 * v + axis];
      if (c < mesh.bounds_min[axis]) mesh.bounds_min[axis] = c;
      if (c > mesh.bounds_max[axis]) mesh.bounds_max[axis] = c;
    }
  }
  std::vector<std::uint64_t> corners;
  for (std::size_t f = 0; f < obj.faces.size(); ++f) {
    const std::vector<std::string>& face = obj.faces[f];
    // Faces with fewer than three corners are skipped without error.
    if (face.size() < 3) continue;
    corners.clear();
    for (const std::string& token : face) {
      // A relative index counts back from the vertices read before the face.
      const std::int32_t index = parse_obj_vertex_index(token, obj.face_vertex_counts[f]);
      if (index < 0 || static_cast<std::size_t>(index) >= n) {
        throw std::runtime_error("OBJ face index out of range in: " + path);
      }
      corners.push_back(static_cast<std::uint64_t>(index));
    }
    // Fan triangulation around the first corner. A quad a b c d gives (a, b, c) and (a, c, d); a
    // triangle gives itself once.
    for (std::size_t k = 2; k < corners.size(); ++k) {
      mesh.triangles.push_back(corners[0]);
      mesh.triangles.push_back(corners[k - 1]);
      mesh.triangles.push_back(corners[k]);
    }
  }
  if (mesh.triangles.empty()) {
    throw std::runtime_error("no triangular faces found in OBJ: " + path);
  }
  return mesh;
}

}  // namespace kubox_cli
