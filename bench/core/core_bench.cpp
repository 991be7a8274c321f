// Timings of the core kernels on a generated block of tetrahedra: Gmsh
// counting and loading, boundary faces, neighbours and the centroid
// estimate of axis-action rewards.
#include "quarn/kubox_native_core.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Holds a mesh as flat arrays: three coordinates per vertex in `vertices`, and four vertex indices
// per tetrahedron in `voxels`.
struct Block {
  std::vector<double> vertices;
  std::vector<size_t> voxels;
};

// n x n x n unit cells, six tetrahedra each.
Block make_block(size_t n) {
  Block b;
  // A grid of n cells per axis has n + 1 vertex layers per axis, so n = 10 gives 11^3 = 1,331
  // vertices.
  const size_t side = n + 1;
  for (size_t z = 0; z < side; ++z) {
    for (size_t y = 0; y < side; ++y) {
      for (size_t x = 0; x < side; ++x) {
        b.vertices.insert(b.vertices.end(), {double(x), double(y), double(z)});
      }
    }
  }
  // Flattens a lattice point with x varying fastest, then y, then z, which matches the order of
  // the vertex loops above.
  auto id = [side](size_t x, size_t y, size_t z) { return x + side * (y + side * z); };
  // Each pair, joined with corners 0 and 7, makes one monotone path across the cube. Corner 0
  // steps along one axis, then a second axis, then reaches 7. The six axis orders give six
  // tetrahedra that share the 0 to 7 diagonal and fill the cell, so n = 30 gives 27,000 × 6 =
  // 162,000 tetrahedra.
  const size_t paths[6][2] = {{1, 3}, {1, 5}, {2, 3}, {2, 6}, {4, 5}, {4, 6}};
  for (size_t z = 0; z < n; ++z) {
    for (size_t y = 0; y < n; ++y) {
      for (size_t x = 0; x < n; ++x) {
        size_t corner[8];
        // Bit 0 of c selects +x, bit 1 selects +y and bit 2 selects +z, so corner 7 is the cell's
        // far corner.
        for (size_t c = 0; c < 8; ++c) corner[c] = id(x + (c & 1), y + ((c >> 1) & 1), z + (c >> 2));
        for (const auto& p : paths) {
          b.voxels.insert(b.voxels.end(), {corner[0], corner[p[0]], corner[p[1]], corner[7]});
        }
      }
    }
  }
  return b;
}

std::string temp_mesh(const Block& b) {
  // The process id in the name keeps two runs at once from writing the same file.
  const std::string path = "/tmp/kubox_core_bench_" + std::to_string(::getpid()) + ".msh";
  // It passes no surface triangles (nullptr, 0), so the file holds only vertices and tetrahedra.
  kubox_native_save_gmsh(path.c_str(), b.vertices.data(), b.vertices.size() / 3, nullptr, 0,
                         b.voxels.data(), b.voxels.size() / 4);
  return path;
}

void BM_GmshCountAndLoad(benchmark::State& state) {
  const Block b = make_block(static_cast<size_t>(state.range(0)));
  const std::string path = temp_mesh(b);
  for (auto _ : state) {
    size_t nv = 0, nf = 0, nt = 0;
    // The timed work is two passes: the counts size the buffers, then the full load fills them.
    kubox_native_load_gmsh_counts(path.c_str(), &nv, &nf, &nt);
    std::vector<double> vertices(3 * nv);
    std::vector<size_t> faces(3 * nf), voxels(4 * nt);
    size_t lv = 0, lf = 0, lt = 0;
    if (!kubox_native_load_gmsh(path.c_str(), vertices.data(), faces.data(), voxels.data(),
                                vertices.size(), faces.size(), voxels.size(), &lv, &lf, &lt)) {
      state.SkipWithError("load failed");
    }
    benchmark::DoNotOptimize(vertices.data());
  }
  // The file is removed only after the loop, because each iteration reads it again.
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * int64_t(b.voxels.size() / 4));
}
BENCHMARK(BM_GmshCountAndLoad)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_SurfaceFaces(benchmark::State& state) {
  const Block b = make_block(static_cast<size_t>(state.range(0)));
  const size_t n = b.voxels.size() / 4;
  // Four faces of three indices per tetrahedron bound the output, even if every face were on the
  // boundary.
  std::vector<size_t> faces(12 * n);
  for (auto _ : state) {
    size_t nf = 0;
    kubox_native_tetra_surface_faces(b.voxels.data(), n, faces.data(), &nf);
    benchmark::DoNotOptimize(nf);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_SurfaceFaces)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_Adjacency(benchmark::State& state) {
  const Block b = make_block(static_cast<size_t>(state.range(0)));
  const size_t n = b.voxels.size() / 4;
  // The neighbours use offset/value arrays with n + 1 offsets. A tetrahedron has at most four face
  // neighbours, so 4n values suffice.
  std::vector<size_t> offsets(n + 1), values(4 * n);
  for (auto _ : state) {
    size_t total = 0;
    kubox_native_tetra_adjacency(b.voxels.data(), n, offsets.data(), values.data(), values.size(),
                                 &total);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_Adjacency)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_CentroidProxyRewards(benchmark::State& state) {
  // The block is fixed at 20 cells (48,000 tetrahedra). Only the box count varies, and centroids
  // and volumes are computed once outside the timed loop.
  const Block b = make_block(20);
  const size_t n = b.voxels.size() / 4;
  std::vector<double> centroids(3 * n), volumes(n);
  kubox_native_tetra_centroids(b.vertices.data(), b.vertices.size() / 3, b.voxels.data(), n,
                               centroids.data());
  kubox_native_tetra_volumes(b.vertices.data(), b.vertices.size() / 3, b.voxels.data(), n,
                             volumes.data());
  const size_t n_boxes = static_cast<size_t>(state.range(0));
  std::vector<double> bounds, rotations;
  for (size_t i = 0; i < n_boxes; ++i) {
    // The boxes are equal x slabs that span the block in y and z, for example 4 boxes of width 5.
    const double lo = 20.0 * double(i) / double(n_boxes);
    bounds.insert(bounds.end(), {lo, 0, 0, lo + 20.0 / double(n_boxes), 20, 20});
    rotations.insert(rotations.end(), {1, 0, 0, 0, 1, 0, 0, 0, 1});
  }
  const size_t s = 4;
  // Room for 6 × s candidate actions per box: 16 boxes with s = 4 need 384 slots.
  std::vector<size_t> actions(6 * s * n_boxes);
  std::vector<double> rewards(6 * s * n_boxes);
  for (auto _ : state) {
    size_t written = 0;
    kubox_native_centroid_proxy_axis_rewards(centroids.data(), volumes.data(), n, bounds.data(),
                                             rotations.data(), n_boxes, s, 0.5, 8000.0, 0.0, 1.0,
                                             1.0, actions.data(), rewards.data(), &written);
    benchmark::DoNotOptimize(rewards.data());
  }
}
BENCHMARK(BM_CentroidProxyRewards)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
