// Costs of the pipeline layer that do not depend on the outside tools:
// starting and reaping a quick child (the poll starts at 1 ms, so a child
// like a --help run is noticed within a few milliseconds), and reading a
// large mesh list.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "cli/discover.h"
#include "cli/process.h"

namespace {

void BM_RunProcessQuickChild(benchmark::State& state) {
  const std::string log = (std::filesystem::temp_directory_path() / "kubox_bench_process.log").string();
  for (auto _ : state) {
    const kubox_cli::ProcessResult result = kubox_cli::run_process({"true"}, log, 0.0);
    benchmark::DoNotOptimize(result.exit_code);
  }
  std::remove(log.c_str());
}
BENCHMARK(BM_RunProcessQuickChild)->Unit(benchmark::kMillisecond);

void BM_LoadMeshList(benchmark::State& state) {
  const std::string path = (std::filesystem::temp_directory_path() / "kubox_bench_meshes.tsv").string();
  {
    std::ofstream out(path);
    for (int64_t i = 0; i < state.range(0); ++i) {
      out << "chair__model" << i << "\t/data/chair/model" << i << "/model.obj\t/data/chair/model" << i
          << "/bsp_seg.obj\n";
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(kubox_cli::load_mesh_list(path).size());
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::remove(path.c_str());
}
BENCHMARK(BM_LoadMeshList)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
