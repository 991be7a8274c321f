// Timing of the module's convex clipping: unions of overlapping boxes by
// inclusion-exclusion, and clipping metrics of a box set against a grid of
// tetrahedra.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "quarn/module/kernels/convex.h"
#include "quarn/module/kernels/tet_clipping.h"

namespace {

using namespace kubox_quarn;

const std::vector<double> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// A chain of boxes, each overlapping its neighbours: one component whose
// subsets mostly miss each other.
void BM_UnionChain(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<ConvexInfoQuarn> boxes;
    for (int i = 0; i < n; ++i) {
        boxes.push_back(convex_info_from_oriented_box_quarn({i * 1.0, 0, 0, i + 1.5, 1, 1}, kIdentity));
    }
    std::vector<std::size_t> all(boxes.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    for (auto _ : state) {
        benchmark::DoNotOptimize(union_volume_indices_quarn(boxes, all, nullptr, nullptr));
    }
}
BENCHMARK(BM_UnionChain)->Arg(8)->Arg(32)->Arg(60);

// Clipping metrics of k rotated boxes against an n^3 grid of cubes, six
// tetrahedra each.
void BM_ClippingMetrics(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int k = static_cast<int>(state.range(1));
    std::vector<std::vector<double>> vertices;
    for (int x = 0; x <= n; ++x)
        for (int y = 0; y <= n; ++y)
            for (int z = 0; z <= n; ++z) vertices.push_back({x * 1.0 / n, y * 1.0 / n, z * 1.0 / n});
    auto id = [n](int x, int y, int z) {
        return static_cast<std::uint64_t>((x * (n + 1) + y) * (n + 1) + z);
    };
    const int tets[6][4] = {{0, 4, 6, 7}, {0, 6, 2, 7}, {0, 2, 3, 7},
                            {0, 3, 1, 7}, {0, 1, 5, 7}, {0, 5, 4, 7}};
    std::vector<std::vector<std::uint64_t>> voxels;
    for (int x = 0; x < n; ++x)
        for (int y = 0; y < n; ++y)
            for (int z = 0; z < n; ++z) {
                std::uint64_t c[8];
                for (int i = 0; i < 8; ++i) c[i] = id(x + (i >> 2 & 1), y + (i >> 1 & 1), z + (i & 1));
                for (const auto& t : tets) voxels.push_back({c[t[0]], c[t[1]], c[t[2]], c[t[3]]});
            }
    const TetClippingStateQuarn clipping(vertices, voxels, 1.0);
    std::vector<std::vector<double>> bounds;
    std::vector<std::vector<double>> rotations;
    for (int b = 0; b < k; ++b) {
        const double a = 0.3 * b;
        const double lo = 0.1 * b;
        bounds.push_back({lo, lo, lo, lo + 0.5, lo + 0.4, lo + 0.6});
        rotations.push_back({std::cos(a), std::sin(a), 0, -std::sin(a), std::cos(a), 0, 0, 0, 1});
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(clipping.metrics_for_boxes(bounds, rotations, 64));
    }
}
BENCHMARK(BM_ClippingMetrics)->Args({4, 2})->Args({8, 4})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
