// Costs of the ManifoldState layer itself on a set of many boxes: reading
// one box against copying the whole set, and a rollout segment that moves
// nothing in its full form (all boxes copied out) against its delta form
// (only touched boxes copied).  The delta forms should stay flat as the box
// count grows while the full forms grow with it.
#include <benchmark/benchmark.h>

#include "quarn/module/state/manifold_state.h"
#include "tests/module/state/cube_fixture.h"

namespace {

using kubox_quarn::DoubleRows;
using kubox_quarn::KuboxQuarnManifoldState;

KuboxQuarnManifoldState make_state(std::size_t n_boxes) {
  DoubleRows bounds;
  for (std::size_t i = 0; i < n_boxes; ++i) {
    const double x = static_cast<double>(i % 10) * 0.1;
    const double y = static_cast<double>((i / 10) % 10) * 0.1;
    bounds.push_back({x, y, 0.0, x + 0.1, y + 0.1, 1.0});
  }
  return KuboxQuarnManifoldState(module_fixture::cube_vertices(), module_fixture::cube_faces(),
                                 bounds, module_fixture::identities(n_boxes), 2, 0.05, 1.0,
                                 0.0, true, 65536, "mesh");
}

void BM_BoxParamsOne(benchmark::State& bench) {
  KuboxQuarnManifoldState state = make_state(static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) {
    benchmark::DoNotOptimize(state.bbox_params(0));
  }
}

void BM_BoundsAll(benchmark::State& bench) {
  KuboxQuarnManifoldState state = make_state(static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) {
    benchmark::DoNotOptimize(state.copy_bounds_rotations());
  }
}

void BM_IdleRolloutSegmentFull(benchmark::State& bench) {
  const auto n = static_cast<std::size_t>(bench.range(0));
  KuboxQuarnManifoldState state = make_state(n);
  const std::vector<bool> mask(n, false);
  for (auto _ : bench) {
    benchmark::DoNotOptimize(state.greedy_axis_rollout_segment(mask, 1.0, 1.0, 1));
  }
}

void BM_IdleRolloutSegmentDelta(benchmark::State& bench) {
  const auto n = static_cast<std::size_t>(bench.range(0));
  KuboxQuarnManifoldState state = make_state(n);
  const std::vector<bool> mask(n, false);
  for (auto _ : bench) {
    benchmark::DoNotOptimize(state.greedy_axis_rollout_segment_delta(mask, 1.0, 1.0, 1));
  }
}

BENCHMARK(BM_BoxParamsOne)->Arg(16)->Arg(256);
BENCHMARK(BM_BoundsAll)->Arg(16)->Arg(256);
BENCHMARK(BM_IdleRolloutSegmentFull)->Arg(16)->Arg(256);
BENCHMARK(BM_IdleRolloutSegmentDelta)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
