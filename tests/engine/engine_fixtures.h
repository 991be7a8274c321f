// Small meshes and files for the engine's tests and benchmark.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "quarn/engine/internal.h"

namespace engine_test {

// A fresh temporary directory, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_text(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// Names of the entries of a directory, sorted.
std::vector<std::string> list_dir(const std::string& path);

// A bar of `cubes` axis-aligned cubes of side `side` along x, starting at
// the origin, each split into the same 6 tetrahedra (so neighbouring
// cubes share their faces).  Tetrahedra 6c .. 6c+5 belong to cube c.
// `faces` stays empty: the Gmsh reader derives the boundary itself.
kubox_native::GmshMesh cube_bar_mesh(std::size_t cubes, double side = 1.0);

// A box of nx * ny * nz cubes of side `cell`, each split into 6
// tetrahedra (for the benchmark).
kubox_native::GmshMesh grid_mesh(std::size_t nx, std::size_t ny, std::size_t nz, double cell);

// Writes the mesh as Gmsh 2.2 (tetrahedra only).
void write_gmsh(const std::string& path, const kubox_native::GmshMesh& mesh);

// OBJ text of the axis box [0, sx] x [0, sy] x [0, sz] with outward quads.
std::string box_obj_quads(double sx, double sy, double sz);

// Box parameter file text of axis-aligned boxes (6 bounds each).
std::string bbox_params_text(const std::vector<std::vector<double>>& boxes);

// Signed volume enclosed by triangles (positive for outward orientation).
double signed_volume(const std::vector<double>& vertices, const std::vector<std::size_t>& faces);

}  // namespace engine_test

namespace engine_test {

// A mesh file with its box parameter file in a temporary directory.
struct SearchFiles {
    TempDir dir;
    std::string msh;
    std::string params;

    // The unit cube of 6 tetrahedra (with its surface sidecar when asked)
    // and the given axis-aligned boxes.
    SearchFiles(const std::vector<std::vector<double>>& boxes, bool with_sidecar = false,
                double side = 1.0);
    std::string out(const std::string& name) const { return dir.file(name); }
};

// The box parameter file of a box directory, read back.
kubox_native::BBoxParams read_boxes(const std::string& directory);

}  // namespace engine_test
