/*
 * Runs a batch of pipeline runs, one per mesh row, and keeps a JSON-lines manifest of their
 * records. run_batch_command reads the settings from argv and loads or discovers the rows. It
 * refuses unusable or duplicate mesh ids, then runs each row through run_batch_mesh: either in
 * sequence or on worker threads that take row indices from a shared counter. Each finished record
 * goes straight to Manifest::record_finished. Only after every worker has joined does
 * Manifest::finish put the file in record order and the command print a JSON summary, both skipped
 * once a stop has begun.
 */
#include "cli/batch.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/options.h"
#include "cli/pipeline_commands.h"
#include "cli/process.h"
#include "cli/text_utils.h"
#include "cli/tool_paths.h"
#include "cli/work_dir_lock.h"
#include "quarn/common/atomic_file.h"
#include "quarn/common/paths.h"

namespace kubox_cli {
namespace {

using Clock = std::chrono::steady_clock;
using kubox_native::path_join;

// Steady-clock nanoseconds divided by 1e9, so 1,500,000,000 ns reads as 1.5 seconds.
double seconds_since(Clock::time_point start) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
         1e9;
}

// Each name here that has a non-empty value on the batch command line is passed on with that value
// to every pipeline run; a name given an empty value is treated as absent.
constexpr const char* kForwardedValueOptions[] = {
    "--epsilon", "--edge_length", "--merge_eps", "--refine_max_step", "--mcts_iter", "--mcts_max_step",
    "--normalize_mode", "--normalize_target", "--normalize_center", "--cover_penalty", "--pen_rate",
    "--refine_action_unit", "--mcts_action_unit", "--num_action_scale", "--manifold_timeout_sec",
    "--ftetwild_timeout_sec", "--ftetwild_level", "--retry_epsilon_scale", "--retry_edge_length_scale",
    "--coacd_timeout_sec", "--coacd_threshold", "--coacd_max_convex_hull", "--coacd_preprocess_mode",
    "--coacd_preprocess_resolution", "--coacd_resolution", "--coacd_mcts_nodes", "--coacd_mcts_iterations",
    "--coacd_mcts_max_depth", "--coacd_seed", "--partition_threads", "--exp_w", "--gamma", "--cache_capacity",
    "--volume_method", "--seed", "--final_k", "--ftetwild_threads", "--python", "--prior_logits_file",
    "--value_logits_file", "--ftetwild_threads_supported"};

// Passed on by presence alone, with no value.
constexpr const char* kForwardedFlags[] = {
    "--coarsen", "--no_use_floodfill", "--use_general_wn", "--use_input_for_wn", "--no_manifold_surface",
    "--skip_simplify", "--coacd_pca", "--coacd_no_merge", "--coacd_no_decimate", "--no_tilted", "--all_pairs",
    "--native_recenter", "--reuse_existing", "--no_stateful_union_cache", "--transposition_table"};

// Wraps the escaped text in double quotes, giving a JSON string literal for the manifest and
// summary.
std::string quoted(const std::string& text) {
  std::string out(1, '"');
  out += json_escape(text);
  out += '"';
  return out;
}

// Writes all of `text` to fd, retrying short writes and interruptions.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than asked, so the loop resumes at the first byte not yet
    // written.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // An interrupted write wrote nothing and is simply retried; any other error reports false.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The batch manifest.  Every record is written and synced as soon as its
// mesh finishes, so a batch that is killed keeps every finished record.
// Parallel workers finish out of order; when that happened, the file is
// rewritten in record order at the end (through a temporary file, keeping
// whatever an appended-to manifest held before the batch).  A manifest that
// is no regular file (a pipe, /dev/null) can be neither synced nor
// rewritten: its records are written in record order as soon as every
// earlier record is there.
struct Manifest {
  std::string path;
  int fd = -1;
  // True only when fstat says regular file; this picks between writing and syncing each record at
  // once and holding records back until their turn.
  bool regular = false;
  // Bytes the file held before the batch, kept at the front of a rewrite; zero unless appending.
  off_t prefix_size = 0;
  // Guards written_order, waiting, next_in_order and failed, which the worker threads share.
  std::mutex mutex;
  // Record indices in the order they reached record_finished; finish compares it with 0, 1, 2, …
  // to decide whether a rewrite is needed.
  std::vector<std::size_t> written_order;
  std::map<std::size_t, std::string> waiting;  // not regular: records ahead of their turn
  // Index of the next record a non-regular manifest may write.
  std::size_t next_in_order = 0;
  // Sticky: write, sync, read-back and close errors only set it, and finish throws once at the
  // end.
  bool failed = false;

