/*
 * Runs the run-pipeline command in one work directory. The stages are normalize, ManifoldPlus,
 * fTetWild, a pre-segmentation (CoACD with split and partition, or a BSP split and partition),
 * merge and refine-MCTS; afterwards a statistics file is written and a one-line summary is
 * printed. pipeline_paths derives every file name from the work directory, init type and merge
 * epsilon. PipelineToolRun carries those paths, the arguments and the stage timings through the
 * helpers. In-process stages go through run_internal_stage, whose standard output goes to a
 * per-stage log; external tools go through run_tool_stage, which deletes their outputs on failure.
 */
#include "cli/pipeline.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include "cli/normalize.h"
#include "cli/options.h"
#include "cli/partition.h"
#include "cli/partition_commands.h"
#include "cli/pipeline_commands.h"
#include "cli/process.h"
#include "cli/split_parts.h"
#include "cli/stage_commands.h"
#include "cli/text_utils.h"
#include "cli/work_dir_lock.h"
#include "quarn/common/atomic_file.h"
#include "quarn/common/paths.h"
#include "quarn/kubox_native_engine.h"

namespace kubox_cli {
namespace {

using Clock = std::chrono::steady_clock;
using kubox_native::path_join;

// Uses the steady clock, so changes to the wall clock do not distort stage timings; nanoseconds
// divided by 1e9 give seconds.
double seconds_since(Clock::time_point start) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
         1e9;
}

// Points std::cout at another buffer for its lifetime.
struct StdoutRedirect {
  std::streambuf* previous;
  // rdbuf(target) returns the old buffer, which the destructor puts back. Copying is deleted so
  // that exactly one object restores it.
  explicit StdoutRedirect(std::streambuf* target) : previous(std::cout.rdbuf(target)) {}
  ~StdoutRedirect() { std::cout.rdbuf(previous); }
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;
};

// Runs an in-process stage with standard output in W/logs/<stage>.log.
template <typename Body>
void run_internal_stage(PipelineToolRun& run, const std::string& stage, const std::string& command, Body&& body) {
  const Clock::time_point start = Clock::now();
  const std::string log_path = path_join(run.paths.logs_dir, stage + ".log");
  const std::string log_dir = parent_path(log_path);
  if (!log_dir.empty()) kubox_native::ensure_directories(log_dir);
  // Truncated each time, so the log holds only this run's output of the stage.
  std::ofstream log(log_path, std::ios::out | std::ios::trunc);
  if (!log) throw std::runtime_error("failed to open log: " + log_path);
  log << "kubox-quarn-native internal stage: " << command << "\n";
  {
    StdoutRedirect redirect(log.rdbuf());
    body();
  }
  log.close();
  // close flushes the buffer, and fail() then reports a write error from any point of the stage.
  if (log.fail()) throw std::runtime_error("failed to write log: " + log_path);
  run.stages.emplace_back(stage, seconds_since(start));
}

// Runs a tool stage; when the tool fails or times out, whatever it left at
// its output paths is removed, so that a later run with reuse does not take
// a partial file for the stage's result.
template <typename Body>
void run_tool_stage(const std::vector<std::string>& outputs, Body&& body) {
  try {
    body();
  } catch (...) {
    // Errors from unlink are ignored, so a path the tool never created is harmless; the original
    // exception is then rethrown unchanged.
    for (const std::string& path : outputs) ::unlink(path.c_str());
    throw;
  }
}

void require_output(const std::string& path, const std::string& message) {
  if (!file_exists(path)) throw std::runtime_error(message + path);
}

// Reused stages appear in the statistics with zero seconds under a name ending in "_reuse".
void list_reuse(PipelineToolRun& run, const std::string& name) { run.stages.emplace_back(name, 0.0); }

std::string quoted(const std::string& text) {
  std::string out(1, '"');
  out += json_escape(text);
  out += '"';
  return out;
}

// Builds the statistics file text: the run's settings, the total time and one entry per stage in
// the order the stages ran.
std::string stats_json(const std::string& init_type, double total, bool reuse, bool retried,
                       const std::string& partition_threads,
                       const std::vector<std::pair<std::string, double>>& stages) {
  std::string text = "{\n";
  text += "  \"status\": \"success\",\n";
  text += "  \"backend\": \"kubox-quarn-native\",\n";
  text += "  \"command\": \"run-pipeline\",\n";
  text += "  \"init_type\": " + quoted(init_type) + ",\n";
  text += "  \"elapsed_sec\": " + format_double(total) + ",\n";
  text += std::string("  \"reuse_existing\": ") + (reuse ? "true" : "false") + ",\n";
  text += std::string("  \"ftetwild_retried\": ") + (retried ? "true" : "false") + ",\n";
  text += "  \"partition_threads\": " + quoted(partition_threads) + ",\n";
  text += "  \"stages\": [\n";
  for (std::size_t i = 0; i < stages.size(); ++i) {
    text += "    {\"name\": " + quoted(stages[i].first) + ", \"elapsed_sec\": " + format_double(stages[i].second) + "}";
    text += i + 1 < stages.size() ? ",\n" : "\n";
  }
  text += "  ]\n}\n";
  return text;
}

}  // namespace

