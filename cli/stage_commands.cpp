/*
 * Turns command-line options into engine configurations and runs the merge, refine, mcts and
 * combined refine-mcts stages, each printing the engine's result as one JSON line. Each option is
 * read through arg_value with its default given as text, then parsed by parse_real or parse_count
 * just as a user value would be. Required paths share one missing flag, so a single error names
 * them all. The combined run fills two configurations: options they share go into both, and step
 * budgets and action units have separately prefixed options. In pipeline mode the unprefixed
 * --max_step and --action_unit are not consulted.
 */
#include "cli/stage_commands.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "cli/options.h"
#include "quarn/common/json_read.h"
#include "quarn/kubox_native_engine.h"
#include "quarn/common/paths.h"

namespace kubox_cli {
namespace {

using kubox_native::NativeMergeConfig;
using kubox_native::NativeSearchConfig;

// missing is only ever set, never cleared, so after several calls it is true if any of the options
// was absent or given empty.
std::string required(int argc, char** argv, const char* name, bool* missing) {
  std::string value = arg_value(argc, argv, name, "");
  if (value.empty()) *missing = true;
  return value;
}

// The default is parsed like user text, so a bad value and a bad default fail the same way.
double real_option(int argc, char** argv, const char* name, const std::string& default_text) {
  return parse_real(arg_value(argc, argv, name, default_text));
}

std::uint64_t count_option(int argc, char** argv, const char* name,
                           const std::string& default_text) {
  return parse_count(arg_value(argc, argv, name, default_text));
}

// Options of a combined run shared by the refine and the tree-search
// configuration.
void read_shared_options(int argc, char** argv, NativeSearchConfig& refine,
                         NativeSearchConfig& mcts) {
  // Chained assignment gives both configurations the same value from one read of each option.
  refine.num_action_scale = mcts.num_action_scale = count_option(argc, argv, "--num_action_scale", "2");
  refine.cover_penalty = mcts.cover_penalty = real_option(argc, argv, "--cover_penalty", "100");
  refine.pen_rate = mcts.pen_rate = real_option(argc, argv, "--pen_rate", "1.0");
  refine.stateful_union_cache = mcts.stateful_union_cache =
      !has_flag(argc, argv, "--no_stateful_union_cache");
  refine.cache_capacity = mcts.cache_capacity = count_option(argc, argv, "--cache_capacity", "65536");
  refine.native_recenter = mcts.native_recenter = has_flag(argc, argv, "--native_recenter");
  refine.volume_method = mcts.volume_method = arg_value(argc, argv, "--volume_method", "mesh");
}

// Tree-search settings after the step budget and action unit, in the order
// the mcts command and the combined run read them.
void read_search_tail(int argc, char** argv, NativeSearchConfig& mcts) {
  mcts.exp_weight = real_option(argc, argv, "--exp_w", "0.001");
  mcts.gamma = real_option(argc, argv, "--gamma", "1.0");
  mcts.seed = count_option(argc, argv, "--seed", "0");
}

void read_prior_options(int argc, char** argv, NativeSearchConfig& mcts) {
  mcts.action_prior_weight = real_option(argc, argv, "--action_prior_weight", "0.0");
  mcts.puct_prior_weight = real_option(argc, argv, "--puct_prior_weight", "0.0");
  mcts.action_value_weight = real_option(argc, argv, "--action_value_weight", "0.0");
  mcts.action_prior_top_k = count_option(argc, argv, "--action_prior_top_k", "0");
  mcts.transposition_table = has_flag(argc, argv, "--transposition_table");
  mcts.transposition_table_size = count_option(argc, argv, "--transposition_table_size", "8192");
}

void read_logits(int argc, char** argv, NativeSearchConfig& mcts) {
  // Both files are optional, and both are loaded even when the prior and value weights read
  // earlier are zero.
  mcts.action_prior_logits = load_number_array_file(arg_value(argc, argv, "--prior_logits_file", ""));
  mcts.action_value_logits = load_number_array_file(arg_value(argc, argv, "--value_logits_file", ""));
}

// Flushing puts each result on standard output at once, before the command returns.
void print_line(const std::string& line) { std::cout << line << '\n' << std::flush; }

}  // namespace

std::vector<double> load_number_array_file(const std::string& path) {
  // No path means no numbers: an empty vector comes back without any file being read.
  if (path.empty()) return {};
  return kubox_native::number_array_from_text(kubox_native::read_text(path), path);
}

NativeMergeConfig merge_config_from_args(int argc, char** argv) {
  // The braces value-initialise the config, so fields not set below keep their member defaults or
  // zero.
  NativeMergeConfig config{};
  config.merge_eps = real_option(argc, argv, "--merge_eps", "0.02");
  config.final_k = count_option(argc, argv, "--final_k", "0");
  const bool no_tilted = has_flag(argc, argv, "--no_tilted");
  const bool tilted = has_flag(argc, argv, "--tilted");
  const bool all_pairs = has_flag(argc, argv, "--all_pairs");
  const bool only_nearby = has_flag(argc, argv, "--only_nearby");
  // Both settings default to on. --no_tilted turns tilting off only when --tilted is absent, so
  // giving both leaves it on; --all_pairs and --only_nearby work the same way for only_nearby.
  config.tilted = !no_tilted || tilted;
  config.only_nearby = !all_pairs || only_nearby;
  return config;
}

NativeSearchConfig refine_config_from_args(int argc, char** argv) {
  NativeSearchConfig config;
  // Refine defaults are 2000 steps of 0.01, against 150 steps of 0.02 for the tree search.
  // Tree-search fields such as mcts_iter and the priors are not read here and keep their
  // NativeSearchConfig defaults.
  config.max_step = count_option(argc, argv, "--max_step", "2000");
  config.num_action_scale = count_option(argc, argv, "--num_action_scale", "2");
  config.action_unit = real_option(argc, argv, "--action_unit", "0.01");
  config.cover_penalty = real_option(argc, argv, "--cover_penalty", "100");
  config.pen_rate = real_option(argc, argv, "--pen_rate", "1.0");
  config.stateful_union_cache = !has_flag(argc, argv, "--no_stateful_union_cache");
  config.cache_capacity = count_option(argc, argv, "--cache_capacity", "65536");
  config.volume_method = arg_value(argc, argv, "--volume_method", "mesh");
  config.native_recenter = has_flag(argc, argv, "--native_recenter");
  return config;
}

NativeSearchConfig mcts_config_from_args(int argc, char** argv) {
  NativeSearchConfig config;
  config.mcts_iter = count_option(argc, argv, "--mcts_iter", "3000");
  config.max_step = count_option(argc, argv, "--max_step", "150");
  config.num_action_scale = count_option(argc, argv, "--num_action_scale", "2");
  config.action_unit = real_option(argc, argv, "--action_unit", "0.02");
  config.cover_penalty = real_option(argc, argv, "--cover_penalty", "100");
  config.pen_rate = real_option(argc, argv, "--pen_rate", "1.0");
  read_search_tail(argc, argv, config);
  config.stateful_union_cache = !has_flag(argc, argv, "--no_stateful_union_cache");
  config.cache_capacity = count_option(argc, argv, "--cache_capacity", "65536");
  read_prior_options(argc, argv, config);
  config.native_recenter = has_flag(argc, argv, "--native_recenter");
  config.volume_method = arg_value(argc, argv, "--volume_method", "mesh");
  read_logits(argc, argv, config);
  return config;
}

RefineMctsConfigs refine_mcts_configs_from_args(int argc, char** argv, bool pipeline_stage) {
  RefineMctsConfigs configs;
  NativeSearchConfig& refine = configs.refine;
  NativeSearchConfig& mcts = configs.mcts;
  read_shared_options(argc, argv, refine, mcts);
  // Outside a pipeline, --max_step is a fallback for --refine_max_step only; the tree search takes
  // its budget from --mcts_max_step alone. In a pipeline stage the unprefixed option is ignored
  // and 2000 is the default.
  const std::string max_step =
      pipeline_stage ? std::string("2000") : arg_value(argc, argv, "--max_step", "2000");
  refine.max_step = count_option(argc, argv, "--refine_max_step", max_step);
  // --action_unit is a fallback for both units. Standalone, "--action_unit 0.05
  // --refine_action_unit 0.03" gives refine 0.03 and tree search 0.05. A pipeline stage with the
  // same arguments gives 0.03 and 0.02.
  const std::string refine_unit =
      pipeline_stage ? std::string("0.01") : arg_value(argc, argv, "--action_unit", "0.01");
  refine.action_unit = real_option(argc, argv, "--refine_action_unit", refine_unit);

  // Iterations and the step budget have no shared or unprefixed fallback, so pipeline mode does
  // not change them.
  mcts.mcts_iter = count_option(argc, argv, "--mcts_iter", "3000");
  mcts.max_step = count_option(argc, argv, "--mcts_max_step", "150");
  const std::string mcts_unit =
      pipeline_stage ? std::string("0.02") : arg_value(argc, argv, "--action_unit", "0.02");
  mcts.action_unit = real_option(argc, argv, "--mcts_action_unit", mcts_unit);
  // The tail, priors and logits go only to the tree search; the refine configuration never reads
  // them.
  read_search_tail(argc, argv, mcts);
  read_prior_options(argc, argv, mcts);
  read_logits(argc, argv, mcts);
  return configs;
}

void run_merge_command(int argc, char** argv) {
  bool missing = false;
  const std::string msh = required(argc, argv, "--msh", &missing);
  const std::string partitions = required(argc, argv, "--partitions", &missing);
  std::string segment = arg_value(argc, argv, "--output_segment", "");
  // --output is accepted as another name for --output_segment, which wins when both are given.
  if (segment.empty()) segment = arg_value(argc, argv, "--output", "");
  // All three requirements are checked together, so one message covers any combination of absent
  // options.
  if (missing || segment.empty()) {
    throw std::runtime_error("merge requires --msh, --partitions, and --output_segment");
  }
  const NativeMergeConfig config = merge_config_from_args(argc, argv);
  print_line(kubox_native::result_json(
      kubox_native::run_merge_files(msh, partitions, segment, config)));
}

void run_refine_command(int argc, char** argv) {
  bool missing = false;
  const std::string msh = required(argc, argv, "--msh", &missing);
  const std::string bbox_params = required(argc, argv, "--bbox_params", &missing);
  const std::string output_dir = required(argc, argv, "--output_dir", &missing);
  if (missing) throw std::runtime_error("refine requires --msh, --bbox_params, and --output_dir");
  // The configuration is built only after the required paths pass, so a missing path is reported
  // before any option is parsed.
  const NativeSearchConfig config = refine_config_from_args(argc, argv);
  print_line(kubox_native::result_json(
      kubox_native::run_refine_files(msh, bbox_params, output_dir, config)));
}

void run_mcts_command(int argc, char** argv) {
  bool missing = false;
  const std::string msh = required(argc, argv, "--msh", &missing);
  const std::string bbox_params = required(argc, argv, "--bbox_params", &missing);
  const std::string output_dir = required(argc, argv, "--output_dir", &missing);
  if (missing) throw std::runtime_error("mcts requires --msh, --bbox_params, and --output_dir");
  // Building this configuration may read the prior and value logits files, so a bad file path
  // fails here, before the search starts.
  const NativeSearchConfig config = mcts_config_from_args(argc, argv);
  print_line(kubox_native::result_json(
      kubox_native::run_mcts_files(msh, bbox_params, output_dir, config)));
}

void run_refine_mcts_command(int argc, char** argv) {
  bool missing = false;
  const std::string msh = required(argc, argv, "--msh", &missing);
  const std::string bbox_params = required(argc, argv, "--bbox_params", &missing);
  const std::string refine_dir = required(argc, argv, "--refine_output_dir", &missing);
  const std::string mcts_dir = required(argc, argv, "--mcts_output_dir", &missing);
  if (missing) {
    throw std::runtime_error(
        "refine-mcts requires --msh, --bbox_params, --refine_output_dir, and --mcts_output_dir");
  }
  // false makes the unprefixed --max_step and --action_unit act as fallbacks for the prefixed
  // options.
  const RefineMctsConfigs configs = refine_mcts_configs_from_args(argc, argv, false);
  print_line(kubox_native::result_json(kubox_native::run_refine_mcts_files(
      msh, bbox_params, refine_dir, mcts_dir, configs.refine, configs.mcts)));
}

void run_refine_mcts_stage(int argc, char** argv, const std::string& msh_path,
                           const std::string& bbox_params_path,
                           const std::string& refine_output_dir,
                           const std::string& mcts_output_dir) {
  // The four paths come from the caller rather than from argv, and pipeline mode means the
  // unprefixed --max_step and --action_unit have no effect here.
  const RefineMctsConfigs configs = refine_mcts_configs_from_args(argc, argv, true);
  print_line(kubox_native::result_json(kubox_native::run_refine_mcts_files(
      msh_path, bbox_params_path, refine_output_dir, mcts_output_dir, configs.refine,
      configs.mcts)));
}

}  // namespace kubox_cli