  Manifest(const std::string& manifest_path, bool append) : path(manifest_path) {
    // Appending keeps what the file already holds; otherwise it is truncated. An open failure
    // throws before any mesh runs.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) throw std::runtime_error("failed to open batch manifest: " + path);
    struct stat info {};
    // If fstat fails, the file is handled like a pipe: no sync and no rewrite.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      regular = true;
      if (append) prefix_size = info.st_size;
    }
  }
  // Closes only when finish has not already taken the descriptor.
  ~Manifest() {
    if (fd >= 0) ::close(fd);
  }
  // The object owns a raw descriptor, so copies are forbidden.
  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  void record_finished(std::size_t index, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    // Pushed before writing, so finish sees the arrival order even when a write fails.
    written_order.push_back(index);
    if (regular) {
      // The sync after each record is what keeps finished records on disk if the batch is killed.
      // A failure is remembered rather than thrown, so the worker goes on.
      if (!write_all(fd, line) || ::fsync(fd) != 0) failed = true;
      return;
    }
    waiting.emplace(index, line);
    // Drains every consecutive record now available. Example: arrivals 2, 0, 1 write nothing, then
    // 0, then 1 and 2.
    for (auto next = waiting.find(next_in_order); next != waiting.end(); next = waiting.find(next_in_order)) {
      if (!write_all(fd, next->second)) failed = true;
      waiting.erase(next);
      ++next_in_order;
    }
  }

  // Called after every worker has finished.
  void finish(const std::vector<std::string>& lines_in_order) {
    // Records still waiting had an earlier index that never finished; the map hands them out in
    // ascending index order.
    for (const auto& [index, line] : waiting) {
      (void)index;
      if (!write_all(fd, line)) failed = true;
    }
    waiting.clear();
    // In order only when the counts match and the i-th arrival is record i. Arrivals 0, 2, 1 fail
    // at position 1; a batch cut short by fail_fast still passes, since records then only holds
    // the rows that ran.
    bool in_order = written_order.size() == lines_in_order.size();
    for (std::size_t i = 0; in_order && i < written_order.size(); ++i) in_order = written_order[i] == i;
    // Only a regular file can be rewritten, and not after an earlier failure.
    if (regular && !in_order && !failed) {
      // The descriptor is write-only, so the earlier contents are read back through a second
      // descriptor with pread from offset 0.
      std::string prefix(static_cast<std::size_t>(prefix_size), '\0');
      if (prefix_size > 0) {
        const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t got = 0;
        while (reader >= 0 && got < prefix.size()) {
          const ssize_t n = ::pread(reader, prefix.data() + got, prefix.size() - got, static_cast<off_t>(got));
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        if (reader >= 0) ::close(reader);
        // A short read-back marks failure and skips the rewrite, which would otherwise drop part
        // of the earlier manifest.
        if (got != prefix.size()) failed = true;
      }
      if (!failed) {
        // The earlier prefix, then every line in record order, replaces the file through
        // write_file_atomically.
        failed = !kubox_files::write_file_atomically(path, [&](std::ostream& out) {
          out << prefix;
          for (const std::string& line : lines_in_order) out << line;
        });
      }
    }
    // The descriptor is cleared first so the destructor never closes it a second time, even when
    // the throw below follows.
    const int closing = fd;
    fd = -1;
    // A failing close also counts as a failed manifest.
    if (::close(closing) != 0) failed = true;
    if (failed) throw std::runtime_error("failed to write batch manifest: " + path);
  }
};

// Writes a finished mesh's record unless the program is stopping, in which
// case the mesh's run was interrupted by the stop: it gets no record, so
// that a resumed batch runs it again.  False when stopping.
bool record_unless_stopping(Manifest& manifest, std::size_t index, const std::string& line) {
  const RecordingWindow window;
  // False makes the sequential loop wait for the stop and makes a worker thread return.
  if (window.stop_begun) return false;
  manifest.record_finished(index, line);
  return true;
}

// Uses return code 2, as run_batch_mesh does for a caught exception; work_dir and the log and
// stats paths stay empty.
BatchRunRecord refused_record(const BatchSettings& settings, const BatchMeshRow& row, const std::string& reason) {
  BatchRunRecord record;
  record.mesh_id = row.mesh_id;
  record.input = row.input;
  record.bsp_obj = row.bsp_obj;
  record.pipeline_execution = settings.execution_mode;
  record.status = "failed";
  record.error = reason;
  record.return_code = 2;
  return record;
}

}  // namespace

