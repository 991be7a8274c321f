// File-based search engine: greedy partition merge, greedy refine, Monte
// Carlo tree search and the combined refine-then-search run, over box sets
// read from and written to files.  The engine prints nothing; every failure
// is a std::runtime_error with a fixed message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kubox_native {

// Settings of the refine and tree-search runs.  The default constructor is
// the one place that holds the defaults; callers overwrite what they set.
struct NativeSearchConfig {
    std::size_t max_step = 0;
    std::size_t mcts_iter = 0;
    std::size_t num_action_scale = 2;
    double action_unit = 0.01;
    double cover_penalty = 100.0;
    double pen_rate = 1.0;
    double exp_weight = 0.001;
    double gamma = 1.0;
    double action_prior_weight = 0.0;
    double puct_prior_weight = 0.0;
    double action_value_weight = 0.0;
    std::uint64_t seed = 0;
    bool stateful_union_cache = true;
    bool transposition_table = false;
    bool native_recenter = false;
    std::size_t cache_capacity = 65536;
    std::size_t transposition_table_size = 8192;
    std::size_t action_prior_top_k = 0;
    std::string volume_method = "mesh";
    std::vector<double> action_prior_logits;
    std::vector<double> action_value_logits;

    NativeSearchConfig() = default;
};

// Settings of the greedy partition merge.  No defaults: every caller sets
// all four fields.
struct NativeMergeConfig {
    double merge_eps;
    std::size_t final_k;
    bool tilted;
    bool only_nearby;
};

// Result of one refine, tree-search or merge run.
struct NativeSearchResult {
    std::string status = "success";
    std::string backend = "kubox-quarn-native";
    std::string command;
    std::string output_dir;
    std::string output_path;
    bool axis_only = true;
    std::size_t steps = 0;
    std::size_t iterations_run = 0;
    std::size_t node_count = 0;
    std::size_t exported_boxes = 0;
    std::size_t initial_partition_count = 0;
    std::size_t active_partition_count = 0;
    std::size_t adjacency_pair_count = 0;
    std::size_t candidate_inserts = 0;
    std::size_t candidate_erases = 0;
    std::size_t candidate_queries = 0;
    std::size_t action_prior_logits = 0;
    std::size_t action_value_logits = 0;
    std::size_t action_prior_top_k = 0;
    std::size_t transposition_table_size = 0;
    std::size_t transposition_hits = 0;
    std::size_t transposition_stores = 0;
    std::size_t recenter_applies = 0;
    std::size_t recenter_invalid = 0;
    double best_reward = 0.0;
    double initial_bbox_score = 0.0;
    double last_bbox_score = 0.0;
    double elapsed_sec = 0.0;

    NativeSearchResult() = default;
};

// Result of the combined refine-then-search run.
struct NativeRefineMctsResult {
    std::string status;
    std::string backend;
    NativeSearchResult refine;
    NativeSearchResult mcts;
    double elapsed_sec = 0.0;
};

// Greedy partition merge: reads a Gmsh mesh and a partitions file, writes
// the merge segment file, its box parameter file and its statistics.
NativeSearchResult run_merge_files(const std::string& msh_path,
                                   const std::string& partitions_path,
                                   const std::string& output_segment_path,
                                   const NativeMergeConfig& config);

// Greedy refine of the boxes of a box parameter file.
NativeSearchResult run_refine_files(const std::string& msh_path,
                                    const std::string& bbox_params_path,
                                    const std::string& output_dir,
                                    const NativeSearchConfig& config);

// Monte Carlo tree search over the boxes of a box parameter file.
NativeSearchResult run_mcts_files(const std::string& msh_path,
                                  const std::string& bbox_params_path,
                                  const std::string& output_dir,
                                  const NativeSearchConfig& config);

// Greedy refine, then tree search from the refined boxes, on one mesh load
// and one residual-volume state.
NativeRefineMctsResult run_refine_mcts_files(const std::string& msh_path,
                                             const std::string& bbox_params_path,
                                             const std::string& refine_output_dir,
                                             const std::string& mcts_output_dir,
                                             const NativeSearchConfig& refine_config,
                                             const NativeSearchConfig& mcts_config);

// One-line JSON summaries of a result (no trailing newline).
std::string result_json(const NativeSearchResult& result);
std::string result_json(const NativeRefineMctsResult& result);

}  // namespace kubox_native
