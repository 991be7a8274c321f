// Fixtures of the pipeline tests: scratch directories, tiny meshes built in
// code, a small data set, and runs of the program with captured streams.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kubox_test {

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
struct ScratchDir {
  std::string path;
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Sets an environment variable for the lifetime of the object.
struct ScopedEnv {
  std::string name;
  bool had_value = false;
  std::string previous;
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

std::string bin_path(const std::string& program);  // <build>/bin/<program>
std::string program_path();                       // the command-line program

void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);
std::vector<std::string> lines_of(const std::string& text);  // split at line breaks
bool exists(const std::string& path);
void make_dirs(const std::string& path);

// Closed, outward meshes: the unit cube and an L-shaped prism.
std::string cube_obj(double size = 1.0);
std::string l_shape_obj();
// Two boxes side by side as two OBJ objects (a BSP segmentation of the
// cube after the pipeline's normalisation and the partition stage's
// rotation).
std::string cube_halves_obj();

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs argv (argv[0] is the program path) with stdout and stderr captured;
// in the directory `cwd` when that is not empty.
ProgramRun run_program(const std::vector<std::string>& argv, const std::string& cwd = "");

// Starts argv (argv[0] is the program path) in the background with its
// standard output and standard error on /dev/null, so that a run the test
// leaves behind cannot hold the test's own streams open.
// With `own_group`, the program leads a process group of its own, which a
// test may kill as a whole.
int start_program(const std::vector<std::string>& argv, bool own_group = false);

// Owns a background run: unless released, ends it when the test leaves
// early (SIGTERM, so that the program ends its tools, then SIGKILL) and
// reaps it.
struct BackgroundRun {
  int pid = -1;
  explicit BackgroundRun(int started) : pid(started) {}
  ~BackgroundRun();
  int release() {
    const int owned = pid;
    pid = -1;
    return owned;
  }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;
};

// Arguments that make every pipeline run small and quick.
std::vector<std::string> quick_pipeline_options();

// Pipeline arguments for the stand-ins: --manifoldplus_bin, --ftetwild_bin,
// --coacd_bin.
std::vector<std::string> standin_tool_options();

// Every entry under `root` (links not followed), by path relative to root:
// its kind, and for a regular file its content and modification time; the
// entries under the relative paths in `skip` are left out.
std::map<std::string, std::string> tree_snapshot(const std::string& root, const std::vector<std::string>& skip = {});

// Processes in the group `group` (read from /proc), zombies excluded.
int live_processes_in_group(int group);
bool process_alive(int pid);  // exists and is not a zombie
int open_descriptor_count();
// Number of unreaped children of this process.
int zombie_children();

// Processes started under the environment entry KUBOX_TEST_MARKER=<marker>
// (inherited by everything they start) that are still running; this
// process and zombies excluded.
constexpr const char* kMarkerVariable = "KUBOX_TEST_MARKER";
std::vector<int> marked_processes(const std::string& marker);

}  // namespace kubox_test