// The category is lowercased first, so "Airplane" and "02691156" get the same settings. An unknown
// category gives three empty strings: no defaults are added and the source stays empty.
TetraDefaults tetra_defaults_for_category(const std::string& category) {
  const std::string key = lowercase_copy(category);
  if (key == "airplane" || key == "shapenet_airplane" || key == "02691156") return {"0.002", "0.1", "kubox_airplane"};
  if (key == "chair" || key == "table" || key == "shapenet_chair" || key == "shapenet_table" || key == "03001627" ||
      key == "04379243") {
    return {"0.004", "0.2", "kubox_chair_table"};
  }
  return {};
}

// Example: id "chair__x1" gives "chair". An id starting with "__" fails cut > 0 and falls back to
// the last path component of the input's grandparent, split on either slash kind.
std::string batch_mesh_category(const BatchMeshRow& row) {
  const std::size_t cut = row.mesh_id.find("__");
  if (cut != std::string::npos && cut > 0) return row.mesh_id.substr(0, cut);
  const std::string grandparent = parent_path(parent_path(row.input));
  const std::size_t slash = grandparent.find_last_of("/\\");
  return slash == std::string::npos ? grandparent : grandparent.substr(slash + 1);
}

// Value options come first, in table order, then flags.
void append_run_pipeline_options(std::vector<std::string>& args, int argc, char** argv) {
  for (const char* name : kForwardedValueOptions) {
    const std::string value = arg_value(argc, argv, name, "");
    if (!value.empty()) {
      args.emplace_back(name);
      args.push_back(value);
    }
  }
  for (const char* name : kForwardedFlags) {
    if (has_flag(argc, argv, name)) args.emplace_back(name);
  }
}

std::vector<std::string> batch_pipeline_arguments(const BatchSettings& settings, const BatchMeshRow& row,
                                                  BatchRunRecord& record) {
  // The program path leads as argv[0] of the pipeline run; the fixed options follow.
  std::vector<std::string> args = {settings.program_path, "run-pipeline",         "--input",
                                   row.input,             "--work_dir",           record.work_dir,
                                   "--manifoldplus_bin",  settings.manifoldplus_bin, "--ftetwild_bin",
                                   settings.ftetwild_bin, "--init_type",          settings.init_type,
                                   "--mesh_id",           row.mesh_id};
  // coacd runs get the CoACD binary. Other runs take the row's bsp_obj first, else the batch's
  // --bsp_obj, else pass none.
  if (settings.init_type == "coacd") {
    args.emplace_back("--coacd_bin");
    args.push_back(settings.coacd_bin);
  } else {
    const std::string bsp = !row.bsp_obj.empty() ? row.bsp_obj : arg_value(settings.argc, settings.argv, "--bsp_obj", "");
    if (!bsp.empty()) {
      args.emplace_back("--bsp_obj");
      args.push_back(bsp);
    }
  }
  append_run_pipeline_options(args, settings.argc, settings.argv);
  // Set only by the probe, which runs only when --ftetwild_threads_supported was not given, so
  // this option never appears twice.
  if (!settings.probed_thread_support.empty()) {
    args.emplace_back("--ftetwild_threads_supported");
    args.push_back(settings.probed_thread_support);
  }
  TetraDefaults defaults;
  // Defaults are looked up only when they are enabled and at least one of epsilon and edge length
  // is missing. A value the user gave was already forwarded above, so each option appears at most
  // once.
  if (settings.category_defaults && (!settings.epsilon_given || !settings.edge_length_given)) {
    defaults = tetra_defaults_for_category(batch_mesh_category(row));
    if (!defaults.epsilon.empty() && !settings.epsilon_given) {
      args.emplace_back("--epsilon");
      args.push_back(defaults.epsilon);
    }
    if (!defaults.edge_length.empty() && !settings.edge_length_given) {
      args.emplace_back("--edge_length");
      args.push_back(defaults.edge_length);
    }
  }
  // The record keeps the value actually used: the user's value, else the category default, else
  // empty.
  record.tetra_default_source = defaults.source;
  record.tetra_epsilon = settings.epsilon_given ? arg_value(settings.argc, settings.argv, "--epsilon", "") : defaults.epsilon;
  record.tetra_edge_length =
      settings.edge_length_given ? arg_value(settings.argc, settings.argv, "--edge_length", "") : defaults.edge_length;
  record.pipeline_execution = settings.execution_mode;
  return args;
}

