// Cost of building each character: the first build in a process computes the topology, heights,
// colours and the morph targets (43 for the mask, 44 for the ghost); later builds wrap the kept
// data in new scene objects. Both characters run in the same process, so their ratios compare.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "scene/characters/GhostGeometry.h"
#include "scene/characters/TheatricalMaskGeometry.h"

namespace {

using larkspire::bench::processCpuMs;
using larkspire::bench::reportProcessCpu;

template <auto Build>
void buildCharacter(benchmark::State& state) {
  const double cpu = processCpuMs();
  for (auto _ : state) {
    auto build = Build();
    benchmark::DoNotOptimize(build.node);
  }
  reportProcessCpu(state, cpu);
}

template <auto Build>
void laterBuild(benchmark::State& state) {
  Build();
  buildCharacter<Build>(state);
}

constexpr auto mask = &larkspire::TheatricalMaskGeometry::createTheatricalMaskNode;
constexpr auto ghost = &larkspire::GhostGeometry::createGhostNode;

// The first builds run first and exactly once: only the first call in the process pays for the
// shared data.
BENCHMARK(buildCharacter<mask>)->Name("BM_MaskFirstBuild")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(buildCharacter<ghost>)->Name("BM_GhostFirstBuild")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(laterBuild<mask>)->Name("BM_MaskLaterBuild")->Unit(benchmark::kMillisecond);
BENCHMARK(laterBuild<ghost>)->Name("BM_GhostLaterBuild")->Unit(benchmark::kMillisecond);

// Uncached mesh arrays, for reference: what every build would cost without the process cache.
void BM_MaskMeshDataUncached(benchmark::State& state) {
  const double cpu = processCpuMs();
  for (auto _ : state) {
    auto mesh = larkspire::TheatricalMaskGeometry::buildMeshData();
    benchmark::DoNotOptimize(mesh.targets.data());
  }
  reportProcessCpu(state, cpu);
}
BENCHMARK(BM_MaskMeshDataUncached)->Unit(benchmark::kMillisecond);

void BM_GhostMeshDataUncached(benchmark::State& state) {
  const double cpu = processCpuMs();
  for (auto _ : state) {
    auto mesh = larkspire::GhostGeometry::buildMeshData();
    benchmark::DoNotOptimize(mesh.targets.data());
  }
  reportProcessCpu(state, cpu);
}
BENCHMARK(BM_GhostMeshDataUncached)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
