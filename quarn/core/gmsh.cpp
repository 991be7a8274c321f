// Gmsh 2.2 ASCII tetrahedral meshes: counting, loading and saving.
#include "quarn/kubox_native_core.h"
#include "quarn/common/atomic_file.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Reads numbers one after another from a line; blanks, tabs and other
// white space separate them, and parsing stops at the first non-number.
struct LineCursor {
  // The cursor holds pointers into the line it was built from, so that string must outlive it and
  // stay unchanged.
  const char* pos;
  const char* end;

  explicit LineCursor(const std::string& line)
      : pos(line.data()), end(line.data() + line.size()) {}

  // Newline is not skipped because std::getline has already removed it; '\r' is skipped so that
  // files with CRLF line ends parse.
  void skip_space() {
    while (pos < end && (*pos == ' ' || *pos == '\t' || *pos == '\r' || *pos == '\v' ||
                         *pos == '\f')) {
      ++pos;
    }
  }

  template <typename T>
  bool read(T& value) {
    skip_space();
    const char* start = pos;
    // std::from_chars rejects a leading '+', so it is stepped over here. The cursor only advances
    // on success, so a failed read leaves pos at the white space it skipped to.
    if (start < end && *start == '+') ++start;
    // from_chars takes the numeric type from T, so the same call reads the integer ids and the
    // double coordinates. A '-' on an unsigned T fails.
    const auto [next, ec] = std::from_chars(start, end, value);
    if (ec != std::errc()) return false;
    pos = next;
    return true;
  }
};

// First number of a line as an unsigned count; the rest of the line is
// ignored.
bool parse_first_size(const std::string& line, size_t& out) {
  LineCursor cursor(line);
  uint64_t value = 0;
  if (!cursor.read(value)) return false;
  // On a 64-bit size_t this cast keeps the value unchanged.
  out = static_cast<size_t>(value);
  return true;
}

// Element header (id, type, tag count), tags and node ids of one line.
struct ElementLine {
  int64_t id = 0;
  int64_t type = 0;
  uint64_t n_tags = 0;
};

bool read_element_header(LineCursor& cursor, ElementLine& element) {
  return cursor.read(element.id) && cursor.read(element.type) && cursor.read(element.n_tags);
}

bool skip_tags(LineCursor& cursor, uint64_t n_tags) {
  for (uint64_t i = 0; i < n_tags; ++i) {
    int64_t tag = 0;
    if (!cursor.read(tag)) return false;
  }
  return true;
}

// Number of node ids an element of this type needs to be loaded (0 for
// types the loader skips).
size_t nodes_needed(int64_t type) {
  // These are the Gmsh element type numbers for the 3-node triangle (2) and the 4-node tetrahedron
  // (4).
  if (type == 2) return 3;
  if (type == 4) return 4;
  return 0;
}

// Whether the loader would take this element line as a triangle or a
// tetrahedron: the tags are present and there are enough node ids.
bool element_loads(LineCursor cursor, const ElementLine& element) {
  // The cursor is a copy, positioned after the header, so the caller's cursor does not move.
  const size_t needed = nodes_needed(element.type);
  if (needed == 0 || !skip_tags(cursor, element.n_tags)) return false;
  size_t nodes = 0;
  int64_t node = 0;
  while (nodes < needed && cursor.read(node)) ++nodes;
  // Extra node ids are not read; the line counts as soon as the first 3 or 4 are present.
  return nodes == needed;
}

// Sizes for kubox_native_load_gmsh.  Every section is checked as it is
// read; like the loader, only the last $Nodes and the last $Elements
// section count.
bool count_gmsh_file(const char* path, size_t* out_n_vertices, size_t* out_n_faces,
                     size_t* out_n_voxels) {
  // The output counts are reset only after the file opens, so a failed open leaves them as they
  // were.
  std::ifstream in(path);
  if (!in) return false;
  *out_n_vertices = 0;
  *out_n_faces = 0;
  *out_n_voxels = 0;
  bool saw_nodes = false;
  bool saw_elements = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "$Nodes") {
      size_t count = 0;
      if (!std::getline(in, line) || !parse_first_size(line, count)) return false;
      *out_n_vertices = count;
      // Node lines are only skipped here, not parsed, so bad coordinates surface in the loader and
      // not in the counter.
      for (size_t i = 0; i < count; ++i) {
        if (!std::getline(in, line)) return false;
      }
      saw_nodes = true;
    } else if (line == "$Elements") {
      size_t count = 0;
      if (!std::getline(in, line) || !parse_first_size(line, count)) return false;
      size_t faces = 0;
      size_t voxels = 0;
      for (size_t i = 0; i < count; ++i) {
        if (!std::getline(in, line)) return false;
        LineCursor cursor(line);
        ElementLine element;
        if (!read_element_header(cursor, element)) return false;
        // Lines of other types, or lines with too few node ids, are not counted, but a malformed
        // header still makes the whole count fail.
        if (!element_loads(cursor, element)) continue;
        if (element.type == 2) ++faces;
        if (element.type == 4) ++voxels;
      }
      *out_n_faces = faces;
      *out_n_voxels = voxels;
      saw_elements = true;
    }
  }
  if (!saw_nodes || !saw_elements) return false;
  // This mirrors the loader, which derives surface faces from the tetrahedra when no triangle was
  // loaded. The count reported for that case is 4 triangles per tetrahedron.
  if (*out_n_faces == 0 && *out_n_voxels > 0) *out_n_faces = 4 * *out_n_voxels;
  return true;
}

