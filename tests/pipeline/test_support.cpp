/*
 * Implements the pipeline test fixtures: scratch directories and environment overrides undo
 * themselves in their destructors, and small helpers read and write files and build OBJ meshes as
 * text. run_program forks and execs a program with its streams captured in temporary files and
 * waits for it; start_program launches one in the background, and a BackgroundRun terminates and
 * reaps it. Process checks read /proc directly, with for_each_process walking the numeric entries
 * and read_stat parsing each stat line.
 */
#include "tests/pipeline/test_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef KUBOX_TEST_BIN_DIR
#error "KUBOX_TEST_BIN_DIR must name the build's bin directory"
#endif

namespace kubox_test {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kubox-pipeline-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, hence the writable buffer; on failure it throws, so no
  // test runs without its directory.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a removal that fails is left as it
  // is.
  std::filesystem::remove_all(path, ec);
}

// Records whether the variable was set and its value, so the destructor restores either the old
// value or the unset state.
ScopedEnv::ScopedEnv(const std::string& variable, const std::string& value) : name(variable) {
  const char* old = std::getenv(name.c_str());
  had_value = old != nullptr;
  if (had_value) previous = old;
  setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_value) {
    setenv(name.c_str(), previous.c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

std::string bin_path(const std::string& program) { return std::string(KUBOX_TEST_BIN_DIR) + "/" + program; }
std::string program_path() { return bin_path("kubox-quarn-native"); }

void write_file(const std::string& path, const std::string& text) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // Parents are created first, so a path like dir/"a/b.obj" can be written directly.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Throws when the stream failed on opening or writing, rather than leaving a short file
  // unnoticed.
  if (!out.good()) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A trailing newline adds no empty last line; "a\n\nb" gives "a", "", "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }
void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

std::string cube_obj(double size) {
  std::ostringstream obj;
  for (int i = 0; i < 8; ++i) {
    // Bit 0 of i picks x, bit 1 y, bit 2 z; OBJ index i+1, so vertex 4 (i = 3) is (size, size, 0).
    obj << "v " << ((i & 1) ? size : 0.0) << ' ' << ((i & 2) ? size : 0.0) << ' ' << ((i & 4) ? size : 0.0) << "\n";
  }
  // Quads, outward: bottom, top, front, back, left, right.
  obj << "f 1 3 4 2\nf 5 6 8 7\nf 1 2 6 5\nf 3 7 8 4\nf 1 5 7 3\nf 2 4 8 6\n";
  return obj.str();
}

std::string l_shape_obj() {
  // L-shaped profile in the xy plane, extruded along z by 1.
  const double px[] = {0, 2, 2, 1, 1, 0};
  const double py[] = {0, 0, 1, 1, 2, 2};
  std::ostringstream obj;
  // Vertices 1–6 form the profile at z = 0 and 7–12 at z = 1.
  for (int layer = 0; layer < 2; ++layer) {
    for (int i = 0; i < 6; ++i) obj << "v " << px[i] << ' ' << py[i] << ' ' << layer << "\n";
  }
  // Caps: the profile is split into the rectangles 0-1-2-3 and 0-3-4-5.
  obj << "f 1 4 3 2\nf 1 6 5 4\n";
  obj << "f 7 8 9 10\nf 7 10 11 12\n";
  for (int i = 0; i < 6; ++i) {
    const int j = (i + 1) % 6;
    // Wall i joins profile edge i→j with its top copy; % 6 closes the loop, so i = 5 writes "f 6 1
    // 7 12".
    obj << "f " << i + 1 << ' ' << j + 1 << ' ' << j + 7 << ' ' << i + 7 << "\n";
  }
  return obj.str();
}

std::string cube_halves_obj() {
  std::ostringstream obj;
  const double lo = -0.3, mid = 0.0, hi = 0.3;
  int base = 0;
  // Halves span x in [-0.3, 0] and [0, 0.3] with y and z in [-0.3, 0.3], 0.108 each.
  for (int half = 0; half < 2; ++half) {
    const double x0 = half == 0 ? lo : mid;
    const double x1 = half == 0 ? mid : hi;
    obj << "o half_" << half << "\n";
    for (int i = 0; i < 8; ++i) {
      obj << "v " << ((i & 1) ? x1 : x0) << ' ' << ((i & 2) ? hi : lo) << ' ' << ((i & 4) ? hi : lo) << "\n";
    }
    const int faces[6][4] = {{1, 3, 4, 2}, {5, 6, 8, 7}, {1, 2, 6, 5}, {3, 7, 8, 4}, {1, 5, 7, 3}, {2, 4, 8, 6}};
    for (const auto& f : faces) {
      // OBJ indices count across all objects, so the second half's faces are offset by base = 8.
      obj << "f " << base + f[0] << ' ' << base + f[1] << ' ' << base + f[2] << ' ' << base + f[3] << "\n";
    }
    base += 8;
  }
  return obj.str();
}

ProgramRun run_program(const std::vector<std::string>& argv, const std::string& cwd) {
  char out_name[] = "/tmp/kubox-out-XXXXXX";
  char err_name[] = "/tmp/kubox-err-XXXXXX";
  const int out_fd = mkstemp(out_name);
  const int err_fd = mkstemp(err_name);
  std::vector<char*> raw;
  // execv needs a null-terminated char* array; the pointers stay valid because argv outlives the
  // call.
  for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // The directory changes only in the child; a failed chdir or exec both report exit code 127.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execv(raw[0], raw.data());
    _exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  int status = 0;
  // Retries waitpid when a signal interrupts it, so the child is always reaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProgramRun run;
  // Death by signal is reported as 128 + signal number, so SIGKILL (9) gives 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_file(out_name);
  run.err = read_file(err_name);
  unlink(out_name);
  unlink(err_name);
  return run;
}

int start_program(const std::vector<std::string>& argv, bool own_group) {
  std::vector<char*> raw;
  for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // setpgid runs in both child and parent, so the group exists whichever side runs first.
    if (own_group) setpgid(0, 0);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0) _exit(127);
    execv(raw[0], raw.data());
    _exit(127);
  }
  if (pid > 0 && own_group) setpgid(pid, pid);
  // Returns the child's pid, or -1 if fork failed.
  return pid;
}

