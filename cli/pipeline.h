// The per-mesh pipeline (run-pipeline): normalisation, the outside tools,
// pre-segmentation, partitioning, merge and the combined refine and tree
// search, with stage reuse and a statistics file.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kubox_cli {

// Paths of one pipeline work directory.
struct PipelinePaths {
  std::string work_dir;
  std::string logs_dir;
  std::string normalized_obj;
  std::string manifold_obj;
  std::string tetra_msh;
  std::string tetra_surface;
  std::string ftetwild_log_txt;
  std::string partitions;
  std::string coacd_dir;
  std::string coacd_parts_obj;
  std::string bsp_parts_dir;
  std::string merge_segment;
  std::string bbox_params;
  std::string merge_stats;
  std::string refine_output_dir;
  std::string mcts_output_dir;
  std::string refine_mcts_stats;
  std::string stats_path;
  std::string tmp_dir;  // scratch directories of the outside tools
};

PipelinePaths pipeline_paths(const std::string& work_dir, const std::string& init_type,
                             const std::string& merge_eps_text);

// The options of one run, as the tool stages need them.
struct PipelineToolRun {
  int argc = 0;
  char** argv = nullptr;
  PipelinePaths paths;
  std::string ftetwild_thread_text;        // empty: no --max-threads
  bool ftetwild_threads_supported = false;
  bool ftetwild_retried = false;
  std::vector<std::pair<std::string, double>> stages;
};

// Thread text and support decision for fTetWild (may run the --help probe).
void decide_ftetwild_threads(PipelineToolRun& run);

// Creates W/tmp/<tool>/ and returns it as an absolute path: the current
// directory of that tool, so that whatever the tool writes relative to its
// current directory (or its parent) stays inside the work directory.
std::string tool_scratch_dir(const PipelineToolRun& run, const std::string& tool);

// Command lines with every path absolute, so that they mean the same in the
// tool's scratch directory.
std::vector<std::string> build_manifoldplus_command(const PipelineToolRun& run);
std::vector<std::string> build_ftetwild_command(const PipelineToolRun& run, const std::string& edge_length,
                                                const std::string& epsilon, bool coarsen);
std::vector<std::string> build_coacd_command(const PipelineToolRun& run);

// One or two fTetWild attempts (the second coarser, after a non-zero exit).
void run_ftetwild_stage(PipelineToolRun& run, double timeout_sec);

}  // namespace kubox_cli
