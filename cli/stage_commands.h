// Search stage commands: merge, refine, mcts and refine-mcts over the
// file-based engine, and the pipeline's refine_mcts stage.
#pragma once

#include <string>
#include <vector>

#include "quarn/kubox_native_engine.h"

namespace kubox_cli {

// Engine settings from a command's options (read after its required paths,
// in the command's reading order; a conversion failure throws).
kubox_native::NativeMergeConfig merge_config_from_args(int argc, char** argv);
kubox_native::NativeSearchConfig refine_config_from_args(int argc, char** argv);
kubox_native::NativeSearchConfig mcts_config_from_args(int argc, char** argv);

struct RefineMctsConfigs {
  kubox_native::NativeSearchConfig refine;
  kubox_native::NativeSearchConfig mcts;
};
// The two settings of a combined run.  The pipeline stage reads neither
// --max_step nor --action_unit: its step and unit defaults are fixed.
RefineMctsConfigs refine_mcts_configs_from_args(int argc, char** argv, bool pipeline_stage);

void run_merge_command(int argc, char** argv);
void run_refine_command(int argc, char** argv);
void run_mcts_command(int argc, char** argv);
void run_refine_mcts_command(int argc, char** argv);

// The pipeline's refine_mcts stage: options from the pipeline's own argument
// vector, paths from the pipeline; prints the result line on standard output.
void run_refine_mcts_stage(int argc, char** argv, const std::string& msh_path,
                           const std::string& bbox_params_path,
                           const std::string& refine_output_dir,
                           const std::string& mcts_output_dir);

// The numbers of a number-array file (logits): the first array of its JSON
// value, or of a hand-written list; the empty path gives an empty list.
std::vector<double> load_number_array_file(const std::string& path);

}  // namespace kubox_cli
