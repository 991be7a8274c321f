// Timings (thread CPU time, median of several runs) of the exact volume kernel on generated closed meshes with 20
// random oriented boxes (fixed seed): full residual, arrangement pass, one
// cached one-face move, one greedy step (every one-face move of every box:
// 6 bounds × 4 scales), the memory 20 chained box subtractions hold (one
// piece set per prefix of the box list), and peak memory.  Prints absolute times and the
// ratio to the solid-library figures measured on these machines.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include "quarn/volume/internal.h"
#include "quarn/volume/kernel.h"
#include "tests/volume/fixtures.h"

namespace {

// CPU time of this thread: on a shared machine wall time mostly measures
// the neighbours.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Median thread CPU seconds per call over `reps` batches of `inner` calls.
double median_seconds(int reps, int inner, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    const double start = thread_seconds();
    for (int k = 0; k < inner; ++k) fn();
    t.push_back((thread_seconds() - start) / inner);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

double block_mb(const kubox_volume::PieceBlock& b) {
  const auto& p = b.pool;
  const double bytes = static_cast<double>(p.verts.capacity() * sizeof(p.verts[0]) +
                                           p.face_size.capacity() * sizeof(p.face_size[0]) +
                                           p.index.capacity() * sizeof(p.index[0]) +
                                           p.polys.capacity() * sizeof(p.polys[0]) +
                                           b.volume6.capacity() * sizeof(double) +
                                           b.groups.capacity() * sizeof(b.groups[0]));
  return bytes / (1024.0 * 1024.0);
}

// Memory held by the piece sets of every prefix of the box list, built by
// chained subtraction: blocks shared between sets count once.
double chained_prefixes_mb(const kubox_volume::Shape& shape, const std::vector<kubox_volume::ConvexBox>& boxes,
                           double& shape_mb) {
  std::vector<std::shared_ptr<const kubox_volume::PieceSet>> chain{kubox_volume::shape_pieces(shape)};
  for (const auto& b : boxes) chain.push_back(kubox_volume::subtract_box(*chain.back(), b));
  shape_mb = 0.0;
  for (const auto& run : chain.front()->runs) shape_mb += block_mb(*run.block);
  std::set<const kubox_volume::PieceBlock*> seen;
  double held = 0.0;
  for (const auto& set : chain) {
    for (const auto& run : set->runs) {
      if (seen.insert(run.block.get()).second) held += block_mb(*run.block);
    }
  }
  return held;
}

struct Case {
  const char* name;
  volume_fixtures::Mesh mesh;
  double library_residual_ms;  // the solid library, same question
  double library_greedy_ms;    // the library design's greedy step (measured or 480 residuals)
};

void run_case(const Case& c) {
  const double build_start = thread_seconds();
  auto shape = volume_fixtures::build(c.mesh);
  const double build_ms = (thread_seconds() - build_start) * 1e3;
  if (!shape) {
    std::printf("%s: mesh refused\n", c.name);
    return;
  }
  std::mt19937_64 rng(2024);
  std::vector<volume_fixtures::BoxParams> params = volume_fixtures::random_boxes(rng, 20, -0.8, 0.8, 0.2, 0.9);
  std::vector<kubox_volume::ConvexBox> boxes;
  for (const auto& p : params) boxes.push_back(p.box());
  const double scales[4] = {-2, -1, 1, 2};
  const double unit = 0.02;

  double sink = 0.0;
  const double residual = median_seconds(7, 3, [&] { sink += kubox_volume::residual_volume(*shape, boxes); });
  const double arrangement = median_seconds(7, 1, [&] { sink += kubox_volume::uncovered_volume(*kubox_volume::arrange(*shape, boxes)); });
  auto arr = kubox_volume::arrange(*shape, boxes);
  std::size_t move = 0;
  const double candidate = median_seconds(7, 200, [&] {
    const std::size_t i = move % 20, bound = (move / 20) % 6, s = (move / 120) % 4;
    ++move;
    sink += kubox_volume::face_move_residual(*arr, i, static_cast<int>(bound), params[i].bounds[bound] + unit * scales[s]);
  });
  const double greedy = median_seconds(5, 1, [&] {
    auto a = kubox_volume::arrange(*shape, boxes);
    for (std::size_t i = 0; i < 20; ++i) {
      for (int bound = 0; bound < 6; ++bound) {
        for (double s : scales) sink += kubox_volume::face_move_residual(*a, i, bound, params[i].bounds[bound] + unit * s);
      }
    }
  });
  const double chain = median_seconds(3, 1, [&] {
    auto pieces = kubox_volume::shape_pieces(*shape);
    for (const auto& b : boxes) pieces = kubox_volume::subtract_box(*pieces, b);
    sink += kubox_volume::pieces_volume(*pieces);
  });
  double shape_mb = 0.0;
  const double chain_mb = chained_prefixes_mb(*shape, boxes, shape_mb);
  benchmark::DoNotOptimize(sink);
  std::printf("%-22s %6zu tris  grid build %7.1f ms\n", c.name, c.mesh.n_faces(), build_ms);
  std::printf("  (a) full residual     %9.3f ms   library %6.0f ms  (%.0fx faster)\n", residual * 1e3,
              c.library_residual_ms, c.library_residual_ms / (residual * 1e3));
  std::printf("  (b) arrangement pass  %9.3f ms\n", arrangement * 1e3);
  std::printf("  (c) one candidate     %9.2f us\n", candidate * 1e6);
  std::printf("  (d) greedy step       %9.3f ms   library design %.0f ms (%.0fx faster)\n", greedy * 1e3,
              c.library_greedy_ms, c.library_greedy_ms / (greedy * 1e3));
  std::printf("  (e) peak memory so far %7.1f MB\n", peak_mb());
  std::printf("  (f) 20 chained prefixes %7.1f MB held, shape's pieces %.1f MB (%.2fx); built in %.3f ms\n",
              chain_mb, shape_mb, shape_mb > 0.0 ? chain_mb / shape_mb : 0.0, chain * 1e3);
}

}  // namespace

int main() {
  // Library figures per residual of 20 boxes: 12-triangle cube 8 ms,
  // 5,000-triangle meshes 28 ms, 70,000 triangles 210 ms; its greedy step
  // on a 5-6k shape took 8.2 s, elsewhere 480 residuals stand in for it.
  const Case cases[] = {
      {"cube", volume_fixtures::box_mesh({-1, -1, -1}, {1, 1, 1}), 8, 480 * 8},
      {"icosphere", volume_fixtures::icosphere(4), 28, 8200},
      {"torus", volume_fixtures::torus(80, 25, 0.7, 0.3), 28, 8200},
      {"sphere 70k", volume_fixtures::uv_sphere(150, 234), 210, 480 * 210},
  };
  std::printf("exact volume kernel, 20 random oriented boxes, thread CPU time (median)\n");
  for (const Case& c : cases) run_case(c);
  return 0;
}
