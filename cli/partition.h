// Tetrahedron-to-part partitioning: every tetrahedron of a Gmsh mesh is
// labelled with the parts whose closed surface contains its centroid; equal
// labels form one partition, unlabelled tetrahedra form one partition per
// face-connected component.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/obj_readers.h"

namespace kubox_cli {

struct TetraMesh {
  std::vector<double> vertices;        // x, y, z per vertex
  std::vector<std::uint64_t> faces;    // boundary triangles, three per face
  std::vector<std::uint64_t> voxels;   // four per tetrahedron
};

struct PartitionResult {
  std::vector<std::vector<std::uint64_t>> partitions;  // ordered by first index
  std::uint64_t empty_component_count = 0;
  std::uint64_t threads_used = 0;
};

bool point_inside_mesh(const TriangleMesh& mesh, const double point[3]);
std::string label_key(const std::vector<std::int32_t>& indices);
std::vector<std::vector<std::uint64_t>> tetra_adjacency(const TetraMesh& mesh);

// Reads a Gmsh mesh with the core reader; failures name the path.
TetraMesh load_tetra_mesh(const std::string& msh_path);

// The partitioning itself, on `threads` workers (1 runs inline).  `command`
// names the caller in error messages.  Exceptions of a worker are reported
// after every worker has been joined.
PartitionResult partition_tetrahedra(const TetraMesh& mesh,
                                     const std::vector<TriangleMesh>& parts,
                                     std::uint64_t threads, const std::string& command);

// The partitions JSON text.
std::string partitions_json(const PartitionResult& result, const std::string& source,
                            const std::string& init_type, const std::string& mesh_id,
                            std::uint64_t part_obj_count, std::uint64_t tet_count);

// Loads the mesh and the part files, partitions, writes the partitions JSON
// (atomically) and prints the summary line on standard output.
void partition_parts_to_json(const std::string& msh_path,
                             const std::vector<std::string>& part_obj_paths,
                             const std::string& output_path, const std::string& mesh_id,
                             const std::string& init_type, const std::string& source,
                             bool rotate_y_minus_90, const std::string& command,
                             const std::string& threads);

}  // namespace kubox_cli