// Example: with work directory W, init_type "coacd" and merge_eps_text "0.02", merge_segment is
// merge/greedy_segment0_coacd_mgeps0.02_fm.txt under W. For "bsp" the "_coacd" part is dropped.
PipelinePaths pipeline_paths(const std::string& work_dir, const std::string& init_type,
                             const std::string& merge_eps_text) {
  PipelinePaths p;
  p.work_dir = work_dir;
  p.logs_dir = path_join(work_dir, "logs");
  p.normalized_obj = path_join(path_join(work_dir, "normalized"), "model.obj");
  const std::string tetra_dir = path_join(work_dir, "tetra");
  p.manifold_obj = path_join(tetra_dir, "model_manifold.obj");
  p.tetra_msh = path_join(tetra_dir, "tetra.msh");
  // The surface file expected beside the mesh is the .msh path with "__sf.obj" appended.
  p.tetra_surface = p.tetra_msh + "__sf.obj";
  p.ftetwild_log_txt = path_join(tetra_dir, "log.txt");
  // The partitions file name depends on the init type, so CoACD and BSP results in one work
  // directory do not overwrite each other.
  p.partitions = path_join(tetra_dir, init_type == "coacd" ? "coacd_partitions.json" : "bsp_partitions.json");
  p.coacd_dir = path_join(work_dir, "coacd");
  p.coacd_parts_obj = path_join(p.coacd_dir, "coacd_parts.obj");
  p.bsp_parts_dir = path_join(work_dir, "bsp_parts");
  const std::string suffix = init_type == "coacd" ? "_coacd" : "";
  // The epsilon text goes into the name verbatim, so "0.02" and "0.020" give different files.
  p.merge_segment = path_join(path_join(work_dir, "merge"), "greedy_segment0" + suffix + "_mgeps" + merge_eps_text + "_fm.txt");
  p.bbox_params = p.merge_segment + ".bbox_params.json";
  p.merge_stats = p.merge_segment + ".native_stats.json";
  p.refine_output_dir = path_join(work_dir, "refine_bboxs_steps0");
  p.mcts_output_dir = path_join(work_dir, "mcts_bboxs_steps0");
  p.refine_mcts_stats = path_join(p.mcts_output_dir, "refine_mcts_native_stats.json");
  p.stats_path = path_join(work_dir, "native_pipeline_stats.json");
  p.tmp_dir = path_join(work_dir, "tmp");
  return p;
}

