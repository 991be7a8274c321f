/*
 * Builds Python-facing geometry for one oriented box given a row-major 3x3 rotation whose rows are
 * the box axes. The first function returns the box's eight corners and twelve surface triangles.
 * The second returns the corner points of every tetrahedron whose centroid falls inside the box.
 * That recenter path makes two passes: it first projects every centroid into the box frame, then
 * tests and gathers. A non-finite projection therefore ends the call before any point is emitted.
 */
#include "quarn/module/kernels/box_mesh.h"

#include <array>
#include <cmath>
#include <stdexcept>

namespace kubox_quarn {

namespace {

// The bridge's triangle table for box corners (bit 2 steps along the first
// axis, bit 1 along the second, bit 0 along the third).
constexpr std::array<std::array<std::size_t, 3>, 12> kBoxTriangles{{
    {1, 3, 0}, {1, 5, 7}, {4, 6, 7}, {0, 2, 6}, {2, 3, 7}, {0, 5, 1},
    {3, 2, 0}, {1, 7, 3}, {4, 7, 5}, {0, 6, 4}, {2, 7, 6}, {0, 4, 5},
}};

}  // namespace

// Lengths are used as given, without a sign or zero check. For example, vertex 5 (i = 1, j = 0, k
// = 1) is origin + lx * r0 + lz * r2. The faces are copied unchanged from the fixed table.
std::pair<std::vector<std::vector<double>>, std::vector<std::vector<std::size_t>>>
native_box_mesh_py(double x, double y, double z, double lx, double ly, double lz,
                   const std::vector<double>& rotation) {
    if (rotation.size() != 9) throw std::runtime_error("rotation must have 9 values");
    const double origin[3] = {x, y, z};
    std::vector<std::vector<double>> vertices;
    vertices.reserve(8);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            for (int k = 0; k < 2; ++k) {
                std::vector<double> v(3);
                for (int c = 0; c < 3; ++c) {
                    // Component c of the vertex adds the c-th entry of rotation row 0, 1 or 2,
                    // each scaled by its length and by the 0/1 step along that axis.
                    v[c] = origin[c] + i * lx * rotation[c] + j * ly * rotation[3 + c] +
                           k * lz * rotation[6 + c];
                }
                vertices.push_back(std::move(v));
            }
        }
    }
    std::vector<std::vector<std::size_t>> faces;
    faces.reserve(kBoxTriangles.size());
    // Each triangle becomes its own vector, so the caller receives rows of three indices.
    for (const auto& t : kBoxTriangles) faces.push_back({t[0], t[1], t[2]});
    return {std::move(vertices), std::move(faces)};
}

void check_recenter_box_quarn(const std::vector<double>& bounds,
                              const std::vector<double>& rotation) {
    if (bounds.size() != 6 || rotation.size() != 9) {
        throw std::runtime_error("bounds and rotation must have lengths 6 and 9");
    }
}

// vertices holds flat xyz values, voxels holds four int64 vertex indices per tetrahedron, and
// centroids holds flat xyz values per tetrahedron. All three are read without size parameters
// beyond the two counts.
std::vector<double> recenter_points_for_box_quarn(const double* vertices, std::size_t n_vertices,
                                                  const std::int64_t* voxels,
                                                  const double* centroids, std::size_t n_voxels,
                                                  const std::vector<double>& bounds,
                                                  const std::vector<double>& rotation) {
    check_recenter_box_quarn(bounds, rotation);
    // Every centroid is projected before any selection happens. A non-finite value anywhere
    // therefore returns an empty result, even when earlier tetrahedra lie inside the box.
    std::vector<std::array<double, 3>> local(n_voxels);
    for (std::size_t t = 0; t < n_voxels; ++t) {
        const double* c = centroids + 3 * t;
        for (int a = 0; a < 3; ++a) {
            // Local coordinate a is the dot product of the centroid with rotation row a, that is,
            // the rotation matrix applied to the world point.
            const double value = rotation[3 * a] * c[0] + rotation[3 * a + 1] * c[1] +
                                 rotation[3 * a + 2] * c[2];
            if (!std::isfinite(value)) return {};
            local[t][a] = value;
        }
    }
    std::vector<double> points;
    // At most 4 corners × 3 coordinates = 12 doubles per tetrahedron.
    points.reserve(12 * n_voxels);
    for (std::size_t t = 0; t < n_voxels; ++t) {
        bool inside = true;
        for (int a = 0; a < 3; ++a) {
            // The test is inclusive at both bounds. A centroid exactly on a face counts as inside.
            if (!(bounds[a] <= local[t][a] && local[t][a] <= bounds[a + 3])) inside = false;
        }
        if (!inside) continue;
        for (int corner = 0; corner < 4; ++corner) {
            const std::int64_t index = voxels[4 * t + corner];
            // Indices are checked only for tetrahedra that pass the inside test, so a bad index in
            // an outside tetrahedron is never seen. The negative test runs before the unsigned
            // cast, so -1 is caught rather than read as a huge index. Points gathered before a
            // throw are discarded.
            if (index < 0 || static_cast<std::uint64_t>(index) >= n_vertices) {
                throw std::runtime_error("voxel vertex index is out of range");
            }
            const double* v = vertices + 3 * static_cast<std::size_t>(index);
            points.insert(points.end(), v, v + 3);
        }
    }
    return points;
}

}  // namespace kubox_quarn
