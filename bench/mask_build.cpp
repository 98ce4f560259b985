// Cost of building the theatrical mask character: the first build in a process computes the
// topology, heights, occlusion colours and the 43 targets; later builds wrap the kept data.
#include <benchmark/benchmark.h>

#include "Model/TheatricalMaskGeometry.h"

namespace {

using larkspire::TheatricalMaskGeometry::createTheatricalMaskNode;

void BM_MaskFirstBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto build = createTheatricalMaskNode();
    benchmark::DoNotOptimize(build.node);
  }
}
// Runs first and exactly once: only the first call in the process pays for the shared data.
BENCHMARK(BM_MaskFirstBuild)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MaskLaterBuild(benchmark::State& state) {
  createTheatricalMaskNode();
  for (auto _ : state) {
    auto build = createTheatricalMaskNode();
    benchmark::DoNotOptimize(build.node);
  }
}
BENCHMARK(BM_MaskLaterBuild)->Unit(benchmark::kMillisecond);

// Uncached mesh arrays, for reference: what every build would cost without the process cache.
void BM_MaskMeshDataUncached(benchmark::State& state) {
  for (auto _ : state) {
    auto mesh = larkspire::TheatricalMaskGeometry::buildMeshData();
    benchmark::DoNotOptimize(mesh.targets.data());
  }
}
BENCHMARK(BM_MaskMeshDataUncached)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
