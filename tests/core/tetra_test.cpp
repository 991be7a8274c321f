/*
 * Checks the native core's tetrahedral mesh routines, mostly through their C entry points and
 * partly through one C++ helper. The routines cover volumes and centroids per tetrahedron,
 * boundary face lists, face-sharing adjacency in offset/value form, per-partition summaries, and
 * outward-oriented boundary faces. Inputs are flat arrays with three doubles per vertex and four
 * indices per tetrahedron. Outputs are prefilled with sentinels (-1 or 99) so each test can see
 * which slots a call wrote. The C calls return 1 on success and 0 on refusal, and several tests
 * check that a failure keeps earlier results while leaving later slots untouched.
 */
#include "quarn/kubox_native_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>
#include <vector>

namespace {

using Sizes = std::vector<size_t>;

// Unit tetrahedron corners plus (1, 1, 1).
const std::vector<double> kFiveVertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1};

// Unit cube corners (index = x + 2y + 4z) cut into six tetrahedra around
// the diagonal 0-7, with mixed vertex orientation.
const std::vector<double> kCubeVertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0,
                                           0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1};
// Each tetrahedron runs from corner 0 through one axis step, then a second, to corner 7. The six
// fill the cube, so their volumes add up to 1, and each one shares inner faces with exactly two
// others.
const Sizes kCubeVoxels = {0, 1, 3, 7, 0, 1, 5, 7, 0, 2, 3, 7,
                           0, 2, 6, 7, 0, 4, 5, 7, 0, 4, 6, 7};

TEST(TetraVolumes, AbsoluteVolumeWhateverTheOrder) {
  // Four orders of the unit tetrahedron, the apex (1, 1, 1) over the z = 0
  // triangle, and a flat one (vertex 5 lies in the z = 0 plane).
  std::vector<double> vertices = kFiveVertices;
  vertices.insert(vertices.end(), {0.5, 0.5, 0});
  // Tetrahedron 2 swaps the first two vertices of tetrahedron 0, which negates the signed
  // determinant, while the reversal in tetrahedron 1 and the pair swap in tetrahedron 3 are even
  // permutations. Expecting 1/6 everywhere therefore shows that the result is an absolute value.
  const Sizes voxels = {0, 1, 2, 3, 3, 2, 1, 0, 1, 0, 2, 3, 2, 3, 0, 1, 0, 1, 2, 4, 0, 1, 2, 5};
  // -1 marks slots that no call has written yet.
  std::vector<double> volumes(6, -1);
  ASSERT_EQ(kubox_native_tetra_volumes(vertices.data(), 6, voxels.data(), 6, volumes.data()), 1);
  // Tetrahedron 4 has base triangle area 1/2 and apex height 1, so its volume is 1/2 * 1 / 3 =
  // 1/6, the same as the unit tetrahedron.
  for (int t = 0; t < 5; ++t) EXPECT_DOUBLE_EQ(volumes[t], 1.0 / 6.0) << t;
  // A flat tetrahedron must give exactly zero, so this is not a tolerance comparison.
  EXPECT_EQ(volumes[5], 0.0);

  std::vector<double> cube(6);
  ASSERT_EQ(kubox_native_tetra_volumes(kCubeVertices.data(), 8, kCubeVoxels.data(), 6,
                                       cube.data()),
            1);
  // The sum must be 1 even though the six pieces have mixed orientation; this only holds if every
  // piece is counted as positive.
  double total = 0;
  for (double v : cube) total += v;
  EXPECT_DOUBLE_EQ(total, 1.0);
}

