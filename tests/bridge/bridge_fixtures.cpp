/*
 * Builds test meshes as flat float coordinate arrays with three uint32 corner indices per
 * triangle, plus rotation lists, corner sets and owners for bridge handles. Meshes come from the
 * box and torus generators and may then be flipped or merged. They are then handed, with their
 * vertex and triangle counts, to the kubox_manifold C functions through make_state or
 * make_mesh_handle. The returned handles are owned by StatePtr or MeshPtr, whose deleters free
 * them.
 */
#include "tests/bridge/bridge_fixtures.h"

#include <cmath>
#include <numbers>

namespace bridge_fixtures {

// Corner c takes hi on x for bit 2, y for bit 1 and z for bit 0, so c = 5 is (hi x, lo y, hi z).
// Coordinates are narrowed to float.
MeshArrays box_mesh(const std::array<double, 3>& lo, const std::array<double, 3>& hi) {
  MeshArrays mesh;
  for (int c = 0; c < 8; ++c) {
    mesh.vertices.push_back(static_cast<float>((c & 4) ? hi[0] : lo[0]));
    mesh.vertices.push_back(static_cast<float>((c & 2) ? hi[1] : lo[1]));
    mesh.vertices.push_back(static_cast<float>((c & 1) ? hi[2] : lo[2]));
  }
  // Counter-clockwise seen from outside.
  static const std::uint32_t kFaces[36] = {1, 3, 0, 1, 5, 7, 4, 6, 7, 0, 2, 6, 2, 3, 7, 0, 5, 1,
                                           3, 2, 0, 1, 7, 3, 4, 7, 5, 0, 6, 4, 2, 7, 6, 0, 4, 5};
  mesh.faces.assign(std::begin(kFaces), std::end(kFaces));
  return mesh;
}

MeshArrays inside_out(MeshArrays mesh) {
  // Swapping a triangle's second and third index reverses its winding. This works on any mesh, and
  // the by-value parameter leaves the caller's mesh alone.
  for (std::size_t t = 0; t < mesh.n_faces(); ++t) std::swap(mesh.faces[3 * t + 1], mesh.faces[3 * t + 2]);
  return mesh;
}

MeshArrays merged(const MeshArrays& a, const MeshArrays& b) {
  MeshArrays mesh = a;
  // b's indices are shifted past a's vertices: with 8 vertices in a, b's index 0 becomes 8.
  const auto offset = static_cast<std::uint32_t>(a.n_vertices());
  mesh.vertices.insert(mesh.vertices.end(), b.vertices.begin(), b.vertices.end());
  for (std::uint32_t f : b.faces) mesh.faces.push_back(f + offset);
  return mesh;
}

// Vertex (i, j) sits at index i * tube + j, with u going round the z axis and v round the tube. A
// ring or tube of 0 gives an empty mesh.
MeshArrays torus_mesh(double major, double minor, std::size_t ring, std::size_t tube) {
  MeshArrays mesh;
  const double two_pi = 2.0 * std::numbers::pi;
  for (std::size_t i = 0; i < ring; ++i) {
    const double u = two_pi * static_cast<double>(i) / static_cast<double>(ring);
    for (std::size_t j = 0; j < tube; ++j) {
      const double v = two_pi * static_cast<double>(j) / static_cast<double>(tube);
      const double radius = major + minor * std::cos(v);
      mesh.vertices.push_back(static_cast<float>(radius * std::cos(u)));
      mesh.vertices.push_back(static_cast<float>(radius * std::sin(u)));
      mesh.vertices.push_back(static_cast<float>(minor * std::sin(v)));
    }
  }
  auto index = [tube, ring](std::size_t i, std::size_t j) {
    // The modulo closes the grid: i = ring - 1 plus 1 wraps to 0, and likewise for j.
    return static_cast<std::uint32_t>((i % ring) * tube + (j % tube));
  };
  for (std::size_t i = 0; i < ring; ++i) {
    for (std::size_t j = 0; j < tube; ++j) {
      const std::uint32_t a = index(i, j), b = index(i + 1, j), c = index(i + 1, j + 1),
                          d = index(i, j + 1);
      // Each grid cell becomes two triangles sharing the diagonal a-c.
      mesh.faces.insert(mesh.faces.end(), {a, b, c, a, c, d});
    }
  }
  return mesh;
}

std::array<double, 9> rotation_about_z(double radians) {
  const double c = std::cos(radians), s = std::sin(radians);
  // Row-major, with rows (c, s, 0), (-s, c, 0) and (0, 0, 1).
  return {c, s, 0, -s, c, 0, 0, 0, 1};
}

std::array<float, 24> axis_corners(const std::array<double, 6>& bounds) {
  std::array<float, 24> corners{};
  for (int c = 0; c < 8; ++c) {
    // bounds holds min x, y, z at 0..2 and max x, y, z at 3..5.
    corners[3 * c + 0] = static_cast<float>((c & 4) ? bounds[3] : bounds[0]);
    corners[3 * c + 1] = static_cast<float>((c & 2) ? bounds[4] : bounds[1]);
    corners[3 * c + 2] = static_cast<float>((c & 1) ? bounds[5] : bounds[2]);
  }
  return corners;
}

StatePtr make_state(const MeshArrays& mesh, const std::vector<double>& bounds,
                    const std::vector<double>& rotations, const StateOptions& options) {
  // The box count is bounds.size() / 6, so rotations must hold 9 values per box.
  return StatePtr(kubox_manifold_state_new(
      mesh.vertices.data(), mesh.n_vertices(), mesh.faces.data(), mesh.n_faces(), bounds.data(),
      rotations.data(), bounds.size() / 6, options.volume_sum, options.last_bbox_score,
      options.stateful_union_cache ? 1 : 0, options.cache_capacity, options.volume_method));
}

MeshPtr make_mesh_handle(const MeshArrays& mesh) {
  return MeshPtr(kubox_manifold_mesh_new(mesh.vertices.data(), mesh.n_vertices(),
                                         mesh.faces.data(), mesh.n_faces()));
}

CacheStats cache_stats(void* state) {
  std::uint64_t v[9] = {};
  kubox_manifold_state_cache_stats(state, v);
  // The bridge's nine counters land in the struct fields in declaration order.
  return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
}

std::vector<double> repeated_rotation(const std::array<double, 9>& rotation, std::size_t n) {
  std::vector<double> out;
  // n copies back to back; n = 0 gives an empty list.
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), rotation.begin(), rotation.end());
  return out;
}

}  // namespace bridge_fixtures
