/*
 * Implements the partition-coacd and partition-bsp commands. Each reads its options, gathers a
 * list of part OBJ files and passes them, together with the tetra mesh, to
 * partition_parts_to_json. partition-coacd lists the OBJ files of a directory and keeps the
 * "part_" files when there are any. partition-bsp first splits one OBJ into part files and
 * partitions exactly those, with the parts rotated. The directory listing closes its stream
 * through DirCloser on every exit, exceptions included.
 */
#include "cli/partition_commands.h"

#include <dirent.h>

#include <algorithm>
#include <stdexcept>

#include "cli/options.h"
#include "cli/partition.h"
#include "cli/split_parts.h"
#include "cli/text_utils.h"
#include "quarn/common/paths.h"

namespace kubox_cli {
namespace {

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Closes the directory stream on every exit path.
struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir != nullptr) ::closedir(dir);
  }
};

}  // namespace

std::vector<std::string> list_obj_files(const std::string& dir) {
  DirCloser listing{::opendir(dir.c_str())};
  if (listing.dir == nullptr) throw std::runtime_error("failed to open OBJ directory: " + dir);
  std::vector<std::string> paths;
  while (const dirent* entry = ::readdir(listing.dir)) {
    const std::string name = entry->d_name;
    // Names beginning with '.' are skipped, which covers ".", ".." and hidden files.
    if (name.empty() || name[0] == '.') continue;
    // Only the comparison uses the lowercased name; the path keeps the name as listed, so "A.OBJ"
    // stays "A.OBJ".
    if (ends_with(lowercase_copy(name), ".obj")) paths.push_back(kubox_native::path_join(dir, name));
  }
  // readdir gives no set order, so sorting keeps part order, and with it the part indices in
  // labels, the same from run to run.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> prefer_split_part_objs(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    const std::size_t sep = path.find_last_of("/\\");
    const std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
    // compare with a length of 5 also handles names shorter than five characters, which simply do
    // not match.
    if (name.compare(0, 5, "part_") == 0) kept.push_back(path);
  }
  // Example: {"part_0.obj", "whole.obj"} keeps only "part_0.obj", while {"a.obj", "b.obj"} is
  // returned unchanged.
  return kept.empty() ? paths : kept;
}

void run_partition_coacd_command(int argc, char** argv) {
  const std::string msh = arg_value(argc, argv, "--msh", "");
  std::string dir = arg_value(argc, argv, "--coacd_dir", "");
  // --coacd is used when --coacd_dir is absent or empty.
  if (dir.empty()) dir = arg_value(argc, argv, "--coacd", "");
  const std::string output = arg_value(argc, argv, "--output", "");
  const std::string mesh_id = arg_value(argc, argv, "--mesh_id", "");
  const std::string threads = arg_value(argc, argv, "--partition_threads", "1");
  if (msh.empty() || dir.empty() || output.empty()) {
    throw std::runtime_error("partition-coacd requires --msh, --coacd_dir, and --output");
  }
  const std::vector<std::string> parts = prefer_split_part_objs(list_obj_files(dir));
  if (parts.empty()) throw std::runtime_error("partition-coacd found no OBJ parts in: " + dir);
  partition_parts_to_json(msh, parts, output, mesh_id, "coacd", "kubox-quarn-native partition-coacd",
                          false, "partition-coacd", threads);
}

void run_partition_bsp_command(int argc, char** argv) {
  const std::string msh = arg_value(argc, argv, "--msh", "");
  const std::string bsp_obj = arg_value(argc, argv, "--bsp_obj", "");
  const std::string output = arg_value(argc, argv, "--output", "");
  const std::string mesh_id = arg_value(argc, argv, "--mesh_id", "");
  const std::string threads = arg_value(argc, argv, "--partition_threads", "1");
  std::string parts_dir = arg_value(argc, argv, "--parts_dir", "");
  if (msh.empty() || bsp_obj.empty() || output.empty()) {
    throw std::runtime_error("partition-bsp requires --msh, --bsp_obj, and --output");
  }
  if (parts_dir.empty()) {
    // The default parts directory is bsp_parts beside the output file, or ./bsp_parts when the
    // output path names no directory.
    const std::string parent = parent_path(output);
    parts_dir = kubox_native::path_join(parent.empty() ? std::string(".") : parent, "bsp_parts");
  }
  // Exactly the part files of this split are partitioned.
  const std::vector<std::string> parts = split_obj_parts_to_files(bsp_obj, parts_dir, "part", true);
  partition_parts_to_json(msh, parts, output, mesh_id, "bsp", "kubox-quarn-native partition-bsp",
                          true, "partition-bsp", threads);
}

}  // namespace kubox_cli
