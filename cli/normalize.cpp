/*
 * Rewrites the vertex positions of an OBJ file through the native normalisation kernel and reports
 * the kernel's statistics as JSON. normalize_obj keeps every input line and collects the
 * coordinates of the vertex lines. It maps the mode and centre names to integer codes and calls
 * the kernel. It then writes the lines back with the kernel's positions substituted in the same
 * order. normalize_stats_json formats the 34-value statistics array that the kernel fills.
 */
#include "cli/normalize.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "cli/obj_readers.h"
#include "cli/text_utils.h"
#include "quarn/common/atomic_file.h"
#include "quarn/kubox_native_core.h"

namespace kubox_cli {
namespace {

// Only lines starting with "v " count as vertices; "vn", "vt" and "v\t" lines are copied
// unchanged.
bool is_vertex_line(const std::string& line) {
  return line.size() >= 2 && line[0] == 'v' && line[1] == ' ';
}

void write_array(std::ostream& out, const double* values, int count) {
  out << '[';
  for (int i = 0; i < count; ++i) {
    if (i > 0) out << ',';
    out << values[i];
  }
  out << ']';
}

// One block is 15 values: [0] vertex count (rounded to an integer), [1..3] bbox_min, [4..6]
// bbox_max, [7..9] bbox_extent, [10] diagonal, [11..13] bbox_center and [14] sphere_radius.
void write_stats_block(std::ostream& out, const double* block) {
  out << "{\"vertex_count\":" << static_cast<std::uint64_t>(std::llround(block[0]))
      << ",\"bbox_min\":";
  write_array(out, block + 1, 3);
  out << ",\"bbox_max\":";
  write_array(out, block + 4, 3);
  out << ",\"bbox_extent\":";
  write_array(out, block + 7, 3);
  out << ",\"bbox_diagonal\":" << block[10] << ",\"bbox_center\":";
  write_array(out, block + 11, 3);
  out << ",\"sphere_radius\":" << block[14] << '}';
}

// The directory a new file at `path` goes into must exist and be writable,
// and the path itself must not name a directory.
bool output_openable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return false;
  const std::string parent = parent_path(path);
  const std::string dir = parent.empty() ? std::string(".") : parent;
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

// Layout: [0..14] is the before block, [15..17] the centre, [18] the scale and [19..33] the after
// block, so 15 + 3 + 1 + 15 = 34.
std::string normalize_stats_json(const double stats[34]) {
  // A fresh stream: default format, 6 significant digits, whatever was done
  // to the precision of standard output before.
  std::ostringstream out;
  out << "{\"status\":\"success\",\"backend\":\"kubox-quarn-native\",\"before\":";
  write_stats_block(out, stats);
  out << ",\"center\":";
  write_array(out, stats + 15, 3);
  out << ",\"scale\":" << stats[18] << ",\"after\":";
  write_stats_block(out, stats + 19);
  out << '}';
  return out.str();
}

void normalize_obj(const std::string& input_path, const std::string& output_path,
                   const std::string& mode, const std::string& center, double target) {
  std::ifstream in(input_path);
  if (!in) throw std::runtime_error("failed to open OBJ input: " + input_path);
  std::vector<std::string> lines;
  std::vector<double> vertices;
  std::string line;
  while (std::getline(in, line)) {
    if (is_vertex_line(line)) {
      double xyz[3];
      if (!parse_obj_vertex_line(line, xyz)) {
        throw std::runtime_error("malformed OBJ vertex line: " + line);
      }
      vertices.insert(vertices.end(), xyz, xyz + 3);
    }
    lines.push_back(std::move(line));
  }
  if (in.bad()) throw std::runtime_error("failed to read OBJ input: " + input_path);
  in.close();
  if (vertices.empty()) throw std::runtime_error("no vertices found in OBJ: " + input_path);

  // The names are checked only after the input has been read, so an unreadable input is reported
  // first.
  int center_mode = 0;
  if (center == "bbox") {
    center_mode = 0;
  } else if (center == "mean") {
    center_mode = 1;
  } else {
    throw std::runtime_error("unsupported normalization center: " + center);
  }
  int size_mode = 0;
  if (mode == "bbox_diagonal") {
    size_mode = 0;
  } else if (mode == "unit_bbox") {
    size_mode = 1;
  } else if (mode == "unit_sphere") {
    size_mode = 2;
  } else {
    throw std::runtime_error("unsupported normalization mode: " + mode);
  }

  // Coordinates are stored as flat xyz triples, e.g. three vertex lines give 9 doubles and n = 3.
  const std::size_t n = vertices.size() / 3;
  std::vector<double> out_vertices(vertices.size(), 0.0);
  double stats[34] = {};
  if (kubox_native_normalize_vertices(vertices.data(), n, size_mode, center_mode, target,
                                      out_vertices.data(), stats) == 0) {
    throw std::runtime_error("native normalization failed");
  }

  // Refuses, before the write starts, a target that is a directory or whose parent directory is
  // missing or not writable. An empty parent means ".".
  if (!output_openable(output_path)) {
    throw std::runtime_error("failed to open OBJ output: " + output_path);
  }
  // Written to a temporary file and renamed over the output, so the input
  // survives any failure even when both paths name the same file.
  const bool written = kubox_files::write_file_atomically(output_path, [&](std::ostream& out) {
    // Nine significant digits apply only to the coordinates here; the statistics JSON uses its own
    // stream at six.
    out.precision(9);
    std::size_t k = 0;
    for (const std::string& stored : lines) {
      if (!is_vertex_line(stored)) {
        out << stored << '\n';
        continue;
      }
      // The stored line is re-read only to skip its three original coordinates. Any tokens after
      // them are kept, e.g. "v 1 2 3 0.5 0.5 0.5" keeps its last three values.
      std::istringstream fields(stored);
      std::string tag;
      double ignored = 0.0;
      fields >> tag >> ignored >> ignored >> ignored;
      out << "v " << out_vertices[3 * k] << ' ' << out_vertices[3 * k + 1] << ' '
          << out_vertices[3 * k + 2];
      std::string extra;
      while (fields >> extra) out << ' ' << extra;
      out << '\n';
      // k advances once per vertex line, in the order the vertices were collected, so
      // out_vertices[3k..3k+2] belongs to this line.
      ++k;
    }
  });
  if (!written) throw std::runtime_error("failed to write OBJ output: " + output_path);

  // Printed only after the output has been written.
  std::cout << normalize_stats_json(stats) << '\n' << std::flush;
}

}  // namespace kubox_cli