struct ParsedGmsh {
  std::vector<double> vertices;  // 3 per vertex
  std::vector<size_t> faces;     // 3 per triangle
  std::vector<size_t> voxels;    // 4 per tetrahedron
};

bool find_last(const std::vector<std::string>& lines, const char* marker, size_t& index) {
  bool found = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == marker) {
      index = i;
      found = true;
    }
  }
  return found;
}

// The whole file is read into memory first so that the last $Nodes and the last $Elements markers
// can be found before parsing.
bool parse_gmsh_file(const char* path, ParsedGmsh& mesh) {
  std::ifstream in(path);
  if (!in) return false;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));

  size_t nodes_at = 0;
  size_t elements_at = 0;
  if (!find_last(lines, "$Nodes", nodes_at) || !find_last(lines, "$Elements", elements_at)) {
    return false;
  }
  // Each section needs at least its count line after the marker.
  if (nodes_at + 1 >= lines.size() || elements_at + 1 >= lines.size()) return false;

  size_t n_nodes = 0;
  if (!parse_first_size(lines[nodes_at + 1], n_nodes)) return false;
  // A corrupt count must not turn into a huge allocation: there has to be
  // one line per declared node.
  if (n_nodes > lines.size() - (nodes_at + 2)) return false;
  mesh.vertices.reserve(3 * n_nodes);
  std::map<int64_t, size_t> node_id_to_index;
  for (size_t offset = 0; offset < n_nodes; ++offset) {
    LineCursor cursor(lines[nodes_at + 2 + offset]);
    int64_t id = 0;
    double xyz[3];
    if (!cursor.read(id) || !cursor.read(xyz[0]) || !cursor.read(xyz[1]) ||
        !cursor.read(xyz[2])) {
      return false;
    }
    // A repeated node id keeps both coordinate rows, and the id then maps to the later one.
    node_id_to_index[id] = mesh.vertices.size() / 3;
    mesh.vertices.insert(mesh.vertices.end(), xyz, xyz + 3);
  }

  size_t n_elements = 0;
  if (!parse_first_size(lines[elements_at + 1], n_elements)) return false;
  // The same guard as for nodes: a declared count larger than the remaining lines fails before the
  // loop.
  if (n_elements > lines.size() - (elements_at + 2)) return false;
  std::vector<size_t> nodes;
  for (size_t e = 0; e < n_elements; ++e) {
    LineCursor cursor(lines[elements_at + 2 + e]);
    ElementLine element;
    if (!read_element_header(cursor, element) || !skip_tags(cursor, element.n_tags)) {
      return false;
    }
    nodes.clear();
    int64_t node_id = 0;
    // Every remaining id on the line is looked up, whatever the element type, so an unknown node
    // id fails the whole load even on a line that would be skipped.
    while (cursor.read(node_id)) {
      const auto it = node_id_to_index.find(node_id);
      if (it == node_id_to_index.end()) return false;
      nodes.push_back(it->second);
    }
    // Only the first 3 or 4 node indices are kept; further ids on the line are dropped.
    if (element.type == 2 && nodes.size() >= 3) {
      mesh.faces.insert(mesh.faces.end(), nodes.begin(), nodes.begin() + 3);
    } else if (element.type == 4 && nodes.size() >= 4) {
      mesh.voxels.insert(mesh.voxels.end(), nodes.begin(), nodes.begin() + 4);
    }
  }
  if (mesh.faces.empty() && !mesh.voxels.empty()) {
    mesh.faces = kubox_native_core::surface_faces_from_voxels(mesh.voxels.data(),
                                                              mesh.voxels.size() / 4);
  }
  return true;
}

