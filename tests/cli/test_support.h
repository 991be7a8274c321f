// Fixtures and helpers of the command-line tests: temporary directories,
// small meshes built in code, argument vectors and child runs.
#pragma once

#include <string>
#include <vector>

namespace kubox_cli_test {

// A fresh directory, removed with its content at the end of the test.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool path_exists(const std::string& path);

// argv for the in-process command entries: argv()[0] is a program name,
// argv()[1] the command word, then the given arguments.
struct Args {
  std::vector<std::string> items;
  std::vector<char*> pointers;
  explicit Args(std::vector<std::string> words);
  int argc() const { return static_cast<int>(items.size()); }
  char** argv() { return pointers.data(); }
};

// Closed box as an OBJ file: 8 vertices, 12 triangles.  With `relative`
// the faces use negative indices, so that boxes can be concatenated.
std::string box_obj(double x0, double y0, double z0, double x1, double y1, double z1,
                    bool relative = false);
// L-shaped prism (the squares [0,2]x[0,1] and [0,1]x[1,2], z from 0 to 1)
// with polygon faces: two hexagons and six quadrilaterals.
std::string l_shape_obj();
// The cube [0,n]^3 cut into n^3 unit cubes of six tetrahedra each, as a
// Gmsh 2.2 file with tetrahedra only.
std::string grid_msh(int n);

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs `program` with the given arguments (argument vector, no shell).
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace kubox_cli_test
