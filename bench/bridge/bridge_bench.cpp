// Volume bridge benchmarks through the exported functions, on a
// 5,000-triangle torus covered by 20 boxes that follow its ring (S = 4, so
// 24 axis actions per box, 480 in all).
//
// Each measured question is new to the reward cache (the cover penalty is
// nudged per iteration, which changes the cache key but not the geometry),
// so the figures are those of real Boolean work with warm union caches
// where the benchmark says so.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tests/bridge/bridge_fixtures.h"

namespace {

using namespace bridge_fixtures;

constexpr std::size_t kBoxes = 20;
constexpr std::size_t kScaleCount = 4;
constexpr std::size_t kIdsPerBox = 6 * kScaleCount + 1;
constexpr double kUnit = 0.02;
const std::vector<double> kScales = {-2.0, -1.0, 1.0, 2.0};

struct Scene {
  MeshArrays mesh = torus_mesh(1.0, 0.35, 100, 25);  // 5,000 triangles
  std::vector<double> bounds;
  std::vector<double> rotations;
  double volume = 0.0;
  double start_score = 0.0;  // score of the box set with unit penalties

  Scene() {
    const double half_width = std::sin(std::numbers::pi / kBoxes);
    for (std::size_t k = 0; k < kBoxes; ++k) {
      const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / kBoxes;
      const auto rotation = rotation_about_z(angle);  // rows: radial, tangent, z
      rotations.insert(rotations.end(), rotation.begin(), rotation.end());
      // Too small around the tube, so that a run of growing actions pays.
      bounds.insert(bounds.end(), {0.76, -half_width, -0.24, 1.24, half_width, 0.24});
    }
    MeshPtr handle = make_mesh_handle(mesh);
    volume = kubox_manifold_handle_volume(handle.get());
    StatePtr state = make_state(mesh, bounds, rotations, {.volume_sum = volume});
    start_score = kubox_manifold_state_score(state.get(), 1.0, 1.0);
  }
};

const Scene& scene() {
  static const Scene instance;
  return instance;
}

StatePtr scene_state(bool stateful_union_cache) {
  const Scene& s = scene();
  return make_state(s.mesh, s.bounds, s.rotations,
                    {.volume_sum = s.volume, .last_bbox_score = s.start_score,
                     .stateful_union_cache = stateful_union_cache});
}

// A cover penalty that no earlier question used.
double fresh_cover_penalty(std::uint64_t& counter) {
  counter += 1;
  return 1.0 + static_cast<double>(counter) * 1e-9;
}

void report_candidates(benchmark::State& bench, void* state, std::uint64_t misses_before) {
  const double scored = static_cast<double>(cache_stats(state).misses - misses_before);
  bench.counters["scored_per_iter"] =
      benchmark::Counter(scored, benchmark::Counter::kAvgIterations);
}

// One candidate score with the union cache of the current box set already
// built: the steady state of a search.
void BM_ScoreAxisActionWarm(benchmark::State& bench) {
  const bool stateful = bench.range(0) != 0;
  StatePtr state = scene_state(stateful);
  std::uint64_t counter = 0;
  // Warm the union caches: one question per box.
  for (std::size_t box = 0; box < kBoxes; ++box) {
    kubox_manifold_state_score_axis_action(state.get(), box * kIdsPerBox + 19, kScaleCount, kUnit,
                                           1.0, 1.0, kScales.data());
  }
  std::size_t k = 0;
  for (auto _ : bench) {
    const auto box = k % kBoxes;
    const auto slot = (k / kBoxes) % (kIdsPerBox - 1);
    const double score = kubox_manifold_state_score_axis_action(
        state.get(), static_cast<std::int64_t>(box * kIdsPerBox + slot), kScaleCount, kUnit,
        fresh_cover_penalty(counter), 1.0, kScales.data());
    benchmark::DoNotOptimize(score);
    ++k;
  }
  bench.SetLabel(stateful ? "except-union cache" : "ordered-prefix cache");
}
BENCHMARK(BM_ScoreAxisActionWarm)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Every one of the 480 axis actions scored once on a box set whose union
// caches were just dropped (what one refine step costs without pruning).
void BM_RefineStepAllCandidates(benchmark::State& bench) {
  const bool stateful = bench.range(0) != 0;
  const Scene& s = scene();
  StatePtr state = scene_state(stateful);
  std::uint64_t counter = 0;
  const std::uint64_t misses_before = cache_stats(state.get()).misses;
  for (auto _ : bench) {
    kubox_manifold_state_reset(state.get(), s.bounds.data(), s.rotations.data(), kBoxes, s.start_score);
    const double cover_penalty = fresh_cover_penalty(counter);
    for (std::size_t id = 0; id < kBoxes * kIdsPerBox; ++id) {
      if (id % kIdsPerBox == kIdsPerBox - 1) continue;
      benchmark::DoNotOptimize(kubox_manifold_state_score_axis_action(
          state.get(), static_cast<std::int64_t>(id), kScaleCount, kUnit, cover_penalty, 1.0,
          kScales.data()));
    }
  }
  report_candidates(bench, state.get(), misses_before);
  bench.SetLabel(stateful ? "except-union cache" : "ordered-prefix cache");
}
BENCHMARK(BM_RefineStepAllCandidates)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

// One step of the greedy refine segment (with the reward bound), undone
// after each iteration.
void BM_RefineSegmentOneStep(benchmark::State& bench) {
  const Scene& s = scene();
  StatePtr state = scene_state(true);
  std::uint64_t counter = 0;
  std::int64_t action = 0;
  double reward = 0, last = 0;
  std::size_t steps = 0;
  const std::uint64_t misses_before = cache_stats(state.get()).misses;
  for (auto _ : bench) {
    kubox_manifold_state_reset(state.get(), s.bounds.data(), s.rotations.data(), kBoxes, s.start_score);
    kubox_manifold_state_greedy_axis_refine_segment(state.get(), kScaleCount, kUnit,
                                                    fresh_cover_penalty(counter), 1.0, 1,
                                                    kScales.data(), &action, &reward, &steps,
                                                    &last);
  }
  report_candidates(bench, state.get(), misses_before);
}
BENCHMARK(BM_RefineSegmentOneStep)->Unit(benchmark::kMillisecond)->Iterations(2);

// A greedy rollout segment of up to 10 steps over all boxes.
void BM_RolloutSegment10(benchmark::State& bench) {
  const Scene& s = scene();
  StatePtr state = scene_state(true);
  std::uint64_t counter = 0;
  const std::vector<std::uint8_t> mask(kBoxes, 1);
  std::vector<std::uint8_t> next(kBoxes);
  std::int64_t actions[10];
  double best_rewards[10], applied[10], last = 0;
  std::size_t steps = 0, total_steps = 0;
  const std::uint64_t misses_before = cache_stats(state.get()).misses;
  for (auto _ : bench) {
    kubox_manifold_state_reset(state.get(), s.bounds.data(), s.rotations.data(), kBoxes, s.start_score);
    kubox_manifold_state_greedy_axis_rollout_segment(
        state.get(), mask.data(), kScaleCount, kUnit, fresh_cover_penalty(counter), 1.0, 10,
        kScales.data(), actions, best_rewards, applied, next.data(), &steps, &last);
    total_steps += steps;
  }
  report_candidates(bench, state.get(), misses_before);
  bench.counters["steps_per_iter"] =
      benchmark::Counter(static_cast<double>(total_steps), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RolloutSegment10)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