// 24 bytes holds the 20 decimal digits of the largest 64-bit value.
void append_size(std::string& out, size_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// General notation with 17 significant digits: every finite double reads
// back exactly.
void append_double(std::string& out, double value) {
  char buffer[40];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
  out.append(buffer, result.ptr);
}

bool indices_below(const size_t* indices, size_t count, size_t limit) {
  for (size_t i = 0; i < count; ++i) {
    if (indices[i] >= limit) return false;
  }
  return true;
}

// element_id runs on across calls, so the tetrahedra are numbered after the triangles. Stored
// indices are 0-based and Gmsh node ids are 1-based, hence the + 1, matching the node ids i + 1
// written in the $Nodes section.
void append_elements(std::string& out, const size_t* indices, size_t n_elements, size_t per_element,
                     const char* type_and_tags, size_t& element_id) {
  for (size_t e = 0; e < n_elements; ++e) {
    append_size(out, element_id++);
    out += type_and_tags;
    for (size_t k = 0; k < per_element; ++k) {
      if (k > 0) out += ' ';
      append_size(out, indices[per_element * e + k] + 1);
    }
    out += '\n';
  }
}

}  // namespace

extern "C" {

// The counts are what kubox_native_load_gmsh needs for its buffers; that function takes its
// capacities in array entries, so the caller multiplies these counts by 3, 3 and 4.
int kubox_native_load_gmsh_counts(const char* path, size_t* out_n_vertices, size_t* out_n_faces,
                                  size_t* out_n_voxels) {
  if (path == nullptr || out_n_vertices == nullptr || out_n_faces == nullptr ||
      out_n_voxels == nullptr) {
    return 0;
  }
  return count_gmsh_file(path, out_n_vertices, out_n_faces, out_n_voxels) ? 1 : 0;
}

// Capacities are compared with vector sizes, so they count doubles and indices, not vertices or
// elements. On any failure nothing is copied and the out counts stay untouched.
int kubox_native_load_gmsh(const char* path, double* out_vertices, size_t* out_faces,
                           size_t* out_voxels, size_t vertex_capacity, size_t face_capacity,
                           size_t voxel_capacity, size_t* out_n_vertices, size_t* out_n_faces,
                           size_t* out_n_voxels) {
  if (path == nullptr || out_vertices == nullptr || out_faces == nullptr ||
      out_voxels == nullptr || out_n_vertices == nullptr || out_n_faces == nullptr ||
      out_n_voxels == nullptr) {
    return 0;
  }
  ParsedGmsh mesh;
  if (!parse_gmsh_file(path, mesh)) return 0;
  if (vertex_capacity < mesh.vertices.size() || face_capacity < mesh.faces.size() ||
      voxel_capacity < mesh.voxels.size()) {
    return 0;
  }
  std::copy(mesh.vertices.begin(), mesh.vertices.end(), out_vertices);
  std::copy(mesh.faces.begin(), mesh.faces.end(), out_faces);
  std::copy(mesh.voxels.begin(), mesh.voxels.end(), out_voxels);
  *out_n_vertices = mesh.vertices.size() / 3;
  *out_n_faces = mesh.faces.size() / 3;
  *out_n_voxels = mesh.voxels.size() / 4;
  return 1;
}

int kubox_native_save_gmsh(const char* path, const double* vertices, size_t n_vertices,
                           const size_t* faces, size_t n_faces, const size_t* voxels,
                           size_t n_voxels) {
  if (path == nullptr || (vertices == nullptr && n_vertices > 0) ||
      (faces == nullptr && n_faces > 0) || (voxels == nullptr && n_voxels > 0)) {
    return 0;
  }
  // Every index is checked before anything is written, and the file only
  // replaces an existing one once it is complete and closed without error.
  if (!indices_below(faces, 3 * n_faces, n_vertices) ||
      !indices_below(voxels, 4 * n_voxels, n_vertices)) {
    return 0;
  }
  const bool written = kubox_files::write_file_atomically(path, [&](std::ostream& os) {
    std::string out;
    // The header declares format version 2.2, ASCII (file type 0) and 8-byte doubles.
    out += "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n";
    append_size(out, n_vertices);
    out += '\n';
    for (size_t i = 0; i < n_vertices; ++i) {
      append_size(out, i + 1);
      for (int a = 0; a < 3; ++a) {
        out += ' ';
        append_double(out, vertices[3 * i + a]);
      }
      out += '\n';
    }
    out += "$EndNodes\n$Elements\n";
    append_size(out, n_faces + n_voxels);
    out += '\n';
    size_t element_id = 1;
    // The type and tag text declares no tags, so each element line is its id, the type, 0, then
    // the node ids.
    append_elements(out, faces, n_faces, 3, " 2 0 ", element_id);
    append_elements(out, voxels, n_voxels, 4, " 4 0 ", element_id);
    out += "$EndElements\n";
    // The whole text is built in memory and handed to the stream in one write.
    os.write(out.data(), static_cast<std::streamsize>(out.size()));
  });
  return written ? 1 : 0;
}

}  // extern "C"
