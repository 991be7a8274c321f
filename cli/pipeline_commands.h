// Commands of the pipeline and batch layer, dispatched from main.
#pragma once

#include <string>

namespace kubox_cli {

void run_pipeline_command(int argc, char** argv, const std::string& program_path);
void run_discover_meshes_command(int argc, char** argv);
void run_batch_command(int argc, char** argv, const std::string& program_path);
void run_batch_summary_command(int argc, char** argv);

}  // namespace kubox_cli
