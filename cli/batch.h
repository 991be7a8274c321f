// Batches of pipeline runs: the per-mesh runner, its record, and the
// run-batch command with its manifest.
#pragma once

#include <string>
#include <vector>

#include "cli/discover.h"

namespace kubox_cli {

struct TetraDefaults {
  std::string epsilon;
  std::string edge_length;
  std::string source;
};

struct BatchRunRecord {
  std::string mesh_id;
  std::string input;
  std::string bsp_obj;
  std::string work_dir;
  std::string log_path;
  std::string stats_path;
  std::string pipeline_execution;
  std::string tetra_default_source;
  std::string tetra_epsilon;
  std::string tetra_edge_length;
  std::string status = "success";
  std::string error;
  int return_code = 0;
  double elapsed_sec = 0.0;
};

// Read once by run-batch before any mesh runs; only read afterwards.
struct BatchSettings {
  std::string output_root;
  std::string program_path;
  std::string manifoldplus_bin;
  std::string ftetwild_bin;
  std::string coacd_bin;
  std::string init_type;
  int argc = 0;
  char** argv = nullptr;
  std::string probed_thread_support;  // "true", "false" or empty
  bool category_defaults = true;
  bool epsilon_given = false;
  bool edge_length_given = false;
  std::string execution_mode;  // "in_process", "subprocess", "subprocess_parallel"
  bool resume = false;
  bool use_child_processes = false;
};

// Category rule for the fTetWild settings (airplane; chair and table).
TetraDefaults tetra_defaults_for_category(const std::string& category);

// Category of a mesh: the mesh id's text before its first "__", or else the
// name of the input's grandparent directory.
std::string batch_mesh_category(const BatchMeshRow& row);

// Appends the batch options that the pipeline runs receive.
void append_run_pipeline_options(std::vector<std::string>& args, int argc, char** argv);

// The pipeline's argument list for one mesh (program path first) and the
// record fields that follow from the settings.
std::vector<std::string> batch_pipeline_arguments(const BatchSettings& settings, const BatchMeshRow& row,
                                                  BatchRunRecord& record);

// Runs one mesh; a failed run becomes the record's status, error and code.
BatchRunRecord run_batch_mesh(const BatchSettings& settings, const BatchMeshRow& row);

// One manifest line (with its newline).
std::string batch_manifest_line(const BatchRunRecord& record, const std::string& init_type);

}  // namespace kubox_cli