BackgroundRun::~BackgroundRun() {
  // A released or never-started run (pid ≤ 0) is left alone.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  // Polls 300 times at 10 ms, about 3 s, for the SIGTERM to take effect before SIGKILL and a
  // blocking wait.
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::map<std::string, std::string> tree_snapshot(const std::string& root, const std::vector<std::string>& skip) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::path(it->path()).lexically_relative(root).string();
    // A skipped path is left out and, for a directory, not descended into.
    if (std::find(skip.begin(), skip.end(), relative) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::file_status status = it->symlink_status();
    std::string description;
    if (fs::is_symlink(status)) {
      description = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      description = "directory";
    } else if (fs::is_regular_file(status)) {
      // Keeping the modification time as well as the content means a rewrite with identical bytes
      // still changes the snapshot.
      description = "file " + std::to_string(fs::last_write_time(it->path()).time_since_epoch().count()) + "\n" +
                    read_file(it->path().string());
    } else {
      description = "other";
    }
    entries[relative] = description;
  }
  return entries;
}

std::vector<std::string> quick_pipeline_options() {
  return {"--edge_length", "0.6", "--refine_max_step", "3", "--mcts_iter", "3", "--mcts_max_step", "3"};
}

std::vector<std::string> standin_tool_options() {
  return {"--manifoldplus_bin", bin_path("standin-manifoldplus"), "--ftetwild_bin", bin_path("standin-ftetwild"),
          "--coacd_bin", bin_path("standin-coacd")};
}

namespace {

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp.
bool read_stat(const std::string& pid, char& state, int& ppid, int& pgrp) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  // The command name in parentheses may contain spaces or ')', so parsing resumes after the last
  // ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  return static_cast<bool>(rest >> state >> ppid >> pgrp);
}

template <typename Visit>
void for_each_process(Visit&& visit) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = readdir(proc)) {
    const std::string name = entry->d_name;
    // Only all-digit names are processes; one that exits before its stat is read is skipped
    // because read_stat fails.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (read_stat(name, state, ppid, pgrp)) visit(std::stoi(name), state, ppid, pgrp);
  }
  closedir(proc);
}

}  // namespace

int live_processes_in_group(int group) {
  int count = 0;
  for_each_process([&](int, char state, int, int pgrp) {
    // Z (zombie) and X (dead) states are not counted as live.
    if (pgrp == group && state != 'Z' && state != 'X') ++count;
  });
  return count;
}

bool process_alive(int pid) {
  char state = 0;
  int ppid = 0, pgrp = 0;
  return read_stat(std::to_string(pid), state, ppid, pgrp) && state != 'Z' && state != 'X';
}

int open_descriptor_count() {
  int count = 0;
  DIR* fds = opendir("/proc/self/fd");
  while (fds != nullptr && readdir(fds) != nullptr) ++count;
  if (fds != nullptr) closedir(fds);
  return count;
}

int zombie_children() {
  int count = 0;
  const int self = static_cast<int>(getpid());
  for_each_process([&](int, char state, int ppid, int) {
    // Counts zombies whose parent is this process, that is, children not yet reaped.
    if (ppid == self && state == 'Z') ++count;
  });
  return count;
}

std::vector<int> marked_processes(const std::string& marker) {
  const std::string entry = std::string(kMarkerVariable) + "=" + marker;
  const int self = static_cast<int>(getpid());
  std::vector<int> found;
  for_each_process([&](int pid, char state, int, int) {
    if (pid == self || state == 'Z' || state == 'X') return;
    // environ holds NUL-separated NAME=value entries; an unreadable file yields no entries and the
    // process is not counted.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string variable;
    while (std::getline(in, variable, '\0')) {
      if (variable == entry) {
        found.push_back(pid);
        // Stops at the first match so each process is listed at most once.
        return;
      }
    }
  });
  return found;
}

}  // namespace kubox_test
