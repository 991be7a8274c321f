/*
 * Wrappers that turn row lists into flat arrays, call one core tetrahedral or Gmsh kernel, and
 * rebuild rows from its flat output. Every kernel status goes through require_status, which raises
 * with the given message. Outputs are sized in one of three ways: volumes and centroids know their
 * size before the call; surface faces allocate an upper bound and shrink afterwards; adjacency and
 * Gmsh loading call the core twice, first for counts and then to fill. Partition summaries pack
 * their partitions into an offsets and indices pair before the single call.
 */
#include "quarn/module/kernels/tetra_functions.h"

#include <stdexcept>

#include "quarn/kubox_native_core.h"

namespace kubox_quarn {

std::vector<double> native_tetra_volumes_py(const DoubleRows& vertices, const SizeRows& voxels) {
    const std::vector<double> flat_vertices = flatten_double_rows(vertices, 3, "vertices");
    const std::vector<std::size_t> flat_voxels = flatten_size_t_rows(voxels, 4, "voxels");
    // One volume per voxel row, allocated before the call so the kernel writes straight into it.
    std::vector<double> volumes(voxels.size());
    require_status(kubox_native_tetra_volumes(data_or_null(flat_vertices), vertices.size(),
                                              data_or_null(flat_voxels), voxels.size(),
                                              data_or_null(volumes)),
                   "native tetra volume calculation failed");
    return volumes;
}

std::vector<double> native_tetra_centroids_py(const DoubleRows& vertices,
                                              const SizeRows& voxels) {
    const std::vector<double> flat_vertices = flatten_double_rows(vertices, 3, "vertices");
    const std::vector<std::size_t> flat_voxels = flatten_size_t_rows(voxels, 4, "voxels");
    // Three doubles per tetrahedron, so 2 voxels give a buffer of 6.
    std::vector<double> centroids(3 * voxels.size());
    require_status(kubox_native_tetra_centroids(data_or_null(flat_vertices), vertices.size(),
                                                data_or_null(flat_voxels), voxels.size(),
                                                data_or_null(centroids)),
                   "native tetra centroid calculation failed");
    return centroids;
}

SizeRows native_tetra_surface_faces_py(const SizeRows& voxels) {
    const std::vector<std::size_t> flat_voxels = flatten_size_t_rows(voxels, 4, "voxels");
    // A tetrahedron has 4 triangular faces of 3 indices each, so 12 indices per voxel is the most
    // the kernel can report; one lone tetrahedron fills all 12.
    std::vector<std::size_t> faces(12 * voxels.size());
    std::size_t n_faces = 0;
    require_status(kubox_native_tetra_surface_faces(data_or_null(flat_voxels), voxels.size(),
                                                    data_or_null(faces), &n_faces),
                   "native tetra surface-face extraction failed");
    // Keep only the faces actually written; n_faces counts triangles, hence the factor 3 before
    // the rows of 3 are cut.
    faces.resize(3 * n_faces);
    return unflatten_size_t_rows(faces, 3);
}

SizeRows native_tetra_adjacency_py(const SizeRows& voxels) {
    const std::vector<std::size_t> flat_voxels = flatten_size_t_rows(voxels, 4, "voxels");
    // One more offset than voxels, so offsets[i] to offsets[i+1] bounds tetrahedron i's neighbour
    // list in the loop below.
    std::vector<std::size_t> offsets(voxels.size() + 1);
    std::size_t total = 0;
    // Sizing pass with no value buffer and zero capacity; total returns the number of neighbour
    // entries to allocate.
    require_status(kubox_native_tetra_adjacency(data_or_null(flat_voxels), voxels.size(),
                                                offsets.data(), nullptr, 0, &total),
                   "native tetra adjacency sizing failed");
    std::vector<std::size_t> values(total);
    // The filling pass gets a buffer of exactly total entries, and the offsets it leaves are the
    // ones the row split reads.
    require_status(kubox_native_tetra_adjacency(data_or_null(flat_voxels), voxels.size(),
                                                offsets.data(), data_or_null(values), total,
                                                &total),
                   "native tetra adjacency extraction failed");
    SizeRows rows;
    rows.reserve(voxels.size());
    for (std::size_t i = 0; i < voxels.size(); ++i) {
        // Offsets are unsigned, so they are cast to the iterator difference type before being
        // added to begin().
        rows.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(offsets[i]),
                          values.begin() + static_cast<std::ptrdiff_t>(offsets[i + 1]));
    }
    return rows;
}

