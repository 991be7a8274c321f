/*
 * Splits an OBJ file into part files. One pass reads every "v" line into a shared vertex list and
 * opens a new part at each "o" or "g" line, and at each "usemtl" line when asked. Each part
 * receives only the vertices its faces use, renumbered from zero, with polygons fanned into
 * triangles. Parts without faces are dropped; the rest are written atomically under consecutive
 * part_file_name numbers, and part files of the same prefix numbered at or above the new count are
 * then deleted. part_number_of inverts part_file_name exactly, which lets that deletion recognise
 * only names this code writes.
 */
#include "cli/split_parts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "cli/obj_readers.h"
#include "cli/options.h"
#include "cli/text_utils.h"
#include "quarn/common/atomic_file.h"
#include "quarn/common/paths.h"

namespace kubox_cli {
namespace {

// One output part. vertices holds x, y, z triples in local order, and faces holds zero-based local
// indices, three per triangle. index_map maps a global vertex index to its local one, so a vertex
// shared by several faces is copied once.
struct SplitPartObj {
  std::vector<double> vertices;
  std::vector<std::uint64_t> faces;
  std::map<std::int32_t, std::uint64_t> index_map;
};

void write_part(std::ostream& out, const SplitPartObj& part) {
  // Seventeen significant digits let every double be read back unchanged.
  out.precision(17);
  for (std::size_t v = 0; v + 2 < part.vertices.size(); v += 3) {
    out << "v " << part.vertices[v] << ' ' << part.vertices[v + 1] << ' ' << part.vertices[v + 2]
        << '\n';
  }
  // Indices are stored zero-based and OBJ counts from one, hence the +1 on output.
  for (std::size_t f = 0; f + 2 < part.faces.size(); f += 3) {
    out << "f " << part.faces[f] + 1 << ' ' << part.faces[f + 1] + 1 << ' '
        << part.faces[f + 2] + 1 << '\n';
  }
}

// The part number of a file name that part_file_name(prefix, n) would give,
// or false for any other name.
bool part_number_of(const std::string& name, const std::string& prefix, std::uint64_t* number) {
  const std::string head = prefix + "_";
  const std::string tail = ".obj";
  if (name.size() <= head.size() + tail.size()) return false;
  if (name.compare(0, head.size(), head) != 0) return false;
  if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
  const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  // part_file_name pads to at least four digits, and at most 19 digits always fit in 64 bits, so
  // the loop below cannot overflow.
  if (digits.size() < 4 || digits.size() > 19) return false;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Rebuilding the name rejects extra leading zeros: "part_00012.obj" parses to 12, but 12 gives
  // "part_0012.obj", so it is not taken as a part.
  if (part_file_name(prefix, value) != name) return false;
  *number = value;
  return true;
}

// Removes the part files numbered `written` and above: they belong to an
// earlier split of another input and must not be taken for parts of this one.
void remove_stale_parts(const std::string& output_dir, const std::string& prefix,
                        std::uint64_t written) {
  DIR* dir = ::opendir(output_dir.c_str());
  if (dir == nullptr) throw std::runtime_error("failed to open OBJ directory: " + output_dir);
  // Paths are collected first and unlinked only after closedir, so the directory is not changed
  // while it is being read.
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    std::uint64_t number = 0;
    if (!part_number_of(name, prefix, &number) || number < written) continue;
    const std::string path = kubox_native::path_join(output_dir, name);
    struct stat info {};
    // lstat keeps this to regular files, so a symlink or directory with a part-like name is left
    // alone.
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) stale.push_back(path);
  }
  ::closedir(dir);
  for (const std::string& path : stale) {
    if (::unlink(path.c_str()) != 0) {
      throw std::runtime_error("failed to remove stale OBJ part: " + path);
    }
  }
}

}  // namespace

std::string part_file_name(const std::string& prefix, std::uint64_t number) {
  char digits[32];
  // For example, 7 gives "part_0007.obj" and 12345 gives "part_12345.obj"; 32 bytes hold the 20
  // digits of the largest 64-bit value.
  std::snprintf(digits, sizeof digits, "%04llu", static_cast<unsigned long long>(number));
  return prefix + "_" + digits + ".obj";
}

