// Splitting a multi-object OBJ file into one triangle-only file per part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kubox_cli {

// Part file name: prefix + "_" + number (at least four digits) + ".obj".
std::string part_file_name(const std::string& prefix, std::uint64_t number);

// Splits input_path at "o" and "g" lines (and "usemtl" lines when
// split_on_usemtl) into part files in output_dir, created when missing.
// Returns the written paths in part order.  Part files of the same prefix
// left from an earlier run with more parts are removed, so the directory
// holds exactly the parts of this input.
std::vector<std::string> split_obj_parts_to_files(const std::string& input_path,
                                                  const std::string& output_dir,
                                                  const std::string& prefix,
                                                  bool split_on_usemtl);

// As above, returning the number of part files written.
std::uint64_t split_obj_parts_file(const std::string& input_path,
                                   const std::string& output_dir,
                                   const std::string& prefix, bool split_on_usemtl);

// The split-obj-parts command.
void run_split_obj_parts_command(int argc, char** argv);

}  // namespace kubox_cli