std::tuple<DoubleRows, SizeRows, SizeRows> native_load_gmsh_py(const std::string& path) {
    std::size_t n_vertices = 0, n_faces = 0, n_voxels = 0;
    // Count pass; the three counts size the flat buffers below at 3, 3 and 4 numbers per item.
    require_status(kubox_native_load_gmsh_counts(path.c_str(), &n_vertices, &n_faces, &n_voxels),
                   "native Gmsh count failed");
    std::vector<double> vertices(3 * n_vertices);
    std::vector<std::size_t> faces(3 * n_faces);
    std::vector<std::size_t> voxels(4 * n_voxels);
    require_status(kubox_native_load_gmsh(path.c_str(), data_or_null(vertices), data_or_null(faces),
                                          data_or_null(voxels), vertices.size(), faces.size(),
                                          voxels.size(), &n_vertices, &n_faces, &n_voxels),
                   "native Gmsh load failed");
    // The load call writes its counts back through the same three pointers, and the buffers are
    // trimmed to them before rows are cut.
    vertices.resize(3 * n_vertices);
    faces.resize(3 * n_faces);
    voxels.resize(4 * n_voxels);
    return {unflatten_double_rows(vertices, 3), unflatten_size_t_rows(faces, 3),
            unflatten_size_t_rows(voxels, 4)};
}

void native_save_gmsh_py(const std::string& path, const DoubleRows& vertices,
                         const SizeRows& faces, const SizeRows& voxels) {
    const std::vector<double> flat_vertices = flatten_double_rows(vertices, 3, "vertices");
    const std::vector<std::size_t> flat_faces = flatten_size_t_rows(faces, 3, "faces");
    const std::vector<std::size_t> flat_voxels = flatten_size_t_rows(voxels, 4, "voxels");
    require_status(kubox_native_save_gmsh(path.c_str(), data_or_null(flat_vertices), vertices.size(),
                                          data_or_null(flat_faces), faces.size(),
                                          data_or_null(flat_voxels), voxels.size()),
                   "native Gmsh save failed");
}

std::tuple<std::vector<double>, DoubleRows, DoubleRows> native_partition_summaries_py(
    const DoubleRows& vertices, const SizeRows& voxels, const std::vector<double>& volumes,
    const SizeRows& partitions, bool unique_points) {
    // One volume per voxel is required, and this is checked before any flattening or kernel work.
    if (volumes.size() != voxels.size()) {
        throw std::runtime_error("volumes must have same length as voxels");
    }
    const std::vector<double> flat_vertices = flatten_double_rows(vertices, 3, "vertices");
    const std::vector<std::size_t> flat_voxels = flatten_size_t_rows(voxels, 4, "voxels");
    // offsets starts at 0 and gets the running index count after each partition, so partitions
    // {3,5} and {7} give indices {3,5,7} and offsets {0,2,3}.
    std::vector<std::size_t> offsets{0};
    std::vector<std::size_t> indices;
    for (const auto& partition : partitions) {
        // An empty partition raises here, before any partition data reaches the kernel.
        if (partition.empty()) throw std::runtime_error("partition must not be empty");
        indices.insert(indices.end(), partition.begin(), partition.end());
        offsets.push_back(indices.size());
    }
    const std::size_t p = partitions.size();
    std::vector<double> out_volumes(p);
    std::vector<double> out_bounds(6 * p);
    std::vector<std::size_t> point_offsets(p + 1);
    // Room for 4 vertices of 3 coordinates for every listed tetrahedron.
    std::vector<double> points(12 * indices.size());
    std::size_t n_points = 0;
    require_status(
        kubox_native_partition_summaries(
            data_or_null(flat_vertices), vertices.size(), data_or_null(flat_voxels), voxels.size(),
            data_or_null(volumes), offsets.data(), data_or_null(indices), p, indices.size(),
            unique_points ? 1 : 0, data_or_null(out_volumes), data_or_null(out_bounds),
            point_offsets.data(), data_or_null(points), &n_points),
        "native partition summary calculation failed");
    // n_points counts doubles, not points, since it trims the flat buffer directly.
    points.resize(n_points);
    DoubleRows point_lists;
    point_lists.reserve(p);
    for (std::size_t i = 0; i < p; ++i) {
        // point_offsets index the same flat buffer of doubles, so each partition's list is a run
        // of coordinates.
        point_lists.emplace_back(points.begin() + static_cast<std::ptrdiff_t>(point_offsets[i]),
                                 points.begin() + static_cast<std::ptrdiff_t>(point_offsets[i + 1]));
    }
    // Bounds come back as 6 doubles per partition and are cut into rows of 6.
    return {out_volumes, unflatten_double_rows(out_bounds, 6), point_lists};
}

}  // namespace kubox_quarn