TEST(TetraVolumesAndCentroids, StopAtFirstBadTetrahedron) {
  // Tetrahedron 1 is valid, with vertices (1,0,0), (0,1,0), (0,0,1) and (1,1,1). Only the third
  // tetrahedron names an index past the vertex count.
  const Sizes voxels = {0, 1, 2, 3, 1, 2, 3, 4, 0, 1, 2, 5};  // vertex 5 = n_vertices
  std::vector<double> volumes(3, -1);
  std::vector<double> centroids(9, -1);
  EXPECT_EQ(kubox_native_tetra_volumes(kFiveVertices.data(), 5, voxels.data(), 3, volumes.data()),
            0);
  EXPECT_EQ(
      kubox_native_tetra_centroids(kFiveVertices.data(), 5, voxels.data(), 3, centroids.data()),
      0);
  // The two valid tetrahedra are written before the call stops, and the third slot keeps its -1.
  EXPECT_DOUBLE_EQ(volumes[0], 1.0 / 6.0);
  EXPECT_GT(volumes[1], 0.0);
  EXPECT_EQ(volumes[2], -1.0);
  // Each centroid is the mean of four corners; for tetrahedron 1 that is (1+0+0+1)/4 = 0.5 on
  // every axis.
  EXPECT_EQ(std::vector<double>(centroids.begin(), centroids.begin() + 6),
            (std::vector<double>{0.25, 0.25, 0.25, 0.5, 0.5, 0.5}));
  EXPECT_EQ(std::vector<double>(centroids.begin() + 6, centroids.end()),
            std::vector<double>(3, -1));

  double out = -1;
  // A null vertex, voxel or output array is refused even when the counts are non-zero.
  EXPECT_EQ(kubox_native_tetra_volumes(nullptr, 5, voxels.data(), 1, &out), 0);
  EXPECT_EQ(kubox_native_tetra_volumes(kFiveVertices.data(), 5, nullptr, 1, &out), 0);
  EXPECT_EQ(kubox_native_tetra_centroids(kFiveVertices.data(), 5, voxels.data(), 1, nullptr), 0);
  // Zero tetrahedra succeed without writing, so `out` stays -1.
  EXPECT_EQ(kubox_native_tetra_volumes(kFiveVertices.data(), 5, voxels.data(), 0, &out), 1);
  EXPECT_EQ(out, -1.0);
}

