// Command lines, time limits and logs of the outside tools of the pipeline.
#include <cerrno>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "cli/options.h"
#include "cli/pipeline.h"
#include "cli/process.h"
#include "cli/text_utils.h"
#include "cli/tool_paths.h"
#include "quarn/common/paths.h"

namespace kubox_cli {
namespace {

// Reads a named option from the run's argc/argv through arg_value, with default_value when it is
// absent; each call parses argv again, so every builder below sees the same command line.
std::string option(const PipelineToolRun& run, const char* name, const char* default_value) {
  return arg_value(run.argc, run.argv, name, default_value);
}

// True only when the named flag appears in the run's argv; flags take no value.
bool flag(const PipelineToolRun& run, const char* name) { return has_flag(run.argc, run.argv, name); }

// Deletes an output left by a failed attempt; a file that is already missing (ENOENT) counts as
// success, and any other unlink failure throws instead of letting the retry start beside it.
void remove_if_present(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error("failed to remove partial output: " + path);
  }
}

// Whether `program` would be found and run by execvp: a name with a slash
// is tested as it is, a bare name along PATH (the default search path when
// PATH is unset).
bool executable_on_search_path(const std::string& program) {
  // An empty name is never found, so an empty --coacd_bin falls through to the interpreter branch
  // below.
  if (program.empty()) return false;
  // A name with a slash is checked directly with access(X_OK), without a PATH search and without
  // the regular-file test used in the search loop.
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* env_path = ::getenv("PATH");
  // An unset PATH searches /bin and then /usr/bin.
  const std::string search = env_path != nullptr ? env_path : "/bin:/usr/bin";
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = search.find(':', begin);
    // Takes the entry from begin up to the next colon; the last entry runs to the end of the
    // string.
    std::string dir(search, begin, end == std::string::npos ? std::string::npos : end - begin);
    // An empty entry means the current directory, as execvp treats it: with PATH=":/usr/bin" the
    // first candidate is "./program".
    if (dir.empty()) dir.assign(1, '.');
    const std::string candidate = kubox_native::path_join(dir, program);
    struct stat info {};
    // A candidate must be a regular executable file, so a directory with the program's name is
    // skipped.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    if (end == std::string::npos) return false;
    begin = end + 1;
  }
}

}  // namespace

// Both fields are reset first, so a repeated call keeps no earlier decision; without
// --ftetwild_threads the command gets no --max-threads and support stays false.
void decide_ftetwild_threads(PipelineToolRun& run) {
  run.ftetwild_thread_text.clear();
  run.ftetwild_threads_supported = false;
  const std::string threads = option(run, "--ftetwild_threads", "");
  if (threads.empty()) return;
  const unsigned hardware = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the count is unknown; 1 is passed to resolve_thread_count
  // in that case.
  run.ftetwild_thread_text = std::to_string(resolve_thread_count(threads, 0, hardware == 0 ? 1 : hardware));
  // Lowercased, so "TRUE" or "Yes" also count; values outside both lists, including the default
  // "auto", lead to the probe.
  const std::string supported = lowercase_copy(option(run, "--ftetwild_threads_supported", "auto"));
  if (supported == "true" || supported == "1" || supported == "yes") {
    run.ftetwild_threads_supported = true;
  } else if (supported == "false" || supported == "0" || supported == "no") {
    run.ftetwild_threads_supported = false;
  } else {
    // The probe runs fTetWild --help in its scratch directory with a 10 s limit, logs to
    // logs/ftetwild_help.log and looks for "--max-threads" in that log; results are cached per
    // executable and option.
    run.ftetwild_threads_supported =
        executable_supports_option(tool_program_path(option(run, "--ftetwild_bin", "")), "--max-threads",
                                   kubox_native::path_join(run.paths.logs_dir, "ftetwild_help.log"),
                                   tool_scratch_dir(run, "ftetwild"));
  }
}

// Absolute, so the path stays valid after the child changes into it.
std::string tool_scratch_dir(const PipelineToolRun& run, const std::string& tool) {
  const std::string dir = kubox_native::path_join(run.paths.tmp_dir, tool);
  kubox_native::ensure_directories(dir);
  return absolute_path(dir);
}

std::vector<std::string> build_manifoldplus_command(const PipelineToolRun& run) {
  return {tool_program_path(option(run, "--manifoldplus_bin", "")), "--input", absolute_path(run.paths.normalized_obj),
          "--output", absolute_path(run.paths.manifold_obj)};
}

