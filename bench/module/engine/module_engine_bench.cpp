// Timings of the module's in-engine searches on the generated mesh and boxes
// of the file-based engine's benchmark (engine_bench): one greedy refine
// step, with and without recentering, and one tree-search iteration.  Run
// both programs to compare the two engines side by side.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "quarn/kubox_native_core.h"
#include "quarn/engine/internal.h"
#include "quarn/module/engine/native_engine.h"
#include "tests/engine/engine_fixtures.h"

namespace {

using kubox_quarn::DoubleRows;
using kubox_quarn::NativeKuboxEngine;

// Same settings as the file-based engine's defaults.
constexpr double kCoverPenalty = 100.0;
constexpr double kPenRate = 1.0;

// A 10 x 10 x 8 block of unit cubes (4,800 tetrahedra) covered by 16
// boxes of 5 x 5 x 2 cubes, each a little too large.
struct SearchSetup {
  engine_test::TempDir dir;
  std::string msh;
  DoubleRows bounds;
  DoubleRows rotations;
  DoubleRows vertices;
  kubox_quarn::SizeRows faces;

  SearchSetup() : msh(dir.file("grid.msh")) {
    const kubox_native::GmshMesh mesh = engine_test::grid_mesh(10, 10, 8, 1.0);
    engine_test::write_gmsh(msh, mesh);
    vertices = kubox_quarn::unflatten_double_rows(mesh.vertices, 3);
    faces = kubox_quarn::unflatten_size_t_rows(
        kubox_native_core::oriented_boundary_faces(mesh.vertices, mesh.voxels), 3);
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 2; ++j) {
        for (int k = 0; k < 4; ++k) {
          bounds.push_back({5.0 * i - 0.03, 5.0 * j - 0.02, 2.0 * k - 0.01, 5.0 * i + 5.04,
                            5.0 * j + 5.03, 2.0 * k + 2.02});
          rotations.push_back({1, 0, 0, 0, 1, 0, 0, 0, 1});
        }
      }
    }
  }
};

const SearchSetup& setup() {
  static const SearchSetup instance;
  return instance;
}

// A fresh engine (empty caches) rebased on its own score.  With
// recentering it comes from the Gmsh file; without, it gets the same shape
// and volume but no tetrahedra, so only axis moves are offered.
std::unique_ptr<NativeKuboxEngine> fresh_engine(bool recenter) {
  const SearchSetup& s = setup();
  std::unique_ptr<NativeKuboxEngine> engine =
      recenter ? kubox_quarn::native_kubox_engine_from_gmsh_py(s.msh, s.bounds, s.rotations, "",
                                                               2, 0.01, 0.0, 0.0, true, 65536,
                                                               "mesh")
               : std::make_unique<NativeKuboxEngine>(s.vertices, s.faces, kubox_quarn::SizeRows{},
                                                     std::vector<double>{}, DoubleRows{},
                                                     s.bounds, s.rotations, "", 2, 0.01, 800.0,
                                                     0.0, true, 65536, "mesh");
  engine->recompute_score(kCoverPenalty, kPenRate);
  return engine;
}

void BM_ModuleRefineStep(benchmark::State& bench) {
  const bool recenter = bench.range(0) != 0;
  std::size_t steps = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    std::unique_ptr<NativeKuboxEngine> engine = fresh_engine(recenter);
    bench.ResumeTiming();
    steps += engine->run_refine(8, kCoverPenalty, kPenRate).actions.size();
    bench.PauseTiming();
    engine.reset();
    bench.ResumeTiming();
  }
  bench.counters["steps"] = benchmark::Counter(static_cast<double>(steps));
  bench.counters["sec_per_step"] = benchmark::Counter(
      static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ModuleRefineStep)->Arg(0)->Arg(1)->ArgName("recenter")->Unit(benchmark::kMillisecond);

void BM_ModuleTreeSearchIteration(benchmark::State& bench) {
  kubox_quarn::NativeMctsSettings settings;
  settings.cover_penalty = kCoverPenalty;
  settings.pen_rate = kPenRate;
  settings.seed = 3;
  settings.transposition_table = true;
  std::size_t iterations = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    std::unique_ptr<NativeKuboxEngine> engine = fresh_engine(false);
    bench.ResumeTiming();
    iterations += engine->run_mcts(16, 6, settings).iterations_run;
    bench.PauseTiming();
    engine.reset();
    bench.ResumeTiming();
  }
  bench.counters["sec_per_iteration"] = benchmark::Counter(
      static_cast<double>(iterations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ModuleTreeSearchIteration)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
