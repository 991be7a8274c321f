// The partition-coacd and partition-bsp commands and their part file lists.
#pragma once

#include <string>
#include <vector>

namespace kubox_cli {

// Paths of the entries of dir whose name ends in ".obj" (any letter case)
// and does not begin with "."; sorted byte-wise.
std::vector<std::string> list_obj_files(const std::string& dir);

// The paths whose file name begins with "part_", or all paths when none does.
std::vector<std::string> prefer_split_part_objs(const std::vector<std::string>& paths);

void run_partition_coacd_command(int argc, char** argv);
void run_partition_bsp_command(int argc, char** argv);

}  // namespace kubox_cli
