// Timings of the engine's searches and merge on generated tetrahedral
// meshes: one greedy refine step, one tree-search iteration, and the whole
// greedy merge against the number of partitions.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quarn/kubox_native_engine.h"
#include "quarn/engine/internal.h"
#include "tests/engine/engine_fixtures.h"

namespace {

// A 10 x 10 x 8 block of unit cubes (4,800 tetrahedra) covered by 16
// boxes of 5 x 5 x 2 cubes, each a little too large so that the searches
// have room to improve.
struct SearchSetup {
    // The volume mesh loaded from the written Gmsh file; the searches below read it directly.
    kubox_native::GmshMesh mesh;
    // The boundary mesh derived from the same file, which the search state scores against.
    kubox_native::GmshMesh surface;
    kubox_native::BBoxParams boxes;
    std::vector<double> centroids;
    double volume_sum = 0.0;

    SearchSetup() {
        engine_test::TempDir dir;
        const std::string msh = dir.file("grid.msh");
        engine_test::write_gmsh(msh, engine_test::grid_mesh(10, 10, 8, 1.0));
        mesh = kubox_native::load_gmsh_mesh(msh);
        surface = kubox_native::scoring_surface_mesh(msh, mesh);
        centroids = kubox_native::tetra_centroids(mesh);
        volume_sum = kubox_native::tetra_volume_sum(mesh);
        // Makes 2 × 2 × 4 = 16 boxes in all, 5 × 5 × 2 cubes each.
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) {
                for (int k = 0; k < 4; ++k) {
                    // Each face is pushed outward by a small, axis-specific margin: box (0, 0, 0)
                    // spans x from −0.03 to 5.04.
                    const double lo[3] = {5.0 * i - 0.03, 5.0 * j - 0.02, 2.0 * k - 0.01};
                    const double hi[3] = {5.0 * i + 5.04, 5.0 * j + 5.03, 2.0 * k + 2.02};
                    boxes.bounds.insert(boxes.bounds.end(),
                                        {lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]});
                    boxes.rotations.insert(boxes.rotations.end(), {1, 0, 0, 0, 1, 0, 0, 0, 1});
                }
            }
        }
    }
};

const SearchSetup& setup() {
    // The static local is built on the first call and then shared, so the file write and mesh load
    // happen once per program.
    static const SearchSetup instance;
    return instance;
}

// A fresh state (empty caches) holding the boxes with their score.
kubox_native::NativeStatePtr fresh_state(const kubox_native::NativeSearchConfig& config,
                                         double& score) {
    const SearchSetup& s = setup();
    kubox_native::NativeStatePtr state =
        kubox_native::make_state(s.surface, s.boxes, s.volume_sum, config);
    // The state scores itself under the config's penalties and is then reset with that score as
    // its baseline, so rewards are measured from this starting point.
    score = kubox_native::initial_state_score(state.get(), config.cover_penalty, config.pen_rate);
    kubox_native::reset_state(state.get(), s.boxes, score);
    return state;
}

void BM_GreedyRefineStep(benchmark::State& bench) {
    kubox_native::NativeSearchConfig config;
    config.max_step = 8;
    config.native_recenter = bench.range(0) != 0;
    std::size_t steps = 0;
    for (auto _ : bench) {
        // Pausing keeps state building and destruction out of the measured time, leaving only the
        // search.
        bench.PauseTiming();
        double score = 0.0;
        kubox_native::NativeStatePtr state = fresh_state(config, score);
        bench.ResumeTiming();
        const kubox_native::RefinePhaseOutcome outcome = kubox_native::run_refine_phase(
            state.get(), setup().mesh, setup().centroids, config, "refine segment failed");
        steps += outcome.steps;
        bench.PauseTiming();
        state.reset();
        bench.ResumeTiming();
    }
    // The steps are summed over all iterations. The inverted rate counter below turns that sum
    // into seconds per accepted step.
    bench.counters["steps"] = benchmark::Counter(static_cast<double>(steps));
    bench.counters["sec_per_step"] = benchmark::Counter(
        static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GreedyRefineStep)->Arg(0)->Arg(1)->ArgName("recenter")->Unit(benchmark::kMillisecond);

void BM_TreeSearchIteration(benchmark::State& bench) {
    kubox_native::NativeSearchConfig config;
    config.max_step = 6;
    config.mcts_iter = 16;
    config.seed = 3;
    config.transposition_table = true;
    std::size_t iterations = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        double score = 0.0;
        kubox_native::NativeStatePtr state = fresh_state(config, score);
        bench.ResumeTiming();
        const kubox_native::MctsPhaseOutcome outcome = kubox_native::run_mcts_phase(
            state.get(), setup().mesh, setup().centroids, config, setup().boxes, score);
        iterations += outcome.iterations_run;
        bench.PauseTiming();
        state.reset();
        bench.ResumeTiming();
    }
    bench.counters["sec_per_iteration"] =
        benchmark::Counter(static_cast<double>(iterations),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TreeSearchIteration)->Unit(benchmark::kMillisecond);

// Greedy merge of a 12 x 12 x 12 block of cubes (10,368 tetrahedra) split
// into cubic blocks of b cubes a side: (12 / b)^3 partitions.
void BM_MergePartitions(benchmark::State& bench) {
    const std::size_t block = static_cast<std::size_t>(bench.range(0));
    const std::size_t n = 12;
    // Sets the partition count, (12 / block)^3: block 6 gives 8 partitions and block 1 gives
    // 1,728.
    const std::size_t per_axis = n / block;
    engine_test::TempDir dir;
    const std::string msh = dir.file("grid.msh");
    engine_test::write_gmsh(msh, engine_test::grid_mesh(n, n, n, 1.0));
    std::vector<std::string> lists(per_axis * per_axis * per_axis);
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t i = 0; i < n; ++i) {
                // Numbers the cubes with i fastest. The lists treat tetrahedra 6·cube to 6·cube +
                // 5 as that cube's.
                const std::size_t cube = (k * n + j) * n + i;
                std::string& list =
                    lists[((k / block) * per_axis + j / block) * per_axis + i / block];
                for (std::size_t t = 6 * cube; t < 6 * cube + 6; ++t) {
                    if (!list.empty()) list += ",";
                    list += std::to_string(t);
                }
            }
        }
    }
    // Builds JSON of the form {"partitions": [[…],[…]]}, with one array of tetrahedron ids per
    // block.
    std::string text = "{\"partitions\": [";
    for (std::size_t p = 0; p < lists.size(); ++p) text += (p ? ",[" : "[") + lists[p] + "]";
    engine_test::write_text(dir.file("partitions.json"), text + "]}");
    const kubox_native::NativeMergeConfig config{0.02, 0, true, true};
    for (auto _ : bench) {
        // Each iteration reads the mesh and partition files again, so load time is part of every
        // measurement.
        const kubox_native::NativeSearchResult result = kubox_native::run_merge_files(
            msh, dir.file("partitions.json"), dir.file("seg.txt"), config);
        benchmark::DoNotOptimize(result.steps);
    }
    // The partition count is reported so times can be compared against it.
    bench.counters["partitions"] = static_cast<double>(lists.size());
}
BENCHMARK(BM_MergePartitions)->Arg(6)->Arg(4)->Arg(3)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