std::vector<std::string> build_ftetwild_command(const PipelineToolRun& run, const std::string& edge_length,
                                                const std::string& epsilon, bool coarsen) {
  // fTetWild reads the ManifoldPlus output and writes tetra_msh in text form; its own --log file
  // is separate from the stdout log run_process writes.
  std::vector<std::string> command = {tool_program_path(option(run, "--ftetwild_bin", "")),
                                      "--input", absolute_path(run.paths.manifold_obj),
                                      "--output", absolute_path(run.paths.tetra_msh),
                                      "-q",
                                      "-l", edge_length,
                                      "-e", epsilon,
                                      "--log", absolute_path(run.paths.ftetwild_log_txt),
                                      "--level", option(run, "--ftetwild_level", "2"),
                                      "--no-binary"};
  // Flood fill and the manifold surface are on unless turned off; the other three switches are off
  // unless given.
  if (!flag(run, "--no_use_floodfill")) command.push_back("--use-floodfill");
  if (flag(run, "--use_general_wn")) command.push_back("--use-general-wn");
  if (flag(run, "--use_input_for_wn")) command.push_back("--use-input-for-wn");
  if (!flag(run, "--no_manifold_surface")) command.push_back("--manifold-surface");
  if (flag(run, "--skip_simplify")) command.push_back("--skip-simplify");
  // Depends on decide_ftetwild_threads having run: before it, support is false and the thread text
  // empty.
  if (run.ftetwild_threads_supported) {
    command.push_back("--max-threads");
    command.push_back(run.ftetwild_thread_text);
  }
  if (coarsen) command.push_back("--coarsen");
  return command;
}

std::vector<std::string> build_coacd_command(const PipelineToolRun& run) {
  const std::string coacd = option(run, "--coacd_bin", "");
  std::vector<std::string> command;
  // A --coacd_bin value that resolves as an executable runs directly; anything else is treated as
  // a script run by --python (default python3).
  if (executable_on_search_path(coacd)) {
    command.push_back(tool_program_path(coacd));
  } else {
    // The interpreter opens the script as a file from its own current
    // directory, the scratch directory: the script path is made absolute
    // even without a slash.
    command.push_back(tool_program_path(option(run, "--python", "python3")));
    command.push_back(absolute_path(coacd));
  }
  for (const std::string& element : {std::string("-i"), absolute_path(run.paths.tetra_surface), std::string("-o"),
                                     absolute_path(run.paths.coacd_parts_obj)}) {
    command.push_back(element);
  }
  // Each row holds the CoACD flag, this program's option and its default; every flag is always
  // passed, so a missing --coacd_seed gives "--seed 7777".
  const char* const pairs[][3] = {
      {"-t", "--coacd_threshold", "0.05"},
      {"-c", "--coacd_max_convex_hull", "64"},
      {"-pm", "--coacd_preprocess_mode", "auto"},
      {"-pr", "--coacd_preprocess_resolution", "50"},
      {"-r", "--coacd_resolution", "2000"},
      {"-mn", "--coacd_mcts_nodes", "20"},
      {"-mi", "--coacd_mcts_iterations", "150"},
      {"-md", "--coacd_mcts_max_depth", "3"},
      {"--seed", "--coacd_seed", "7777"},
  };
  for (const auto& pair : pairs) {
    command.push_back(pair[0]);
    command.push_back(option(run, pair[1], pair[2]));
  }
  if (flag(run, "--coacd_pca")) command.push_back("--pca");
  if (flag(run, "--coacd_no_merge")) command.push_back("-nm");
  if (!flag(run, "--coacd_no_decimate")) command.push_back("-d");
  return command;
}

// A timeout or fork failure throws out of run_process and gets no retry; only a non-zero exit
// does.
void run_ftetwild_stage(PipelineToolRun& run, double timeout_sec) {
  const bool coarsen = flag(run, "--coarsen");
  const std::string edge_length = option(run, "--edge_length", "0.1");
  const std::string epsilon = option(run, "--epsilon", "0.002");
  const std::string first_log = kubox_native::path_join(run.paths.logs_dir, "ftetwild.log");
  const std::string retry_log = kubox_native::path_join(run.paths.logs_dir, "ftetwild_retry.log");
  const std::string scratch = tool_scratch_dir(run, "ftetwild");
  const ProcessResult first =
      run_process(build_ftetwild_command(run, edge_length, epsilon, coarsen), first_log, timeout_sec, scratch);
  if (first.exit_code == 0) return;
  // Set before the retry, so it stays set even when the retry throws.
  run.ftetwild_retried = true;
  remove_if_present(run.paths.tetra_msh);
  remove_if_present(run.paths.tetra_surface);
  // With the defaults, edge length 0.1 and epsilon 0.002 become 0.2 and 0.004, and the retry
  // always passes --coarsen.
  const double retry_epsilon = parse_real(epsilon) * parse_real(option(run, "--retry_epsilon_scale", "2.0"));
  const double retry_edge_length = parse_real(edge_length) * parse_real(option(run, "--retry_edge_length_scale", "2.0"));
  // Logs to its own file, so the first attempt's log is kept for the error message.
  const ProcessResult second = run_process(
      build_ftetwild_command(run, format_double(retry_edge_length), format_double(retry_epsilon), true), retry_log,
      timeout_sec, scratch);
  if (second.exit_code != 0) {
    throw std::runtime_error("fTetWild failed primary and retry attempts; logs=" + first_log + "," + retry_log);
  }
}

}  // namespace kubox_cli