void run_pipeline_command(int argc, char** argv, const std::string& /*program_path*/) {
  const std::string input = arg_value(argc, argv, "--input", "");
  const std::string work_dir = arg_value(argc, argv, "--work_dir", "");
  const std::string manifoldplus_bin = arg_value(argc, argv, "--manifoldplus_bin", "");
  const std::string ftetwild_bin = arg_value(argc, argv, "--ftetwild_bin", "");
  const std::string coacd_bin = arg_value(argc, argv, "--coacd_bin", "");
  const std::string init_type = arg_value(argc, argv, "--init_type", "coacd");
  if (init_type != "coacd" && init_type != "bsp") {
    throw std::runtime_error("run-pipeline --init_type must be coacd or bsp");
  }
  if (input.empty() || work_dir.empty() || manifoldplus_bin.empty() || ftetwild_bin.empty() ||
      (init_type == "coacd" && coacd_bin.empty())) {
    throw std::runtime_error(
        "run-pipeline requires --input, --work_dir, --manifoldplus_bin, --ftetwild_bin, and --coacd_bin when "
        "--init_type coacd");
  }
  const Clock::time_point start = Clock::now();
  const bool coacd = init_type == "coacd";

  PipelineToolRun run;
  run.argc = argc;
  run.argv = argv;
  // Read as text here for the file names; the merge stage parses the same option again as a
  // number.
  const std::string merge_eps_text = arg_value(argc, argv, "--merge_eps", "0.02");
  run.paths = pipeline_paths(work_dir, init_type, merge_eps_text);
  const PipelinePaths& paths = run.paths;

  kubox_native::ensure_directories(work_dir);
  // One run at a time in a work directory, for the whole run: a second run
  // would rewrite the files this one is writing and reading.
  const WorkDirLock lock(work_dir);
  // A statistics file from an earlier run must not stand for this one: it
  // reappears only when this run succeeds.
  if (::unlink(paths.stats_path.c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error("failed to remove previous pipeline stats: " + paths.stats_path);
  }
  kubox_native::ensure_directories(paths.logs_dir);
  kubox_native::ensure_directories(path_join(work_dir, "normalized"));
  kubox_native::ensure_directories(path_join(work_dir, "tetra"));
  kubox_native::ensure_directories(coacd ? paths.coacd_dir : paths.bsp_parts_dir);
  kubox_native::ensure_directories(path_join(work_dir, "merge"));

  const std::string normalize_mode = arg_value(argc, argv, "--normalize_mode", "bbox_diagonal");
  const std::string normalize_center = arg_value(argc, argv, "--normalize_center", "bbox");
  const std::string normalize_target = arg_value(argc, argv, "--normalize_target", "1.0");
  const std::string manifold_timeout = arg_value(argc, argv, "--manifold_timeout_sec", "600");
  const std::string ftetwild_timeout = arg_value(argc, argv, "--ftetwild_timeout_sec", "1200");
  const std::string coacd_timeout = arg_value(argc, argv, "--coacd_timeout_sec", "1200");
  const std::string partition_threads = arg_value(argc, argv, "--partition_threads", "1");
  const bool reuse = has_flag(argc, argv, "--reuse_existing");
  decide_ftetwild_threads(run);

  // normalize
  if (reuse && file_exists(paths.normalized_obj)) {
    list_reuse(run, "normalize_reuse");
  } else {
    run_internal_stage(run, "normalize", "normalize", [&] {
      // The target is parsed inside the stage, so a bad number fails there, after the stage's log
      // was opened.
      normalize_obj(input, paths.normalized_obj, normalize_mode, normalize_center, parse_real(normalize_target));
    });
  }
  // Checked after both branches, so a reused output and a freshly made one must both exist.
  require_output(paths.normalized_obj, "normalization did not create: ");

  // manifoldplus
  if (reuse && file_exists(paths.manifold_obj)) {
    list_reuse(run, "manifoldplus_reuse");
  } else {
    const Clock::time_point stage_start = Clock::now();
    const double limit = parse_real(manifold_timeout);
    const std::string scratch = tool_scratch_dir(run, "manifoldplus");
    run_tool_stage({paths.manifold_obj}, [&] {
      run_checked_process(build_manifoldplus_command(run), path_join(paths.logs_dir, "manifoldplus.log"), limit,
                          "ManifoldPlus", scratch);
    });
    // Timed only on success; a failing or timed-out tool throws before this line.
    run.stages.emplace_back("manifoldplus", seconds_since(stage_start));
  }
  require_output(paths.manifold_obj, "ManifoldPlus did not create: ");

  // ftetwild
  const double ftetwild_limit = parse_real(ftetwild_timeout);
  // Stays false when the fTetWild outputs are reused.
  run.ftetwild_retried = false;
  // Reuse needs both the mesh and its surface file; with only one present, fTetWild runs again.
  if (reuse && file_exists(paths.tetra_msh) && file_exists(paths.tetra_surface)) {
    list_reuse(run, "ftetwild_reuse");
  } else {
    const Clock::time_point stage_start = Clock::now();
    run_tool_stage({paths.tetra_msh, paths.tetra_surface}, [&] { run_ftetwild_stage(run, ftetwild_limit); });
    run.stages.emplace_back("ftetwild", seconds_since(stage_start));
  }
  // Checked after reuse and after a fresh run alike.
  if (!file_exists(paths.tetra_msh) || !file_exists(paths.tetra_surface)) {
    throw std::runtime_error("fTetWild did not create tetra.msh and tetra.msh__sf.obj");
  }

  // pre-segmentation
  const std::string mesh_id = arg_value(argc, argv, "--mesh_id", "");
  // One partitions file stands for the whole pre-segmentation; when it exists, CoACD, splitting
  // and partitioning are all skipped.
  if (reuse && file_exists(paths.partitions)) {
    list_reuse(run, "preseg_reuse");
  } else if (coacd) {
    const std::vector<std::string> command = build_coacd_command(run);
    const Clock::time_point stage_start = Clock::now();
    const double limit = parse_real(coacd_timeout);
    // CoACD saves its preprocessed mesh as ../remesh.obj of its current
    // directory: W/tmp/remesh.obj here, away from the parts in W/coacd.
    const std::string scratch = tool_scratch_dir(run, "coacd");
    run_tool_stage({paths.coacd_parts_obj}, [&] {
      run_checked_process(command, path_join(paths.logs_dir, "coacd.log"), limit, "CoACD", scratch);
    });
    run.stages.emplace_back("coacd", seconds_since(stage_start));
    require_output(paths.coacd_parts_obj, "CoACD did not create: ");
    run_internal_stage(run, "split_obj_parts", "split-obj-parts", [&] {
      // The JSON line printed to the stage log has the same fields as the split-obj-parts
      // command's output.
      const std::uint64_t parts = split_obj_parts_file(paths.coacd_parts_obj, paths.coacd_dir, "part", false);
      std::cout << "{\"command\":\"split-obj-parts\",\"input\":" << quoted(paths.coacd_parts_obj)
                << ",\"output_dir\":" << quoted(paths.coacd_dir) << ",\"split_on_usemtl\":false,\"parts\":" << parts
                << "}\n";
    });
    run_internal_stage(run, "partition_coacd", "partition-coacd", [&] {
      // Same part selection as the partition-coacd command: the "part_" files of the CoACD
      // directory, or all OBJ files there when none has that prefix.
      const std::vector<std::string> parts = prefer_split_part_objs(list_obj_files(paths.coacd_dir));
      if (parts.empty()) throw std::runtime_error("partition-coacd found no OBJ parts in: " + paths.coacd_dir);
      partition_parts_to_json(paths.tetra_msh, parts, paths.partitions, mesh_id, "coacd",
                              "kubox-quarn-native partition-coacd", false, "partition-coacd", partition_threads);
    });
  } else {
    std::string bsp_obj = arg_value(argc, argv, "--bsp_obj", "");
    // By default the BSP segmentation is bsp_seg.obj in the input file's directory.
    if (bsp_obj.empty()) bsp_obj = path_join(parent_path(input), "bsp_seg.obj");
    if (!file_exists(bsp_obj)) throw std::runtime_error("run-pipeline --init_type bsp requires bsp_seg.obj: " + bsp_obj);
    run_internal_stage(run, "partition_bsp", "partition-bsp", [&] {
      // Splitting and partitioning share one stage and one log, unlike the CoACD branch.
      split_obj_parts_file(bsp_obj, paths.bsp_parts_dir, "part", true);
      const std::vector<std::string> parts = prefer_split_part_objs(list_obj_files(paths.bsp_parts_dir));
      partition_parts_to_json(paths.tetra_msh, parts, paths.partitions, mesh_id, "bsp",
                              "kubox-quarn-native partition-bsp", true, "partition-bsp", partition_threads);
    });
  }
  require_output(paths.partitions, "partition metadata did not create: ");

  // merge: the statistics are the merge's last file, so both must be there
  if (reuse && file_exists(paths.bbox_params) && file_exists(paths.merge_stats)) {
    list_reuse(run, "merge_reuse");
  } else {
    run_internal_stage(run, "merge", "merge", [&] {
      kubox_native::NativeMergeConfig config{};
      // --merge_eps is parsed here as a number; the file names above used its text.
      config.merge_eps = parse_real(arg_value(argc, argv, "--merge_eps", "0.02"));
      config.final_k = static_cast<std::size_t>(parse_count(arg_value(argc, argv, "--final_k", "0")));
      // Tilted stays on unless --no_tilted is given without --tilted; giving both keeps it on.
      config.tilted = !(has_flag(argc, argv, "--no_tilted") && !has_flag(argc, argv, "--tilted"));
      // Likewise, nearby-only stays on unless --all_pairs is given without --only_nearby.
      config.only_nearby = !(has_flag(argc, argv, "--all_pairs") && !has_flag(argc, argv, "--only_nearby"));
      const kubox_native::NativeSearchResult result =
          kubox_native::run_merge_files(paths.tetra_msh, paths.partitions, paths.merge_segment, config);
      // The merge result goes to the stage log through the redirected std::cout.
      std::cout << kubox_native::result_json(result) << "\n";
    });
  }
  require_output(paths.bbox_params, "merge did not create bbox params: ");

  // refine_mcts: its combined statistics file is written last
  if (reuse && file_exists(path_join(paths.mcts_output_dir, "bbox0.obj")) && file_exists(paths.refine_mcts_stats)) {
    list_reuse(run, "refine_mcts_reuse");
  } else {
    run_internal_stage(run, "refine_mcts", "refine-mcts", [&] {
      run_refine_mcts_stage(argc, argv, paths.tetra_msh, paths.bbox_params, paths.refine_output_dir,
                            paths.mcts_output_dir);
    });
  }

  // The total covers the whole command from its start, including the time spent on checks between
  // stages.
  const double total = seconds_since(start);
  const std::string stats = stats_json(init_type, total, reuse, run.ftetwild_retried, partition_threads, run.stages);
  // Written only after every stage succeeded. Since the earlier file was removed at the start, a
  // failed run leaves no statistics file at all.
  if (!kubox_files::write_file_atomically(paths.stats_path, [&](std::ostream& out) { out << stats; })) {
    throw std::runtime_error("failed to write pipeline stats: " + paths.stats_path);
  }

  std::cout.precision(17);
  std::cout << "{\"status\":\"success\",\"backend\":\"kubox-quarn-native\",\"command\":\"run-pipeline\","
               "\"core\":\"kubox_native_pipeline\",\"init_type\":"
            << quoted(init_type) << ",\"elapsed_sec\":" << format_double(total)
            << ",\"stats_path\":" << quoted(paths.stats_path) << ",\"input\":" << quoted(input)
            << ",\"work_dir\":" << quoted(work_dir) << ",\"normalized_obj\":" << quoted(paths.normalized_obj)
            << ",\"tetra_msh\":" << quoted(paths.tetra_msh) << ",\"tetra_surface\":" << quoted(paths.tetra_surface)
            << ",\"preseg_dir\":" << quoted(coacd ? paths.coacd_dir : paths.bsp_parts_dir)
            << ",\"coacd_dir\":" << quoted(paths.coacd_dir) << ",\"bsp_parts_dir\":" << quoted(paths.bsp_parts_dir)
            << ",\"partitions\":" << quoted(paths.partitions) << ",\"merge_segment\":" << quoted(paths.merge_segment)
            << ",\"bbox_params\":" << quoted(paths.bbox_params)
            << ",\"refine_output_dir\":" << quoted(paths.refine_output_dir)
            << ",\"mcts_output_dir\":" << quoted(paths.mcts_output_dir) << "}\n";
  // Flushed so that the summary line reaches the reader before the command returns.
  std::cout.flush();
}

}  // namespace kubox_cli
