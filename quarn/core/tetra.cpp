// Tetrahedral topology: volumes, centroids, boundary triangles, face
// neighbours and per-partition summaries.
#include "quarn/kubox_native_core.h"

#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using FaceKey = std::array<size_t, 3>;

// The four faces of tetrahedron (i, j, k, l), in this order, with the
// corner each one leaves out.
struct TetFace {
  // The three corner indices in the listed order, unsorted, so the winding of the first sighting
  // is kept.
  FaceKey face;
  size_t opposite;
};

// v must point to four vertex indices. Each face is paired with the corner it leaves out, which
// oriented_boundary_faces uses as an interior reference point.
std::array<TetFace, 4> tet_faces(const size_t* v) {
  return {{{{v[0], v[1], v[2]}, v[3]},
           {{v[0], v[1], v[3]}, v[2]},
           {{v[0], v[2], v[3]}, v[1]},
           {{v[1], v[2], v[3]}, v[0]}}};
}

// Three compare-swaps sort the indices ascending, so the same triangle read from two tetrahedra in
// any order gives one key. Example: {7, 2, 5} becomes {2, 7, 5}, then {2, 5, 7}.
FaceKey sorted_face(FaceKey f) {
  if (f[0] > f[1]) std::swap(f[0], f[1]);
  if (f[1] > f[2]) std::swap(f[1], f[2]);
  if (f[0] > f[1]) std::swap(f[0], f[1]);
  return f;
}

// Callers check this before reading any coordinates of the tetrahedron.
bool voxel_indices_valid(const size_t* voxel, size_t n_vertices) {
  return voxel[0] < n_vertices && voxel[1] < n_vertices && voxel[2] < n_vertices &&
         voxel[3] < n_vertices;
}

struct SeenFace {
  TetFace first;  // vertex order and left-out corner of the first sighting
  // Cleared once the same sorted key is seen again, which marks the face as shared.
  bool survives;
};

// Faces in first-seen order; a face seen twice or more does not survive.
std::vector<SeenFace> scan_faces(const size_t* voxels, size_t n_voxels) {
  // Maps each sorted key to its position in ordered_faces, so output order follows first sighting
  // while lookup stays logarithmic.
  std::map<FaceKey, size_t> key_to_index;
  std::vector<SeenFace> ordered_faces;
  ordered_faces.reserve(4 * n_voxels);
  for (size_t t = 0; t < n_voxels; ++t) {
    for (const TetFace& f : tet_faces(voxels + 4 * t)) {
      // Inserts only for a new key, storing the index the face is about to take.
      const auto [it, inserted] = key_to_index.emplace(sorted_face(f.face), ordered_faces.size());
      if (inserted) {
        ordered_faces.push_back({f, true});
      } else {
        // Any later sighting marks the face interior. A face seen three or more times also drops
        // out.
        ordered_faces[it->second].survives = false;
      }
    }
  }
  return ordered_faces;
}

