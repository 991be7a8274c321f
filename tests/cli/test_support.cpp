/*
 * Supplies the command-line tests with scratch directories, whole-file read and write helpers that
 * throw on failure, argument vectors, and mesh text built in code: a box and an L-shaped prism as
 * OBJ, a tetrahedral grid as Gmsh 2.2. run_program ties several of these together. It spawns a
 * child with stdout and stderr redirected into files in its own TempDir, waits for it, and reads
 * both files back with read_file. That TempDir is removed when run_program returns, after the
 * files have been read.
 */
#include "tests/cli/test_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Declared here so posix_spawn can hand the child the test process's own environment.
extern char** environ;

namespace kubox_cli_test {
namespace {

// nftw callback. With FTW_DEPTH a directory is visited after its entries, so remove() finds it
// already empty; a nonzero return from a failed remove ends the walk.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = "/tmp/kubox_cli_test_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

// FTW_PHYS removes symbolic links as links instead of walking into their targets, and 16 caps the
// directories nftw holds open at once. Errors are ignored, so the destructor never throws.
TempDir::~TempDir() { ::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  // Checked after writing: a failed open leaves the stream failed, so this one test catches both a
  // bad path and a failed write.
  if (!out) throw std::runtime_error("cannot write test file " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read test file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool path_exists(const std::string& path) {
  struct stat info {};
  // lstat rather than stat, so a dangling symbolic link still counts as present.
  return ::lstat(path.c_str(), &info) == 0;
}

Args::Args(std::vector<std::string> words) : items(std::move(words)) {
  items.insert(items.begin(), "kubox-quarn-native");
  // pointers hold addresses inside items' strings, so items must not change while argv() is in
  // use. The name inserted first makes argv()[1] the first given word.
  for (std::string& item : items) pointers.push_back(item.data());
  pointers.push_back(nullptr);
}

std::string box_obj(double x0, double y0, double z0, double x1, double y1, double z1,
                    bool relative) {
  std::ostringstream out;
  out.precision(17);
  // Bit 0 of i picks x1 over x0, bit 1 picks y1, bit 2 picks z1: i = 5 (binary 101) gives (x1, y0,
  // z1), written as vertex 6. Precision 17 lets every double read back exactly.
  for (int i = 0; i < 8; ++i) {
    out << "v " << ((i & 1) ? x1 : x0) << ' ' << ((i & 2) ? y1 : y0) << ' '
        << ((i & 4) ? z1 : z0) << '\n';
  }
  // Corner i + 1 has bits (x, y, z) = (i & 1, i & 2, i & 4).
  const int faces[12][3] = {{1, 3, 4}, {1, 4, 2},   // z = min
                            {5, 6, 8}, {5, 8, 7},   // z = max
                            {1, 2, 6}, {1, 6, 5},   // y = min
                            {3, 7, 8}, {3, 8, 4},   // y = max
                            {1, 5, 7}, {1, 7, 3},   // x = min
                            {2, 4, 8}, {2, 8, 6}};  // x = max
  for (const auto& face : faces) {
    out << 'f';
    // OBJ index -k names the k-th most recent vertex, so corner c becomes c - 9. Corner 1 is -8,
    // the first of this box's eight vertices, and corner 8 is -1, whatever came before.
    for (const int corner : face) out << ' ' << (relative ? corner - 9 : corner);
    out << '\n';
  }
  return out.str();
}

std::string l_shape_obj() {
  const double xy[6][2] = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  std::ostringstream out;
  out << "# L-shaped prism\n";
  for (int z = 0; z < 2; ++z) {
    for (const auto& p : xy) out << "v " << p[0] << ' ' << p[1] << ' ' << z << '\n';
  }
  out << "f 1 6 5 4 3 2\n";     // bottom, fanned from (0,0)
  out << "f 7 8 9 10 11 12\n";  // top
  for (int i = 0; i < 6; ++i) {
    const int a = i + 1;
    // Next outline vertex, wrapping after the sixth: i = 5 gives a = 6, b = 1 and the face 6 1 7
    // 12. The outline runs counterclockwise seen from +z, so a, b, b+6, a+6 faces outward.
    const int b = (i + 1) % 6 + 1;
    out << "f " << a << ' ' << b << ' ' << b + 6 << ' ' << a + 6 << '\n';
  }
  return out.str();
}

std::string grid_msh(int n) {
  const int side = n + 1;
  // Node ids are 1-based with x varying fastest: for n = 2, side = 3 and node(1, 2, 0) = 1 + 1 +
  // 3·2 = 8.
  auto node = [side](int x, int y, int z) { return 1 + x + side * (y + side * z); };
  std::ostringstream out;
  out << "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n" << side * side * side << '\n';
  for (int z = 0; z < side; ++z) {
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) out << node(x, y, z) << ' ' << x << ' ' << y << ' ' << z << '\n';
    }
  }
  out << "$EndNodes\n$Elements\n" << 6 * n * n * n << '\n';
  // Kuhn subdivision: one tetrahedron per axis order, from the cube's low
  // corner to its high corner; neighbouring cubes share their faces.
  const int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  int id = 1;
  for (int z = 0; z < n; ++z) {
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        for (const auto& order : orders) {
          int p[3] = {x, y, z};
          // Each step adds one along the next axis of order, so order {0,1,2} at the origin visits
          // (0,0,0), (1,0,0), (1,1,0), (1,1,1).
          int corners[4] = {node(p[0], p[1], p[2]), 0, 0, 0};
          for (int k = 0; k < 3; ++k) {
            ++p[order[k]];
            corners[k + 1] = node(p[0], p[1], p[2]);
          }
          // Odd axis orders give negatively oriented tetrahedra: swap the
          // last two corners so that every tetrahedron has positive volume.
          const int inversions = (order[0] > order[1]) + (order[0] > order[2]) + (order[1] > order[2]);
          const bool odd = inversions % 2 == 1;
          if (odd) std::swap(corners[2], corners[3]);
          // Element line: id, type 4 (four-node tetrahedron), zero tags, then the four node ids.
          out << id++ << " 4 0 " << corners[0] << ' ' << corners[1] << ' ' << corners[2] << ' '
              << corners[3] << '\n';
        }
      }
    }
  }
  out << "$EndElements\n";
  return out.str();
}

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args) {
  TempDir capture;
  const std::string out_path = capture.file("stdout");
  const std::string err_path = capture.file("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> items = args;
  items.insert(items.begin(), program);
  std::vector<char*> argv;
  for (std::string& item : items) argv.push_back(item.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn, not posix_spawnp, so program is taken as a path with no PATH search. The file
  // actions create both capture files with mode 0600 in the child before it runs.
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + program);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("cannot wait for " + program);
  }
  ProgramRun run;
  // A child ended by a signal is reported as 128 plus the signal number, as shells do, so SIGKILL
  // (9) gives 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

}  // namespace kubox_cli_test
