// Box meshes, recenter points, OBJ files and tetrahedral-mesh functions,
// run natively so that the sanitizer build sees them too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "quarn/module/kernels/box_mesh.h"
#include "quarn/module/kernels/obj_files.h"
#include "quarn/module/kernels/tetra_functions.h"

namespace kubox_quarn {
namespace {

// Row-major identity rotation.
const std::vector<double> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// Creates a unique directory under /tmp; mkdtemp fills in the XXXXXX of the local buffer, and the
// destructor removes the directory with everything in it.
struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/kubox_module_core_XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Binary read so carriage returns survive the comparison.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(BoxMesh, SignedVolumeFollowsTheEdgeSigns) {
    // A negative edge mirrors the box: the signed volume 1 * 2 * 3 = 6 must flip to -6, so face
    // orientation follows the sign of lx.
    for (double lx : {1.0, -1.0}) {
        const auto [vertices, faces] = native_box_mesh_py(0, 0, 0, lx, 2, 3, kIdentity);
        double six_volume = 0.0;
        for (const auto& f : faces) {
            const auto& a = vertices[f[0]];
            const auto& b = vertices[f[1]];
            const auto& c = vertices[f[2]];
            // Scalar triple product a . (b x c) per triangle; summed over a closed mesh it gives
            // six times the signed volume.
            six_volume += a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                          a[2] * (b[0] * c[1] - b[1] * c[0]);
        }
        EXPECT_NEAR(six_volume / 6.0, 6.0 * lx, 1e-12);
    }
    // A rotation of three values is refused.
    EXPECT_THROW(native_box_mesh_py(0, 0, 0, 1, 1, 1, {1, 0, 0}), std::runtime_error);
}

TEST(RecenterPoints, SelectsByCentroidAndChecksOnlySelectedIndices) {
    const double vertices[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The second tetrahedron refers to vertex 9, beyond the four vertices.
    const std::int64_t voxels[] = {0, 1, 2, 3, 0, 1, 2, 9};
    const double centroids[] = {0.25, 0.25, 0.25, 5, 5, 5};
    // The box starting at x = 0.25 holds only the first centroid, so the boundary is inclusive;
    // the bad index of the second voxel is never checked, and all four vertices come back as flat
    // xyz.
    const auto inside = recenter_points_for_box_quarn(vertices, 4, voxels, centroids, 2,
                                                      {0.25, 0, 0, 1, 1, 1}, kIdentity);
    EXPECT_EQ(inside, std::vector<double>(vertices, vertices + 12));
    // Selecting only the second centroid reaches the out-of-range index and throws.
    EXPECT_THROW(recenter_points_for_box_quarn(vertices, 4, voxels, centroids, 2,
                                               {4, 4, 4, 6, 6, 6}, kIdentity),
                 std::runtime_error);
    const double nan_centroids[] = {0.25, 0.25, 0.25, 5, std::numeric_limits<double>::quiet_NaN(), 5};
    // A NaN centroid makes the whole result empty, although the box encloses the other centroid.
    EXPECT_TRUE(recenter_points_for_box_quarn(vertices, 4, voxels, nan_centroids, 2,
                                              {-9, -9, -9, 9, 9, 9}, kIdentity)
                    .empty());
}

TEST(ObjFiles, NormaliseOntoItselfAndRoundTrip) {
    TempDir dir;
    const std::string path = dir.path + "/mesh.obj";
    {
        std::ofstream out(path, std::ios::binary);
        // A comment, a vertex line with six values, a normal, and a vertex line and face line
        // ending in CRLF.
        out << "# c\nv 0 0 0 1 0 0\nvn 0 0 1\nv 2 0 0\r\nf 1 2 1\r\n";
    }
    // Input and output are the same path; x spans 0 to 2, so scaling the diagonal to 1 and
    // centring on the box gives -0.5 to 0.5.
    const auto stats = normalize_obj_file_quarn(path, path, "bbox_diagonal", "bbox", 1.0);
    EXPECT_EQ(stats.size(), 34u);
    // Only vertex lines are rewritten: their extra values stay while the CR of the vertex line is
    // dropped, and every other line is kept byte for byte.
    EXPECT_EQ(slurp(path), "# c\nv -0.5 0 0 1 0 0\nvn 0 0 1\nv 0.5 0 0\nf 1 2 1\r\n");
    const auto [vertices, faces] = native_load_obj_mesh_py(path);
    EXPECT_EQ(vertices, (std::vector<std::vector<double>>{{-0.5, 0, 0}, {0.5, 0, 0}}));
    // Face indices are 1-based in the file and zero-based here.
    EXPECT_EQ(faces, (std::vector<std::vector<std::size_t>>{{0, 1, 0}}));
    // Returns 2, the number of vertices written.
    EXPECT_EQ(native_save_obj_mesh_py(path, vertices, faces), 2u);
    EXPECT_EQ(slurp(path), "v -0.5 0 0\nv 0.5 0 0\nf 1 2 1\n");
    // A directory as the output path is refused with runtime_error.
    EXPECT_THROW(native_save_obj_mesh_py(dir.path, vertices, faces), std::runtime_error);
    EXPECT_EQ(format_obj_number(1e-10), "1e-10");
    // Nine significant digits.
    EXPECT_EQ(format_obj_number(1.0 / 3.0), "0.333333333");
}

TEST(TetraFunctions, VolumesAdjacencyAndPartitions) {
    const DoubleRows vertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
    // The second tetrahedron shares the face 1, 2, 3 with the first.
    const SizeRows voxels{{0, 1, 2, 3}, {4, 3, 2, 1}};
    const auto volumes = native_tetra_volumes_py(vertices, voxels);
    EXPECT_NEAR(volumes[0], 1.0 / 6.0, 1e-15);
    EXPECT_EQ(native_tetra_adjacency_py(voxels), (SizeRows{{1}, {0}}));
    // Eight faces minus the shared one counted on both sides leaves six.
    EXPECT_EQ(native_tetra_surface_faces_py(voxels).size(), 6u);
    const auto [sums, bounds, points] =
        native_partition_summaries_py(vertices, voxels, volumes, {{0, 1}}, true);
    EXPECT_EQ(points.front().size(), 15u);
    // A partition list with an empty member is refused.
    EXPECT_THROW(native_partition_summaries_py(vertices, voxels, volumes, {{0}, {}}, false),
                 std::runtime_error);
    // Index 7 is out of range for five vertices.
    EXPECT_THROW(native_tetra_volumes_py(vertices, {{0, 1, 2, 7}}), std::runtime_error);
}

}  // namespace
}  // namespace kubox_quarn