TEST(TetraSurfaceFaces, FacesSeenOnceInFirstSeenOrder) {
  struct Case {
    const char* name;
    Sizes voxels;
    Sizes faces;
  };
  // Faces appear in order of first sighting. Each face keeps its tetrahedron's vertex order,
  // dropping the fourth, third, second and then first vertex in turn. A face is kept only if it
  // occurs once: the face shared three times is dropped, not toggled back in.
  const Case cases[] = {
      {"one tetrahedron", {0, 1, 2, 3}, {0, 1, 2, 0, 1, 3, 0, 2, 3, 1, 2, 3}},
      {"shared face vanishes",
       {0, 1, 2, 3, 1, 2, 3, 4},
       {0, 1, 2, 0, 1, 3, 0, 2, 3, 1, 2, 4, 1, 3, 4, 2, 3, 4}},
      {"shared face in another order",
       {0, 1, 2, 3, 3, 2, 1, 4},
       {0, 1, 2, 0, 1, 3, 0, 2, 3, 3, 2, 4, 3, 1, 4, 2, 1, 4}},
      {"face shared three times stays out",
       {0, 1, 2, 3, 0, 1, 2, 4, 2, 1, 0, 5},
       {0, 1, 3, 0, 2, 3, 1, 2, 3, 0, 1, 4, 0, 2, 4, 1, 2, 4, 2, 1, 5, 2, 0, 5, 1, 0, 5}},
      {"no tetrahedra", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.voxels.size() / 4;
    // The buffer has one slot more than the maximum of 12 indices per tetrahedron, so a write past
    // the expected faces would change the trailing 99.
    Sizes out(12 * n + 1, 99);
    size_t n_faces = 99;
    // Even with zero tetrahedra the voxel pointer must not be null, so an empty case passes the
    // address of `dummy`.
    const size_t dummy = 0;
    ASSERT_EQ(kubox_native_tetra_surface_faces(n ? c.voxels.data() : &dummy, n, out.data(),
                                               &n_faces),
              1);
    ASSERT_EQ(n_faces, c.faces.size() / 3);
    EXPECT_EQ(Sizes(out.begin(), out.begin() + c.faces.size()), c.faces);
    EXPECT_EQ(out[c.faces.size()], 99u);
  }
  const Sizes one = {0, 1, 2, 3};
  Sizes out(12);
  size_t n = 0;
  // Each of the three arrays is required; passing null for any one of them returns 0.
  EXPECT_EQ(kubox_native_tetra_surface_faces(nullptr, 1, out.data(), &n), 0);
  EXPECT_EQ(kubox_native_tetra_surface_faces(one.data(), 1, nullptr, &n), 0);
  EXPECT_EQ(kubox_native_tetra_surface_faces(one.data(), 1, out.data(), nullptr), 0);
}

// Offsets hold n+1 entries, where row t lists the tetrahedra sharing a face with t, in increasing
// order. `total` is the number of neighbour entries.
TEST(TetraAdjacency, RowsOffsetsAndCapacity) {
  struct Case {
    const char* name;
    Sizes voxels;
    Sizes offsets;
    Sizes values;
  };
  const Case cases[] = {
      {"one tetrahedron", {0, 1, 2, 3}, {0, 0}, {}},
      {"two sharing a face", {0, 1, 2, 3, 1, 2, 3, 4}, {0, 1, 2}, {1, 0}},
      {"three sharing one face", {0, 1, 2, 3, 0, 1, 2, 4, 2, 1, 0, 5}, {0, 2, 4, 6},
       {1, 2, 0, 2, 0, 1}},
      {"cube", kCubeVoxels, {0, 2, 4, 6, 8, 10, 12}, {1, 2, 0, 4, 0, 3, 2, 5, 1, 5, 3, 4}},
      {"no tetrahedra", {}, {0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.voxels.size() / 4;
    // `values` has one slot past the needed size, so capacity is not exactly tight.
    Sizes offsets(n + 1, 99), values(c.values.size() + 1, 99);
    size_t total = 99;
    ASSERT_EQ(kubox_native_tetra_adjacency(c.voxels.data(), n, offsets.data(), values.data(),
                                           values.size(), &total),
              1);
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(total, c.values.size());
    EXPECT_EQ(Sizes(values.begin(), values.begin() + total), c.values);

    Sizes count_only(n + 1, 99);
    total = 99;
    // With null values and zero capacity the call still fills offsets and `total`. A caller can
    // use this first pass to size the values buffer.
    ASSERT_EQ(kubox_native_tetra_adjacency(c.voxels.data(), n, count_only.data(), nullptr, 0,
                                           &total),
              1);
    EXPECT_EQ(count_only, c.offsets);
    EXPECT_EQ(total, c.values.size());
  }
  const Sizes two = {0, 1, 2, 3, 1, 2, 3, 4};
  Sizes offsets(3, 99), values(1, 99);
  size_t total = 99;
  // Two neighbour entries do not fit into capacity 1. The call returns 0 but still writes offsets
  // and `total`, and it writes no value.
  EXPECT_EQ(kubox_native_tetra_adjacency(two.data(), 2, offsets.data(), values.data(), 1, &total),
            0);
  EXPECT_EQ(offsets, (Sizes{0, 1, 2}));
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(values[0], 99u);
  // Null voxels, null offsets or a null `total` are refused, while null values are allowed above.
  EXPECT_EQ(kubox_native_tetra_adjacency(nullptr, 1, offsets.data(), nullptr, 0, &total), 0);
  EXPECT_EQ(kubox_native_tetra_adjacency(two.data(), 2, nullptr, nullptr, 0, &total), 0);
  EXPECT_EQ(kubox_native_tetra_adjacency(two.data(), 2, offsets.data(), nullptr, 0, nullptr), 0);
}

// Holds the status and every output of one summary call, each prefilled with a sentinel so
// untouched slots stay visible.
struct SummaryRun {
  int result;
  std::vector<double> volumes, bounds, points;
  Sizes point_offsets;
  size_t n_points;
};

// `offsets` splits `indices` into partitions in offset/value form. The points buffer allows 12
// doubles (four corners times three coordinates) per listed tetrahedron, the most a partition can
// emit.
SummaryRun summarize(const std::vector<double>& vertices, const Sizes& voxels,
                     const std::vector<double>& tet_volumes, const Sizes& offsets,
                     const Sizes& indices, int unique) {
  // `offsets` must hold at least one entry; the list {0} means zero partitions.
  const size_t n_partitions = offsets.size() - 1;
  SummaryRun run{0,
                 std::vector<double>(n_partitions, -1),
                 std::vector<double>(6 * n_partitions, -1),
                 std::vector<double>(12 * indices.size(), -1),
                 Sizes(n_partitions + 1, 99),
                 99};
  // Empty lists still pass a valid pointer: null arrays are refused.
  size_t no_index = 0;
  double no_double = 0;
  run.result = kubox_native_partition_summaries(
      vertices.data(), vertices.size() / 3, voxels.data(), voxels.size() / 4, tet_volumes.data(),
      offsets.data(), indices.empty() ? &no_index : indices.data(), n_partitions, indices.size(),
      unique, run.volumes.empty() ? &no_double : run.volumes.data(),
      run.bounds.empty() ? &no_double : run.bounds.data(), run.point_offsets.data(),
      run.points.empty() ? &no_double : run.points.data(), &run.n_points);
  return run;
}

TEST(PartitionSummaries, VolumesBoundsAndCornerPoints) {
  std::vector<double> vertices = kFiveVertices;
  vertices.insert(vertices.end(), {-0.0, 0, 0, 0, 0, 0});  // 5: -0 copy of 0, 6: exact copy of 0
  const Sizes voxels = {0, 1, 2, 3, 1, 2, 3, 4, 6, 1, 2, 5};
  const std::vector<double> tet_volumes = {0.5, 0.25, 0.125};

  // The volumes come from `tet_volumes` and are not recomputed, so partition 0 sums to 0.5 + 0.25
  // = 0.75. Without deduplication n_points counts coordinates: 2 tetrahedra * 4 corners * 3 = 24.
  const SummaryRun all = summarize(vertices, voxels, tet_volumes, {0, 2}, {0, 1}, 0);
  ASSERT_EQ(all.result, 1);
  EXPECT_EQ(all.n_points, 24u);
  EXPECT_EQ(all.volumes[0], 0.75);
  EXPECT_EQ(all.bounds, (std::vector<double>{0, 0, 0, 1, 1, 1}));

  const SummaryRun unique = summarize(vertices, voxels, tet_volumes, {0, 2}, {0, 1}, 1);
  ASSERT_EQ(unique.result, 1);
  // With deduplication, tetrahedra 0 and 1 contribute vertices 0 to 4 once each in first-seen
  // order, giving 5 * 3 = 15 coordinates.
  EXPECT_EQ(unique.n_points, 15u);
  EXPECT_EQ(std::vector<double>(unique.points.begin(), unique.points.begin() + 15),
            std::vector<double>(kFiveVertices.begin(), kFiveVertices.end()));
  EXPECT_EQ(unique.point_offsets, (Sizes{0, 15}));

  // Deduplication is per partition; -0.0 differs from 0.0, an exact copy does not.
  const SummaryRun split =
      summarize(vertices, voxels, tet_volumes, {0, 1, 2, 3}, {0, 1, 2}, 1);
  ASSERT_EQ(split.result, 1);
  // Each single-tetrahedron partition keeps all 4 corners. Tetrahedron 2 uses vertex 5 (-0.0) and
  // vertex 6, which differ bitwise, so it also gives 12.
  EXPECT_EQ(split.point_offsets, (Sizes{0, 12, 24, 36}));
  EXPECT_EQ(split.n_points, 36u);
  EXPECT_EQ(split.volumes, (std::vector<double>{0.5, 0.25, 0.125}));
  const SummaryRun copies = summarize(vertices, voxels, tet_volumes, {0, 2}, {2, 0}, 1);
  ASSERT_EQ(copies.result, 1);
  EXPECT_EQ(copies.n_points, 15u);  // 6, 1, 2, 5, then 3 (0 repeats 6)
}

// In each case partition 0 succeeds, with 12 coordinates and volume 0.5, before partition 1 fails.
// On failure the total n_points keeps its sentinel 99.
TEST(PartitionSummaries, FailuresKeepEarlierPartitions) {
  const Sizes voxels = {0, 1, 2, 3, 1, 2, 3, 4};
  const std::vector<double> tet_volumes = {0.5, 0.25};
  struct Case {
    const char* name;
    Sizes offsets, indices;
  };
  const Case cases[] = {
      {"empty row", {0, 1, 1}, {0, 1}},
      {"row past the indices", {0, 1, 3}, {0, 1}},
      {"tetrahedron out of range", {0, 1, 2}, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SummaryRun run = summarize(kFiveVertices, voxels, tet_volumes, c.offsets, c.indices, 0);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.point_offsets[0], 0u);
    EXPECT_EQ(run.point_offsets[1], 12u);
    EXPECT_EQ(run.volumes[0], 0.5);
    EXPECT_EQ(run.n_points, 99u);
  }
  // A vertex index out of range.
  const Sizes bad_voxels = {0, 1, 2, 5};
  // Vertex index 5 with only five vertices is refused during the summary itself.
  const SummaryRun bad = summarize(kFiveVertices, bad_voxels, {1.0}, {0, 1}, {0}, 0);
  EXPECT_EQ(bad.result, 0);

  // Zero partitions succeed with no points, and only the leading offset is written.
  const SummaryRun none = summarize(kFiveVertices, voxels, tet_volumes, {0}, {}, 0);
  EXPECT_EQ(none.result, 1);
  EXPECT_EQ(none.n_points, 0u);
  EXPECT_EQ(none.point_offsets[0], 0u);
}

// Adds up a · (b × c) / 6 over the triangles, which is the divergence theorem for a closed
// surface. The result is positive when each triangle winds counterclockwise as seen from outside.
double signed_volume(const std::vector<double>& v, const Sizes& faces) {
  double total = 0;
  for (size_t f = 0; f < faces.size(); f += 3) {
    const double* a = &v[3 * faces[f]];
    const double* b = &v[3 * faces[f + 1]];
    const double* c = &v[3 * faces[f + 2]];
    total += a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
             a[2] * (b[0] * c[1] - b[1] * c[0]);
  }
  return total / 6.0;
}

TEST(OrientedBoundaryFaces, CubeOfSixTetrahedraIsClosedAndOutward) {
  // The cube's 6 square sides, split in two, give 12 triangles. An enclosed volume of +1 means the
  // winding is outward.
  const Sizes faces = kubox_native_core::oriented_boundary_faces(kCubeVertices, kCubeVoxels);
  ASSERT_EQ(faces.size(), 12u * 3u);
  EXPECT_DOUBLE_EQ(signed_volume(kCubeVertices, faces), 1.0);

  // On a closed, consistently oriented surface each directed edge appears exactly once, and its
  // reverse appears once as well, in the neighbouring triangle.
  std::map<std::pair<size_t, size_t>, int> directed;
  for (size_t f = 0; f < faces.size(); f += 3) {
    for (int k = 0; k < 3; ++k) ++directed[{faces[f + k], faces[f + (k + 1) % 3]}];
  }
  for (const auto& [edge, uses] : directed) {
    EXPECT_EQ(uses, 1) << edge.first << "-" << edge.second;
    const auto reverse = directed.find({edge.second, edge.first});
    ASSERT_NE(reverse, directed.end()) << edge.first << "-" << edge.second;
    EXPECT_EQ(reverse->second, 1);
  }

  // Same faces, same order as the unoriented boundary list.
  Sizes plain(12 * 6);
  size_t n_plain = 0;
  ASSERT_EQ(kubox_native_tetra_surface_faces(kCubeVoxels.data(), 6, plain.data(), &n_plain), 1);
  ASSERT_EQ(n_plain, 12u);
  // Orienting may rotate or flip a triangle's vertices but keeps the face order, so each triangle
  // is compared after sorting its vertices.
  for (size_t f = 0; f < faces.size(); f += 3) {
    std::array<size_t, 3> a = {faces[f], faces[f + 1], faces[f + 2]};
    std::array<size_t, 3> b = {plain[f], plain[f + 1], plain[f + 2]};
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << f / 3;
  }
}

TEST(OrientedBoundaryFaces, EitherTetrahedronOrientationAndErrors) {
  // The second voxel swaps two vertices, yet both give +1/6. Orientation therefore follows the
  // geometry, not the input order.
  for (const Sizes& voxel : {Sizes{0, 1, 2, 3}, Sizes{1, 0, 2, 3}}) {
    const Sizes faces = kubox_native_core::oriented_boundary_faces(
        kFiveVertices.data(), 5, voxel.data(), 1);
    ASSERT_EQ(faces.size(), 12u);
    EXPECT_DOUBLE_EQ(signed_volume(kFiveVertices, faces), 1.0 / 6.0);
  }
  // Unlike the C entry points, zero tetrahedra with null voxels give an empty list instead of an
  // error.
  EXPECT_TRUE(kubox_native_core::oriented_boundary_faces(kFiveVertices.data(), 5, nullptr, 0)
                  .empty());
  const Sizes bad = {0, 1, 2, 5};
  // An out-of-range vertex index throws, as do null vertices when tetrahedra are given.
  EXPECT_THROW(kubox_native_core::oriented_boundary_faces(kFiveVertices.data(), 5, bad.data(), 1),
               std::invalid_argument);
  EXPECT_THROW(kubox_native_core::oriented_boundary_faces(nullptr, 5, bad.data(), 1),
               std::invalid_argument);
}

}  // namespace
