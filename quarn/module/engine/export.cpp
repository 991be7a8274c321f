// NativeKuboxEngine exports: a box directory (one OBJ file per box and the
// box parameter file "bbox_params.json") and a single OBJ file of all
// boxes, both from the boxes the state holds now.
//
// Every file is written whole to a temporary file and renamed into place,
// so a failed write never leaves a truncated file behind.  Box values that
// are not finite are refused before anything is written: the box parameter
// file is read back by the command-line program, and JSON has no NaN.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>

#include "quarn/common/atomic_file.h"
#include "quarn/module/state/bridge_mesh.h"
#include "quarn/module/engine/native_engine.h"

namespace kubox_quarn {

namespace {

constexpr int kBoxFaces[12][3] = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6},
                                  {0, 1, 5}, {0, 5, 4}, {2, 6, 7}, {2, 7, 3},
                                  {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};

// General notation with at most `digits` significant digits, always with a
// decimal point: the process's C locale (which a Python caller may switch
// to one with a decimal comma) must not reach the files.
std::string format_general(double value, int digits) {
  char text[64];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, digits);
  return std::string(text, written.ptr);
}

void write_json_number_array(std::ostream& out, const std::vector<double>& values) {
  out << '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out << ',';
    }
    out << format_general(values[i], 17);
  }
  out << ']';
}

// One box's "o" line, 8 corner lines and 12 face lines; face indices start
// at first_vertex (1-based).
void write_box_obj(std::ostream& out, std::size_t box, const float* corners,
                   std::size_t first_vertex) {
  out << "o bbox_" << box << '\n';
  for (int c = 0; c < 8; ++c) {
    out << "v " << format_general(corners[3 * c], 6) << ' '
        << format_general(corners[3 * c + 1], 6) << ' ' << format_general(corners[3 * c + 2], 6)
        << '\n';
  }
  for (const auto& face : kBoxFaces) {
    out << "f " << face[0] + first_vertex << ' ' << face[1] + first_vertex << ' '
        << face[2] + first_vertex << '\n';
  }
}

void require_finite_boxes(const DoubleRows& bounds, const DoubleRows& rotations) {
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    bool finite = true;
    for (double value : bounds[i]) {
      finite = finite && std::isfinite(value);
    }
    for (double value : rotations[i]) {
      finite = finite && std::isfinite(value);
    }
    if (!finite) {
      throw std::runtime_error("native bbox export refused: box " + std::to_string(i) +
                               " has a value that is not finite");
    }
  }
}

}  // namespace

std::string NativeKuboxEngine::join_path(const std::string& directory,
                                         const std::string& filename) {
  if (directory.empty()) {
    return filename;
  }
  const char last = directory.back();
  if (last == '/' || last == '\\') {
    return directory + filename;
  }
  return directory + "/" + filename;
}

void NativeKuboxEngine::mkdir_if_missing(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) {
    return;
  }
  throw std::runtime_error("failed to create native bbox output directory: " + path);
}

void NativeKuboxEngine::ensure_directories(const std::string& directory) {
  if (directory.empty()) {
    return;
  }
  std::string prefix;
  prefix.reserve(directory.size());
  for (char c : directory) {
    prefix.push_back(c);
    if (c == '/' && prefix.size() > 1) {
      mkdir_if_missing(prefix);
    }
  }
  mkdir_if_missing(directory);
}

std::size_t NativeKuboxEngine::export_bbox_dir(const std::string& directory) const {
  const auto [bounds, rotations] = state_->copy_bounds_rotations();
  require_finite_boxes(bounds, rotations);
  const std::vector<float> corners = flatten_bridge_oriented_box_vertices(bounds, rotations);
  ensure_directories(directory);
  const std::size_t n = bounds.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string path = join_path(directory, "bbox" + std::to_string(i) + ".obj");
    const bool written = kubox_files::write_file_atomically(
        path, [&](std::ostream& out) { write_box_obj(out, i, corners.data() + 24 * i, 1); });
    if (!written) {
      throw std::runtime_error("failed to open native bbox OBJ output: " + path);
    }
  }
  const std::string params_path = join_path(directory, "bbox_params.json");
  // Structured bindings are captured through init-captures: clang before
  // version 16 refuses to capture them directly.
  const bool written = kubox_files::write_file_atomically(
      params_path, [&, &bounds = bounds, &rotations = rotations](std::ostream& out) {
    out << "{\n";
    out << "  \"schema_version\": 1,\n";
    out << "  \"source\": \"kubox._quarn.NativeKuboxEngine\",\n";
    out << "  \"boxes\": [\n";
    for (std::size_t i = 0; i < n; ++i) {
      out << "    {\"index\": " << i << ", \"bounds\": ";
      write_json_number_array(out, bounds[i]);
      out << ", \"rotation\": ";
      write_json_number_array(out, rotations[i]);
      out << '}' << (i + 1 < n ? "," : "") << '\n';
    }
    out << "  ]\n";
    out << "}\n";
  });
  if (!written) {
    throw std::runtime_error("failed to open native bbox params output: " + params_path);
  }
  return n;
}

std::size_t NativeKuboxEngine::export_obj(const std::string& path) const {
  const auto [bounds, rotations] = state_->copy_bounds_rotations();
  require_finite_boxes(bounds, rotations);
  const std::vector<float> corners = flatten_bridge_oriented_box_vertices(bounds, rotations);
  const std::size_t n = bounds.size();
  const bool written = kubox_files::write_file_atomically(path, [&](std::ostream& out) {
    for (std::size_t i = 0; i < n; ++i) {
      write_box_obj(out, i, corners.data() + 24 * i, 1 + 8 * i);
    }
  });
  if (!written) {
    throw std::runtime_error("failed to open native KUBOX OBJ output: " + path);
  }
  return n;
}

}  // namespace kubox_quarn
