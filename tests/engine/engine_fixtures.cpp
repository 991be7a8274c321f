/*
 * Builds the on-disk and in-memory fixtures shared by the engine tests. These include a temporary
 * directory removed with its contents, small file helpers, tetrahedral grid meshes written through
 * the native Gmsh writer, an OBJ box text and a box parameter JSON text. SearchFiles ties them
 * together in one constructor. It creates the directory, writes a one-cube mesh, optionally the
 * surface OBJ sidecar next to it, and then the parameter file, so all paths exist once
 * construction returns.
 */
#include "tests/engine/engine_fixtures.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "quarn/kubox_native_core.h"

namespace engine_test {

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/kubox_engine_testXXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path = made;
}

// FTW_DEPTH visits entries before their directory, so each directory is empty by the time it is
// removed. FTW_PHYS removes symbolic links themselves without following them. A failed remove
// returns non-zero, which stops the walk, and the destructor ignores that result.
TempDir::~TempDir() {
    ::nftw(
        path.c_str(),
        [](const char* entry, const struct stat*, int, struct FTW*) { return ::remove(entry); },
        16, FTW_DEPTH | FTW_PHYS);
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Checking the stream after writing covers both a file that could not be opened and a write
    // that failed.
    if (!out) throw std::runtime_error("cannot write fixture: " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read: " + path);
    // The extra parentheses make the first argument an expression, so the line declares a string
    // built from the iterator range.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    // Any entry that stat can reach counts, whether it is a file, a directory or something else.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    // A missing or unreadable directory yields an empty list and does not throw.
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // readdir returns entries in no fixed order, so sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
}

kubox_native::GmshMesh grid_mesh(std::size_t nx, std::size_t ny, std::size_t nz, double cell) {
    kubox_native::GmshMesh mesh;
    // x varies fastest, then y, then z. With nx = ny = 1, vertex(1, 1, 1) = (1*2 + 1)*2 + 1 = 7,
    // which matches the x + 2y + 4z corner numbering of a single cube.
    auto vertex = [&](std::size_t i, std::size_t j, std::size_t k) {
        return (k * (ny + 1) + j) * (nx + 1) + i;
    };
    for (std::size_t k = 0; k <= nz; ++k) {
        for (std::size_t j = 0; j <= ny; ++j) {
            for (std::size_t i = 0; i <= nx; ++i) {
                mesh.vertices.push_back(static_cast<double>(i) * cell);
                mesh.vertices.push_back(static_cast<double>(j) * cell);
                mesh.vertices.push_back(static_cast<double>(k) * cell);
            }
        }
    }
    // The 6 tetrahedra of a cube around its main diagonal, from corner
    // (0,0,0) to (1,1,1), one per order of the axes.
    static const int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                     {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (std::size_t k = 0; k < nz; ++k) {
        for (std::size_t j = 0; j < ny; ++j) {
            for (std::size_t i = 0; i < nx; ++i) {
                // Each order steps along one axis at a time from (0,0,0) to (1,1,1), so order {0,
                // 1, 2} gives corners 0, 1, 3, 7 of a unit cube. Every cube is split the same way,
                // so faces shared between neighbouring cubes use identical triangles.
                for (const auto& order : orders) {
                    std::size_t c[3] = {0, 0, 0};
                    mesh.voxels.push_back(vertex(i, j, k));
                    for (int step = 0; step < 3; ++step) {
                        c[order[step]] = 1;
                        mesh.voxels.push_back(vertex(i + c[0], j + c[1], k + c[2]));
                    }
                }
            }
        }
    }
    return mesh;
}

kubox_native::GmshMesh cube_bar_mesh(std::size_t cubes, double side) {
    // The bar is `cubes` long in x and one cube thick in y and z.
    return grid_mesh(cubes, 1, 1, side);
}

void write_gmsh(const std::string& path, const kubox_native::GmshMesh& mesh) {
    // The mesh's face list is passed with a count of zero when empty. A return of 0 from the
    // writer is the failure signal.
    if (kubox_native_save_gmsh(path.c_str(), mesh.vertices.data(), mesh.vertices.size() / 3,
                               mesh.faces.data(), mesh.faces.size() / 3, mesh.voxels.data(),
                               mesh.voxels.size() / 4) == 0) {
        throw std::runtime_error("cannot write Gmsh fixture: " + path);
    }
}

std::string box_obj_quads(double sx, double sy, double sz) {
    std::ostringstream out;
    // 17 significant digits let every double read back to the same value.
    out.precision(17);
    out << "# box\n";
    // Unlike `cuboid_corners` in the box fit test, bit 0 selects x here and bit 2 selects z. OBJ
    // face indices are one-based.
    for (int c = 0; c < 8; ++c) {
        out << "v " << ((c & 1) ? sx : 0.0) << " " << ((c & 2) ? sy : 0.0) << " "
            << ((c & 4) ? sz : 0.0) << "\n";
    }
    // The last two faces use the v/vt and v//vn index forms, so the file declares one normal for
    // them to name.
    out << "vn 0 0 1\n";
    // Outward quads (one-based corners: bit 0 = x, bit 1 = y, bit 2 = z).
    out << "f 1 3 4 2\n"      // z = 0
        << "f 5 6 8 7\n"      // z = sz
        << "f 1 2 6 5\n"      // y = 0
        << "f 3 7 8 4\n"      // y = sy
        << "f 1/1 5/1 7/1 3/1\n"  // x = 0
        << "f 2//1 4//1 8//1 6//1\n";  // x = sx
    return out.str();
}

std::string bbox_params_text(const std::vector<std::vector<double>>& boxes) {
    std::ostringstream out;
    out.precision(17);
    out << "{\"boxes\": [";
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (i > 0) out << ", ";
        out << "{\"index\": " << i << ", \"bounds\": [";
        for (std::size_t k = 0; k < boxes[i].size(); ++k) {
            if (k > 0) out << ", ";
            out << boxes[i][k];
        }
        // Every box gets the identity rotation, so the bounds alone describe an axis-aligned box.
        out << "], \"rotation\": [1, 0, 0, 0, 1, 0, 0, 0, 1]}";
    }
    out << "]}\n";
    return out.str();
}

double signed_volume(const std::vector<double>& vertices, const std::vector<std::size_t>& faces) {
    double total = 0.0;
    // The `f + 2` test skips a trailing incomplete triangle instead of reading past the list.
    for (std::size_t f = 0; f + 2 < faces.size(); f += 3) {
        const double* a = &vertices[3 * faces[f]];
        const double* b = &vertices[3 * faces[f + 1]];
        const double* c = &vertices[3 * faces[f + 2]];
        total += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                  a[2] * (b[0] * c[1] - b[1] * c[0])) /
                 6.0;
    }
    return total;
}

}  // namespace engine_test

namespace engine_test {

SearchFiles::SearchFiles(const std::vector<std::vector<double>>& boxes, bool with_sidecar,
                         double side) {
    // Both paths lie inside the temporary directory, so they are removed with it.
    msh = dir.file("cube.msh");
    params = dir.file("input_bbox_params.json");
    write_gmsh(msh, cube_bar_mesh(1, side));
    // The sidecar path is the mesh path with "__sf.obj" appended, describing the same box as the
    // mesh's cube.
    if (with_sidecar) write_text(msh + "__sf.obj", box_obj_quads(side, side, side));
    write_text(params, bbox_params_text(boxes));
}

kubox_native::BBoxParams read_boxes(const std::string& directory) {
    return kubox_native::load_bbox_params_file(directory + "/bbox_params.json");
}

}  // namespace engine_test
