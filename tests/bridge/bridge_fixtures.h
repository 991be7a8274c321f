// Small meshes, box corner sets and handle owners for the bridge tests and
// benchmark, all built in code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quarn/bridge/manifold_bridge.h"

namespace bridge_fixtures {

struct MeshArrays {
  std::vector<float> vertices;        // 3 per vertex
  std::vector<std::uint32_t> faces;   // 3 per triangle
  std::size_t n_vertices() const { return vertices.size() / 3; }
  std::size_t n_faces() const { return faces.size() / 3; }
};

// Closed axis-aligned box from lo to hi, outward triangles.
MeshArrays box_mesh(const std::array<double, 3>& lo, const std::array<double, 3>& hi);

// The same box with every triangle wound the other way.
MeshArrays inside_out(MeshArrays mesh);

// Both meshes in one (disjoint closed parts).
MeshArrays merged(const MeshArrays& a, const MeshArrays& b);

// Closed torus around the z axis through the origin: major radius
// `major`, tube radius `minor`, 2 * ring * tube triangles.
MeshArrays torus_mesh(double major, double minor, std::size_t ring, std::size_t tube);

inline constexpr std::array<double, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Rotation whose rows are the box axes, turned by `radians` about z.
std::array<double, 9> rotation_about_z(double radians);

// Corner set (24 floats) of an axis-aligned box given as 6 bounds, corner
// c taking the maximum on x for bit 2, y for bit 1, z for bit 0.
std::array<float, 24> axis_corners(const std::array<double, 6>& bounds);

struct StateDeleter {
  void operator()(void* handle) const { kubox_manifold_state_delete(handle); }
};
struct MeshDeleter {
  void operator()(void* handle) const { kubox_manifold_delete(handle); }
};
using StatePtr = std::unique_ptr<void, StateDeleter>;
using MeshPtr = std::unique_ptr<void, MeshDeleter>;

struct StateOptions {
  double volume_sum = 1.0;
  double last_bbox_score = 0.0;
  bool stateful_union_cache = true;
  std::size_t cache_capacity = 65536;
  int volume_method = 0;
};

// A state over `mesh` with the given boxes (6 bounds and 9 rotation values
// per box); null when the bridge refuses.
StatePtr make_state(const MeshArrays& mesh, const std::vector<double>& bounds,
                    const std::vector<double>& rotations, const StateOptions& options);

MeshPtr make_mesh_handle(const MeshArrays& mesh);

// The 9 counters of kubox_manifold_state_cache_stats.
struct CacheStats {
  std::uint64_t entries, hits, misses, version, hash, eu_builds, eu_hits, prefix_builds,
      prefix_hits;
};
CacheStats cache_stats(void* state);

// Rotation rows repeated for n boxes.
std::vector<double> repeated_rotation(const std::array<double, 9>& rotation, std::size_t n);

}  // namespace bridge_fixtures