std::vector<std::string> split_obj_parts_to_files(const std::string& input_path,
                                                  const std::string& output_dir,
                                                  const std::string& prefix,
                                                  bool split_on_usemtl) {
  if (input_path.empty() || output_dir.empty()) {
    throw std::runtime_error("split-obj-parts requires --input and --output_dir");
  }
  std::ifstream in(input_path);
  if (!in) throw std::runtime_error("failed to open OBJ for splitting: " + input_path);
  // The directory is created before parsing, so it exists even when the split then fails.
  kubox_native::ensure_directories(output_dir);

  std::vector<double> global;
  std::vector<SplitPartObj> parts;
  bool has_current = false;
  std::string line;
  std::vector<std::int32_t> resolved;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string tag;
    if (!(fields >> tag)) continue;
    // A new part opens at every such line even if the current one is still empty; empty parts are
    // skipped when writing.
    if (tag == "o" || tag == "g" || (tag == "usemtl" && split_on_usemtl)) {
      parts.emplace_back();
      has_current = true;
    } else if (tag == "v") {
      double xyz[3] = {0.0, 0.0, 0.0};
      for (double& c : xyz) {
        if (!(fields >> c)) {
          c = 0.0;
          break;  // this and every later coordinate stay 0
        }
      }
      // Vertices stay in one list across parts because face indices count over the whole file.
      global.insert(global.end(), xyz, xyz + 3);
    } else if (tag == "f") {
      // Only vertices read so far are valid targets, so a face that names a later vertex fails the
      // range check below.
      const std::size_t read_so_far = global.size() / 3;
      resolved.clear();
      std::string token;
      while (fields >> token) resolved.push_back(parse_obj_vertex_index(token, read_so_far));
      // A face with fewer than three indices makes no triangle and is ignored.
      if (resolved.size() < 3) continue;
      // Faces that come before any "o" or "g" line get an implicit first part.
      if (!has_current) {
        parts.emplace_back();
        has_current = true;
      }
      SplitPartObj& part = parts.back();
      std::vector<std::uint64_t> local;
      local.reserve(resolved.size());
      for (const std::int32_t g : resolved) {
        const auto found = part.index_map.find(g);
        // A vertex already in this part was range-checked on its first use, so the lookup can come
        // before the check.
        if (found != part.index_map.end()) {
          local.push_back(found->second);
          continue;
        }
        if (g < 0 || static_cast<std::size_t>(g) >= read_so_far) {
          throw std::runtime_error("split-obj-parts face index out of range");
        }
        const std::uint64_t next = part.vertices.size() / 3;
        part.vertices.insert(part.vertices.end(), global.begin() + 3 * g,
                             global.begin() + 3 * g + 3);
        part.index_map.emplace(g, next);
        local.push_back(next);
      }
      // Fan triangulation: a quad a b c d becomes triangles a b c and a c d, and a triangle yields
      // itself.
      for (std::size_t k = 2; k < local.size(); ++k) {
        part.faces.push_back(local[0]);
        part.faces.push_back(local[k - 1]);
        part.faces.push_back(local[k]);
      }
    }
  }
  // bad() separates a read error from the normal end of file that ends the loop.
  if (in.bad()) throw std::runtime_error("failed to read OBJ for splitting: " + input_path);

  std::vector<std::string> written;
  for (const SplitPartObj& part : parts) {
    if (part.faces.empty()) continue;
    // Numbers come from the count written so far, so they stay consecutive past empty parts. With
    // faces only in parts 0 and 2, the files are _0000 and _0001.
    const std::string path =
        kubox_native::path_join(output_dir, part_file_name(prefix, written.size()));
    if (!kubox_files::write_file_atomically(path,
                                            [&](std::ostream& out) { write_part(out, part); })) {
      throw std::runtime_error("failed to write OBJ part: " + path);
    }
    written.push_back(path);
  }
  // This throws before the removal below, so an input without faces leaves older part files in
  // place.
  if (written.empty()) throw std::runtime_error("split-obj-parts found no OBJ objects with faces");
  // Because this runs last, old parts are removed only after every new part has been written.
  remove_stale_parts(output_dir, prefix, written.size());
  return written;
}

std::uint64_t split_obj_parts_file(const std::string& input_path, const std::string& output_dir,
                                   const std::string& prefix, bool split_on_usemtl) {
  return split_obj_parts_to_files(input_path, output_dir, prefix, split_on_usemtl).size();
}

void run_split_obj_parts_command(int argc, char** argv) {
  const std::string input = arg_value(argc, argv, "--input", "");
  const std::string output_dir = arg_value(argc, argv, "--output_dir", "");
  const std::string prefix = arg_value(argc, argv, "--prefix", "part");
  const bool split_on_usemtl = has_flag(argc, argv, "--split_on_usemtl");
  const std::uint64_t parts = split_obj_parts_file(input, output_dir, prefix, split_on_usemtl);
  // Prints a single JSON line; the prefix is not part of it.
  std::cout << "{\"command\":\"split-obj-parts\",\"input\":\"" << json_escape(input)
            << "\",\"output_dir\":\"" << json_escape(output_dir)
            << "\",\"split_on_usemtl\":" << (split_on_usemtl ? "true" : "false")
            << ",\"parts\":" << parts << "}\n"
            << std::flush;
}

}  // namespace kubox_cli
