// Tetrahedron-to-part labelling: brute-force inside tests over every part
// triangle, split over worker threads.  Reports time per run for 1, 2, 4 and
// 8 workers on a 12^3 grid (10368 tetrahedra) against twelve box parts of
// 1536 triangles each (the size of a convex decomposition's hulls).
#include <benchmark/benchmark.h>

#include <sstream>

#include "cli/partition.h"
#include "tests/cli/test_support.h"

namespace {

// A closed box whose faces are cut into k x k squares of two triangles.
std::string fine_box_obj(const double lo[3], const double hi[3], int k) {
  std::ostringstream out;
  out.precision(17);
  int base = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const int u = (axis + 1) % 3;
    const int v = (axis + 2) % 3;
    for (int side = 0; side < 2; ++side) {
      for (int j = 0; j <= k; ++j) {
        for (int i = 0; i <= k; ++i) {
          double p[3];
          p[axis] = side ? hi[axis] : lo[axis];
          p[u] = lo[u] + (hi[u] - lo[u]) * i / k;
          p[v] = lo[v] + (hi[v] - lo[v]) * j / k;
          out << "v " << p[0] << ' ' << p[1] << ' ' << p[2] << '\n';
        }
      }
      for (int j = 0; j < k; ++j) {
        for (int i = 0; i < k; ++i) {
          const int a = base + j * (k + 1) + i + 1;
          out << "f " << a << ' ' << a + 1 << ' ' << a + k + 2 << '\n'
              << "f " << a << ' ' << a + k + 2 << ' ' << a + k + 1 << '\n';
        }
      }
      base += (k + 1) * (k + 1);
    }
  }
  return out.str();
}

struct Scene {
  kubox_cli_test::TempDir dir;
  kubox_cli::TetraMesh mesh;
  std::vector<kubox_cli::TriangleMesh> parts;
  Scene() {
    kubox_cli_test::write_file(dir.file("grid.msh"), kubox_cli_test::grid_msh(12));
    mesh = kubox_cli::load_tetra_mesh(dir.file("grid.msh"));
    for (int i = 0; i < 12; ++i) {
      const double lo[3] = {0.37 * i, 0.29 * i, 0.1};
      const double hi[3] = {lo[0] + 5.3, lo[1] + 4.1, 11.9};
      const std::string path = dir.file("part" + std::to_string(i) + ".obj");
      kubox_cli_test::write_file(path, fine_box_obj(lo, hi, 16));
      parts.push_back(kubox_cli::load_obj_triangles(path));
    }
  }
};

void BM_PartitionTetrahedra(benchmark::State& state) {
  static const Scene scene;
  const auto threads = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    auto result = kubox_cli::partition_tetrahedra(scene.mesh, scene.parts, threads, "bench");
    benchmark::DoNotOptimize(result.partitions.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(scene.mesh.voxels.size() / 4));
}
BENCHMARK(BM_PartitionTetrahedra)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
