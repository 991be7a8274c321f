// Shared pieces of the stand-in outside tools: OBJ reading and writing,
// argument echo, child runs through an argument vector, and the failure
// modes that the tests select through an environment variable.
#pragma once

#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace standin {

struct Vec3 {
  double x = 0.0, y = 0.0, z = 0.0;
};

inline Vec3 sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

struct TriMesh {
  std::vector<Vec3> vertices;
  std::vector<std::array<int, 3>> triangles;
};

// Reads the vertex and face lines of an OBJ file; polygons are fanned into
// triangles, "a/b/c" tokens keep their vertex index, negative indices count
// back from the vertices read so far.
inline TriMesh read_obj(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open input mesh: " + path);
  TriMesh mesh;
  std::string line;
  std::size_t line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    std::istringstream ls(line);
    std::string tag;
    if (!(ls >> tag)) continue;
    if (tag == "v") {
      Vec3 v;
      if (!(ls >> v.x >> v.y >> v.z)) {
        throw std::runtime_error("bad vertex line " + std::to_string(line_no) + " in " + path);
      }
      mesh.vertices.push_back(v);
    } else if (tag == "f") {
      std::vector<int> ids;
      std::string token;
      while (ls >> token) {
        const long raw = std::strtol(token.c_str(), nullptr, 10);
        const long count = static_cast<long>(mesh.vertices.size());
        const long index = raw < 0 ? count + raw : raw - 1;
        if (raw == 0 || index < 0 || index >= count) {
          throw std::runtime_error("face index out of range at line " + std::to_string(line_no) +
                                   " in " + path);
        }
        ids.push_back(static_cast<int>(index));
      }
      for (std::size_t k = 2; k < ids.size(); ++k) mesh.triangles.push_back({ids[0], ids[k - 1], ids[k]});
    }
  }
  return mesh;
}

inline std::string fmt(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

// Writes the whole text to `path` and reports every write or close error.
inline void write_text_file(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) throw std::runtime_error("cannot write " + path);
}

inline void append_obj_object(std::string& out, const TriMesh& mesh, std::size_t& vertex_base) {
  for (const Vec3& v : mesh.vertices) out += "v " + fmt(v.x) + " " + fmt(v.y) + " " + fmt(v.z) + "\n";
  for (const auto& t : mesh.triangles) {
    out += "f " + std::to_string(vertex_base + t[0] + 1) + " " + std::to_string(vertex_base + t[1] + 1) +
           " " + std::to_string(vertex_base + t[2] + 1) + "\n";
  }
  vertex_base += mesh.vertices.size();
}

inline double signed_volume(const TriMesh& mesh) {
  double six_volume = 0.0;
  for (const auto& t : mesh.triangles) {
    const Vec3& a = mesh.vertices[t[0]];
    const Vec3& b = mesh.vertices[t[1]];
    const Vec3& c = mesh.vertices[t[2]];
    six_volume += dot(a, cross(b, c));
  }
  return six_volume / 6.0;
}

inline void bounds(const std::vector<Vec3>& points, Vec3& lo, Vec3& hi) {
  lo = hi = points.empty() ? Vec3{} : points.front();
  for (const Vec3& p : points) {
    lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
    hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
  }
}

// Runs `argv` as a child, its output on ours or, with `output_path`, in that
// file; returns the exit status (128 + signal for a killed child, 127 when it
// cannot be started).
inline int run_child(const std::vector<std::string>& argv, const std::string& output_path = "") {
  std::vector<char*> raw;
  for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  int out_fd = -1;
  if (!output_path.empty()) {
    out_fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0) return 127;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    if (out_fd >= 0) ::close(out_fd);
    return 127;
  }
  if (pid == 0) {
    if (out_fd >= 0 && (dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0)) _exit(127);
    execvp(raw[0], raw.data());
    _exit(127);
  }
  if (out_fd >= 0) ::close(out_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

inline void sleep_forever() {
  for (;;) {
    timespec ts{3600, 0};
    nanosleep(&ts, nullptr);
  }
}

inline bool has_arg(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

// Prints the command line, one argument a line, so that a log shows what the
// tool was given.
inline void echo_arguments(const char* tool, int argc, char** argv) {
  std::cout << tool << " arguments:";
  for (int i = 1; i < argc; ++i) std::cout << " [" << argv[i] << "]";
  std::cout << "\n";
  std::cout.flush();
}

// Failure modes, chosen by the environment variable `variable`:
//   fail                 exit 1 with a message
//   crash                die of SIGSEGV
//   hang                 sleep until killed
//   hang_ignore_term     ignore SIGTERM, sleep until killed
//   grandchild           start a grandchild that ignores SIGTERM, print its
//                        pid ("grandchild pid N"), then hang
//   no_output            exit 0 without writing anything
//   fail_unless_coarsen  exit 1 unless "--coarsen" is among the arguments
// Returns true when the tool should stop at once with exit code 0
// (no_output); exits by itself for the other modes; false for normal work.
inline bool apply_failure_mode(const char* variable, int argc, char** argv) {
  const char* value = std::getenv(variable);
  const std::string mode = value == nullptr ? "" : value;
  if (mode.empty()) return false;
  if (mode == "fail") {
    std::cerr << "stand-in failure requested by " << variable << "\n";
    std::exit(1);
  }
  if (mode == "crash") {
    std::cout.flush();
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    std::abort();
  }
  if (mode == "hang") sleep_forever();
  if (mode == "hang_ignore_term") {
    std::signal(SIGTERM, SIG_IGN);
    sleep_forever();
  }
  if (mode == "grandchild") {
    std::cout.flush();
    const pid_t pid = fork();
    if (pid == 0) {
      std::signal(SIGTERM, SIG_IGN);
      sleep_forever();
    }
    std::cout << "grandchild pid " << pid << "\n";
    std::cout.flush();
    sleep_forever();
  }
  if (mode == "no_output") return true;
  if (mode == "fail_unless_coarsen") {
    if (!has_arg(argc, argv, "--coarsen")) {
      std::cerr << "stand-in failure: no --coarsen given\n";
      std::exit(1);
    }
    return false;
  }
  std::cerr << "unknown stand-in mode in " << variable << ": " << mode << "\n";
  std::exit(2);
}

}  // namespace standin