std::array<double, 3> sub3(const double* a, const double* b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

std::array<double, 3> cross3(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double dot3(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}

uint64_t double_bits(double value) { return std::bit_cast<uint64_t>(value); }

}  // namespace

namespace kubox_native_core {

// Returns surviving faces as flat index triples, in first-seen order and original winding. No
// index validation happens here. The C entry point checks only for null pointers.
std::vector<size_t> surface_faces_from_voxels(const size_t* voxels, size_t n_voxels) {
  const std::vector<SeenFace> seen = scan_faces(voxels, n_voxels);
  std::vector<size_t> faces;
  for (const SeenFace& f : seen) {
    if (f.survives) faces.insert(faces.end(), f.first.face.begin(), f.first.face.end());
  }
  return faces;
}

std::vector<size_t> oriented_boundary_faces(const double* vertices, size_t n_vertices,
                                            const size_t* voxels, size_t n_voxels) {
  // Null arrays are accepted only with zero counts.
  if ((vertices == nullptr && n_vertices > 0) || (voxels == nullptr && n_voxels > 0)) {
    throw std::invalid_argument("oriented_boundary_faces: null mesh array");
  }
  // Every tetrahedron is validated before the scan, so a bad index throws before any coordinate is
  // read.
  for (size_t t = 0; t < n_voxels; ++t) {
    if (!voxel_indices_valid(voxels + 4 * t, n_vertices)) {
      throw std::invalid_argument("oriented_boundary_faces: tetrahedron " + std::to_string(t) +
                                  " names a vertex index out of range");
    }
  }
  const std::vector<SeenFace> seen = scan_faces(voxels, n_voxels);
  std::vector<size_t> faces;
  for (const SeenFace& f : seen) {
    if (!f.survives) continue;
    FaceKey face = f.first.face;
    const double* a = vertices + 3 * face[0];
    // Normal of the face's winding, (b - a) × (c - a).
    const auto normal = cross3(sub3(vertices + 3 * face[1], a), sub3(vertices + 3 * face[2], a));
    // The left-out corner is inside the solid: the normal must point away.
    if (dot3(normal, sub3(vertices + 3 * f.first.opposite, a)) > 0.0) {
      // Swapping the last two corners reverses the winding and flips the normal. Example: face {0,
      // 1, 2} in the plane z = 0 with the left-out corner at z = +1 has normal (0, 0, 1). The dot
      // product is positive, so the face becomes {0, 2, 1}. A face with a zero dot product keeps
      // its order.
      std::swap(face[1], face[2]);
    }
    faces.insert(faces.end(), face.begin(), face.end());
  }
  return faces;
}

std::vector<size_t> oriented_boundary_faces(const std::vector<double>& vertices,
                                            const std::vector<size_t>& voxels) {
  // Integer division drops any trailing partial vertex or tetrahedron.
  return oriented_boundary_faces(vertices.data(), vertices.size() / 3, voxels.data(),
                                 voxels.size() / 4);
}

}  // namespace kubox_native_core

extern "C" {

// Each volume is |a · (b × c)| / 6 with edges taken from corner 0. Example: a corner tetrahedron
// with unit edges gives 1/6. Returns 0 at the first bad tetrahedron; entries before it are already
// written.
int kubox_native_tetra_volumes(const double* vertices, size_t n_vertices, const size_t* voxels,
                               size_t n_voxels, double* out_volumes) {
  if (voxels == nullptr || out_volumes == nullptr || vertices == nullptr) return 0;
  for (size_t t = 0; t < n_voxels; ++t) {
    const size_t* v = voxels + 4 * t;
    if (!voxel_indices_valid(v, n_vertices)) return 0;
    const double* p0 = vertices + 3 * v[0];
    const auto a = sub3(vertices + 3 * v[1], p0);
    const auto b = sub3(vertices + 3 * v[2], p0);
    const auto c = sub3(vertices + 3 * v[3], p0);
    out_volumes[t] = std::fabs(dot3(a, cross3(b, c))) / 6.0;
  }
  return 1;
}

// Each centroid is the mean of the four corners, one axis at a time. Returns 0 at the first bad
// tetrahedron, with earlier rows already written.
int kubox_native_tetra_centroids(const double* vertices, size_t n_vertices, const size_t* voxels,
                                 size_t n_voxels, double* out_centroids) {
  if (voxels == nullptr || out_centroids == nullptr || vertices == nullptr) return 0;
  for (size_t t = 0; t < n_voxels; ++t) {
    const size_t* v = voxels + 4 * t;
    if (!voxel_indices_valid(v, n_vertices)) return 0;
    for (int axis = 0; axis < 3; ++axis) {
      double sum = 0.0;
      for (int corner = 0; corner < 4; ++corner) sum = sum + vertices[3 * v[corner] + axis];
      out_centroids[3 * t + axis] = sum * 0.25;
    }
  }
  return 1;
}

// out_faces receives up to 12 indices per tetrahedron (four faces of three). out_n_faces counts
// triangles, not indices.
int kubox_native_tetra_surface_faces(const size_t* voxels, size_t n_voxels, size_t* out_faces,
                                     size_t* out_n_faces) {
  if (out_faces == nullptr || out_n_faces == nullptr || voxels == nullptr) return 0;
  const std::vector<size_t> faces = kubox_native_core::surface_faces_from_voxels(voxels, n_voxels);
  for (size_t i = 0; i < faces.size(); ++i) out_faces[i] = faces[i];
  *out_n_faces = faces.size() / 3;
  return 1;
}

// Builds face-neighbour lists in offset form. Neighbours of tetrahedron t are
// out_values[out_offsets[t], out_offsets[t+1]), in ascending order. out_offsets needs n_voxels + 1
// slots.
int kubox_native_tetra_adjacency(const size_t* voxels, size_t n_voxels, size_t* out_offsets,
                                 size_t* out_values, size_t values_capacity,
                                 size_t* out_n_values) {
  if (out_offsets == nullptr || out_n_values == nullptr || (voxels == nullptr && n_voxels > 0)) {
    return 0;
  }
  std::map<FaceKey, std::vector<size_t>> face_to_voxels;
  std::vector<FaceKey> ordered_faces;
  for (size_t t = 0; t < n_voxels; ++t) {
    for (const TetFace& f : tet_faces(voxels + 4 * t)) {
      const FaceKey key = sorted_face(f.face);
      auto [it, inserted] = face_to_voxels.try_emplace(key);
      if (inserted) ordered_faces.push_back(key);
      it->second.push_back(t);
    }
  }
  // Sets drop repeats when two tetrahedra share more than one face, and keep each row sorted.
  std::vector<std::set<size_t>> adjacency(n_voxels);
  for (const FaceKey& key : ordered_faces) {
    const std::vector<size_t>& owners = face_to_voxels[key];
    // A boundary face has a single owner and links nothing.
    if (owners.size() < 2) continue;
    // A face with three or more owners links every pair of them.
    for (size_t owner : owners) {
      for (size_t other : owners) {
        if (other != owner) adjacency[owner].insert(other);
      }
    }
  }
  out_offsets[0] = 0;
  // Prefix sum of neighbour counts. Example: counts {1, 2, 1} give offsets {0, 1, 3, 4}.
  for (size_t t = 0; t < n_voxels; ++t) out_offsets[t + 1] = out_offsets[t] + adjacency[t].size();
  const size_t total = out_offsets[n_voxels];
  *out_n_values = total;
  // A null out_values is a size query: offsets and the total are filled and the call succeeds.
  if (out_values == nullptr) return 1;
  // The total is written before this check, so a caller with too small a buffer learns the needed
  // size.
  if (values_capacity < total) return 0;
  size_t k = 0;
  for (const std::set<size_t>& row : adjacency) {
    for (size_t value : row) out_values[k++] = value;
  }
  return 1;
}

// Partition p covers partition_indices[partition_offsets[p], partition_offsets[p+1]). For each
// partition it sums the given volumes, keeps axis bounds as min xyz then max xyz, and copies
// corner coordinates, optionally skipping repeats within the partition. out_point_offsets counts
// doubles, not points.
int kubox_native_partition_summaries(
    const double* vertices, size_t n_vertices, const size_t* voxels, size_t n_voxels,
    const double* volumes, const size_t* partition_offsets, const size_t* partition_indices,
    size_t n_partitions, size_t n_partition_indices, int unique_points, double* out_volumes,
    double* out_bounds, size_t* out_point_offsets, double* out_points, size_t* out_n_points) {
  if (vertices == nullptr || voxels == nullptr || volumes == nullptr ||
      partition_offsets == nullptr || partition_indices == nullptr || out_volumes == nullptr ||
      out_bounds == nullptr || out_point_offsets == nullptr || out_points == nullptr ||
      out_n_points == nullptr) {
    return 0;
  }
  out_point_offsets[0] = 0;
  size_t written = 0;
  // Points are keyed by their exact bit patterns, so 0.0 and -0.0 count as different.
  std::set<std::array<uint64_t, 3>> seen;
  for (size_t p = 0; p < n_partitions; ++p) {
    const size_t start = partition_offsets[p];
    const size_t end = partition_offsets[p + 1];
    // An empty or out-of-range partition fails the whole call. Outputs for earlier partitions are
    // already written.
    if (!(start < end) || end > n_partition_indices) return 0;
    // Cleared per partition, so a point shared by two partitions is written once in each.
    seen.clear();
    double volume = 0.0;
    double bounds[6] = {0, 0, 0, 0, 0, 0};
    bool first_corner = true;
    for (size_t r = start; r < end; ++r) {
      const size_t t = partition_indices[r];
      if (t >= n_voxels) return 0;
      const size_t* v = voxels + 4 * t;
      if (!voxel_indices_valid(v, n_vertices)) return 0;
      volume += volumes[t];
      for (int corner = 0; corner < 4; ++corner) {
        const double* point = vertices + 3 * v[corner];
        // The first corner seeds both min and max, so the bounds start from a real point rather
        // than the zero initialisers.
        if (first_corner) {
          for (int a = 0; a < 3; ++a) bounds[a] = bounds[3 + a] = point[a];
          first_corner = false;
        } else {
          for (int a = 0; a < 3; ++a) {
            if (point[a] < bounds[a]) bounds[a] = point[a];
            if (point[a] > bounds[3 + a]) bounds[3 + a] = point[a];
          }
        }
        if (unique_points != 0 &&
            !seen.insert({double_bits(point[0]), double_bits(point[1]), double_bits(point[2])})
                 .second) {
          // Only the copy is skipped; the bounds already include the point.
          continue;
        }
        // out_points may need up to 12 doubles per listed tetrahedron when unique_points is 0.
        for (int a = 0; a < 3; ++a) out_points[written++] = point[a];
      }
    }
    out_volumes[p] = volume;
    for (int a = 0; a < 6; ++a) out_bounds[6 * p + a] = bounds[a];
    out_point_offsets[p + 1] = written;
  }
  *out_n_points = written;
  return 1;
}

}  // extern "C"