// Builds the record's paths under output_root/mesh_id, answers from a finished earlier run when
// resuming, and otherwise runs the pipeline in this process or as a child.
BatchRunRecord run_batch_mesh(const BatchSettings& settings, const BatchMeshRow& row) {
  const std::string problem = mesh_id_problem(row.mesh_id);
  if (!problem.empty()) return refused_record(settings, row, "refused mesh: " + problem);
  BatchRunRecord record;
  record.mesh_id = row.mesh_id;
  record.input = row.input;
  record.bsp_obj = row.bsp_obj;
  record.work_dir = path_join(settings.output_root, row.mesh_id);
  record.log_path = path_join(path_join(record.work_dir, "logs"), "run_pipeline.log");
  record.stats_path = path_join(record.work_dir, "native_pipeline_stats.json");
  const std::vector<std::string> args = batch_pipeline_arguments(settings, row, record);

  // Resuming skips the run only when the stats file exists and its status field reads "success";
  // the record then shows zero elapsed time.
  if (settings.resume && file_exists(record.stats_path) &&
      json_string_value(kubox_native::read_text(record.stats_path), "status", "") == "success") {
    record.pipeline_execution = "resume_success";
    record.return_code = 0;
    record.elapsed_sec = 0.0;
    record.status = "success";
    return record;
  }

  const Clock::time_point start = Clock::now();
  try {
    // Checked before the log is opened: that log belongs to the other run.
    if (work_dir_in_use(record.work_dir)) throw std::runtime_error(work_dir_in_use_message(record.work_dir));
    if (!settings.use_child_processes) {
      const std::string log_dir = parent_path(record.log_path);
      if (!log_dir.empty()) kubox_native::ensure_directories(log_dir);
      // The pipeline starts its tools while this log is open: close-on-exec
      // keeps it out of them.
      const int log_fd = ::open(record.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (log_fd < 0) throw std::runtime_error("failed to open log: " + record.log_path);
      // The file buffer takes over log_fd; the descriptor is closed by hand only when the buffer
      // failed to open.
      __gnu_cxx::stdio_filebuf<char> log_buffer(log_fd, std::ios::out);
      if (!log_buffer.is_open()) {
        ::close(log_fd);
        throw std::runtime_error("failed to open log: " + record.log_path);
      }
      std::ostream log(&log_buffer);
      log << "kubox-quarn-native internal stage: " << "run-pipeline" << "\n";
      std::vector<char*> child_argv;
      for (const std::string& arg : args) child_argv.push_back(const_cast<char*>(arg.c_str()));
      child_argv.push_back(nullptr);
      {
        // std::cout is process-wide, so the in-process pipeline's output goes to this log. It is
        // restored on both the normal and the exception path. In-process mode is never used for
        // parallel batches.
        std::streambuf* previous = std::cout.rdbuf(log.rdbuf());
        try {
          run_pipeline_command(static_cast<int>(args.size()), child_argv.data(), settings.program_path);
        } catch (...) {
          std::cout.rdbuf(previous);
          throw;
        }
        std::cout.rdbuf(previous);
      }
      // Flushed and checked before close, so a lost log write fails the mesh.
      log.flush();
      const bool log_written = !log.fail();
      if (log_buffer.close() == nullptr || !log_written) {
        throw std::runtime_error("failed to write log: " + record.log_path);
      }
      // In-process, status and return code keep their success defaults; a failed pipeline must
      // arrive as an exception.
      record.elapsed_sec = seconds_since(start);
    } else {
      // The copy stays in our current directory, where the paths it is given
      // mean what they meant to us; it starts its own tools in scratch
      // directories of its work directory.
      const ProcessResult result = run_process(args, record.log_path, 0.0);
      // A non-zero child exit marks the record failed and keeps the child's code.
      record.return_code = result.exit_code;
      record.elapsed_sec = result.elapsed_sec;
      if (result.exit_code != 0) {
        record.status = "failed";
        record.error = "run-pipeline exited with code " + std::to_string(result.exit_code);
      }
    }
  } catch (const std::exception& e) {
    record.status = "failed";
    record.error = e.what();
    record.return_code = 2;
    record.elapsed_sec = seconds_since(start);
  }
  return record;
}

// One JSON object per line. status is written without escaping; this code only sets it to
// "success" or "failed". error appears only when non-empty.
std::string batch_manifest_line(const BatchRunRecord& record, const std::string& init_type) {
  std::string line = "{\"stage\":\"native_pipeline\",\"backend\":\"kubox-quarn-native\",\"command\":\"run-batch\"";
  line += ",\"mesh_id\":" + quoted(record.mesh_id);
  line += ",\"input\":" + quoted(record.input);
  line += ",\"init_type\":" + quoted(init_type);
  line += ",\"pipeline_execution\":" + quoted(record.pipeline_execution);
  line += ",\"tetra_default_source\":" + quoted(record.tetra_default_source);
  line += ",\"tetra_epsilon\":" + quoted(record.tetra_epsilon);
  line += ",\"tetra_edge_length\":" + quoted(record.tetra_edge_length);
  line += ",\"work_dir\":" + quoted(record.work_dir);
  line += ",\"log_path\":" + quoted(record.log_path);
  line += ",\"stats_path\":" + quoted(record.stats_path);
  line += ",\"status\":\"" + record.status + "\"";
  line += ",\"return_code\":" + std::to_string(record.return_code);
  line += ",\"elapsed_sec\":" + format_double(record.elapsed_sec);
  if (!record.error.empty()) line += ",\"error\":" + quoted(record.error);
  line += "}\n";
  return line;
}

void run_batch_command(int argc, char** argv, const std::string& program_path) {
  const std::string mesh_list = arg_value(argc, argv, "--mesh_list", "");
  const std::string data_root = arg_value(argc, argv, "--data_root", "");
  BatchSettings settings;
  settings.argc = argc;
  settings.argv = argv;
  settings.program_path = program_path;
  settings.output_root = arg_value(argc, argv, "--output_root", "");
  settings.manifoldplus_bin = arg_value(argc, argv, "--manifoldplus_bin", "");
  settings.ftetwild_bin = arg_value(argc, argv, "--ftetwild_bin", "");
  settings.coacd_bin = arg_value(argc, argv, "--coacd_bin", "");
  settings.init_type = arg_value(argc, argv, "--init_type", "coacd");
  // coacd, the default init type, also needs --coacd_bin.
  if ((mesh_list.empty() && data_root.empty()) || settings.output_root.empty() || settings.manifoldplus_bin.empty() ||
      settings.ftetwild_bin.empty() || (settings.init_type == "coacd" && settings.coacd_bin.empty())) {
    throw std::runtime_error(
        "run-batch requires --mesh_list or --data_root, --output_root, --manifoldplus_bin, --ftetwild_bin, and "
        "--coacd_bin when --init_type coacd");
  }
  if (settings.init_type != "coacd" && settings.init_type != "bsp") {
    throw std::runtime_error("run-batch --init_type must be coacd or bsp");
  }

  std::vector<BatchMeshRow> rows;
  std::uint64_t discovered_missing_bsp = 0;
  // A mesh list takes precedence over --data_root when both are given.
  if (!mesh_list.empty()) {
    rows = load_mesh_list(mesh_list);
  } else {
    const std::string model_name = arg_value(argc, argv, "--model_name", "model.obj");
    const std::string bsp_name = arg_value(argc, argv, "--bsp_name", "bsp_seg.obj");
    const std::vector<std::string> categories = split_csv(arg_value(argc, argv, "--categories", ""));
    const std::uint64_t limit = parse_count(arg_value(argc, argv, "--limit_per_category", "0"));
    // bsp runs always require a BSP file beside each discovered model.
    const bool require_bsp = has_flag(argc, argv, "--require_bsp") || settings.init_type == "bsp";
    MeshDiscovery discovery =
        discover_mesh_rows_from_data_root(data_root, model_name, bsp_name, categories, limit, require_bsp);
    rows = std::move(discovery.rows);
    discovered_missing_bsp = discovery.skipped_missing_bsp;
    // An empty discovery fails here; an empty mesh list goes on and runs nothing.
    if (rows.empty()) throw std::runtime_error("run-batch discovered no meshes under: " + data_root);
    write_mesh_rows_tsv(
        arg_value(argc, argv, "--discovered_mesh_list", path_join(settings.output_root, "native_meshes.tsv")), rows);
  }
  kubox_native::ensure_directories(settings.output_root);

  // The worker count is converted before the manifest is opened, so that a
  // bad value leaves an earlier manifest as it was.
  const std::string jobs_text = arg_value(argc, argv, "--jobs", "1");
  const std::uint64_t jobs = resolve_thread_count(jobs_text, rows.size(), 1);

  const std::string manifest_path =
      arg_value(argc, argv, "--manifest", path_join(settings.output_root, "native_pipeline.jsonl"));
  const std::string manifest_dir = parent_path(manifest_path);
  if (!manifest_dir.empty()) kubox_native::ensure_directories(manifest_dir);
  // --append_manifest keeps the earlier manifest's contents before this batch's records.
  Manifest manifest(manifest_path, has_flag(argc, argv, "--append_manifest"));

  const bool fail_fast = has_flag(argc, argv, "--fail_fast");
  const bool batch_subprocess = has_flag(argc, argv, "--batch_subprocess");
  settings.resume = has_flag(argc, argv, "--resume_success");
  settings.category_defaults = !has_flag(argc, argv, "--no_category_tetra_defaults");
  settings.epsilon_given = !arg_value(argc, argv, "--epsilon", "").empty();
  settings.edge_length_given = !arg_value(argc, argv, "--edge_length", "").empty();
  // The probe runs only when threads are requested and their support was not stated.
  if (!arg_value(argc, argv, "--ftetwild_threads", "").empty() &&
      arg_value(argc, argv, "--ftetwild_threads_supported", "").empty()) {
    const std::string logs = path_join(settings.output_root, "logs");
    kubox_native::ensure_directories(logs);
    // The probe, like every tool run, starts in a scratch directory of the
    // output root.
    const std::string scratch = path_join(path_join(settings.output_root, "tmp"), "ftetwild");
    kubox_native::ensure_directories(scratch);
    settings.probed_thread_support =
        executable_supports_option(tool_program_path(settings.ftetwild_bin), "--max-threads",
                                   path_join(logs, "ftetwild_help.log"), absolute_path(scratch))
            ? "true"
            : "false";
  }

  // Parallel needs at least 2 jobs, at least 2 rows and no --fail_fast, which needs the sequential
  // loop to stop early. Example: --jobs 4 with one row runs in sequence.
  const bool parallel = !(jobs < 2 || rows.size() < 2 || fail_fast);
  settings.execution_mode = parallel ? "subprocess_parallel" : (batch_subprocess ? "subprocess" : "in_process");
  // Parallel runs always use child processes, since in-process runs redirect std::cout.
  settings.use_child_processes = parallel || batch_subprocess;
  if (settings.use_child_processes) note_children_run_this_program();

  // Mesh ids name work directories: an unusable id, or a second row with an
  // id already taken, is refused in that row's record.
  std::vector<std::string> refusals(rows.size());
  std::set<std::string> seen;
  // The first row with an id runs and later rows with the same id are refused. An id with a
  // problem is never inserted, so it blocks no later row.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string problem = mesh_id_problem(rows[i].mesh_id);
    if (!problem.empty()) {
      refusals[i] = "refused mesh: " + problem;
    } else if (!seen.insert(rows[i].mesh_id).second) {
      refusals[i] = "refused mesh: duplicate mesh id: " + rows[i].mesh_id;
    }
  }
  auto run_row = [&](std::size_t i) {
    return refusals[i].empty() ? run_batch_mesh(settings, rows[i]) : refused_record(settings, rows[i], refusals[i]);
  };

  const Clock::time_point start = Clock::now();
  std::vector<BatchRunRecord> records;
  if (!parallel) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      records.push_back(run_row(i));
      // Records are written in row order here, so finish never needs a rewrite for this path.
      if (!record_unless_stopping(manifest, i, batch_manifest_line(records.back(), settings.init_type))) wait_for_stop();
      // The failing mesh is recorded before the loop stops.
      if (fail_fast && records.back().status != "success") break;
    }
  } else {
    // Each worker writes only its own row's slot, so the vector needs no lock.
    records.resize(rows.size());
    std::atomic<std::uint64_t> next_row{0};
    auto batch_worker = [&] {
      for (;;) {
        // fetch_add hands each row index to exactly one worker.
        const std::uint64_t i = next_row.fetch_add(1);
        if (i >= rows.size()) return;
        BatchRunRecord record;
        // Exceptions become failed records, so a throwing row cannot end the worker thread.
        try {
          record = run_row(i);
        } catch (const std::exception& e) {
          record = refused_record(settings, rows[i], e.what());
        } catch (...) {
          record = refused_record(settings, rows[i], "unknown failure in batch worker");
        }
        // The record is stored only after its manifest line has been handled; on a stop the worker
        // leaves without storing it.
        if (!record_unless_stopping(manifest, i, batch_manifest_line(record, settings.init_type))) return;
        records[i] = std::move(record);
      }
    };
    std::vector<std::thread> workers;
    std::string start_failure;
    const std::uint64_t worker_count = std::min<std::uint64_t>(jobs, rows.size());
    for (std::uint64_t w = 0; w < worker_count; ++w) {
      try {
        // If a thread cannot start, no more are started; the started workers still cover every row
        // through the shared counter.
        workers.emplace_back(batch_worker);
      } catch (const std::exception& e) {
        start_failure = e.what();
        break;
      }
    }
    for (std::thread& worker : workers) worker.join();
    // Checked after joining, so no started thread is left running when this throws.
    if (workers.empty()) throw std::runtime_error("failed to start batch worker threads: " + start_failure);
    if (!start_failure.empty()) {
      std::cerr << "kubox-quarn-native: started only " << workers.size() << " of " << worker_count
                << " batch workers: " << start_failure << "\n";
    }
  }

  // Lines are rebuilt in row order, which finish uses for any rewrite.
  std::vector<std::string> lines;
  std::uint64_t success = 0;
  for (const BatchRunRecord& record : records) {
    lines.push_back(batch_manifest_line(record, settings.init_type));
    if (record.status == "success") ++success;
  }
  // A stopped batch neither rewrites its manifest nor reports a summary; the
  // stop waits until both are done when they have begun.
  bool stopping = false;
  {
    // The stop check and the manifest finish share one window, so finish and the summary either
    // both run or both are skipped.
    const RecordingWindow window;
    stopping = window.stop_begun;
    if (!stopping) {
      manifest.finish(lines);
      const double elapsed = seconds_since(start);
      std::cout << "{\"status\":\"success\",\"backend\":\"kubox-quarn-native\",\"command\":\"run-batch\","
                   "\"pipeline_execution\":\""
                << settings.execution_mode << "\",\"jobs\":" << (parallel ? jobs : 1)
                << ",\"mesh_count\":" << rows.size() << ",\"attempted\":" << records.size()
                << ",\"success\":" << success << ",\"failed\":" << records.size() - success
                << ",\"elapsed_sec\":" << format_double(elapsed)
                << ",\"discovered_missing_bsp\":" << discovered_missing_bsp
                << ",\"manifest\":" << quoted(manifest_path) << "}\n";
      std::cout.flush();
    }
  }
  // Waits only after the window is released.
  if (stopping) wait_for_stop();
}

}  // namespace kubox_cli
