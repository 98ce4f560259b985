// Cost of the wireframe preview's per-tick update at the densest level with every target's
// weight above the threshold, beside the same landmark sums evaluated from the displacement
// functions at every tick (the baseline the kept per-landmark table replaces).
#include <benchmark/benchmark.h>

#include <string>

#include "BenchSupport.h"
#include "core/FaceTrackingState.h"
#include "platform/Defaults.h"
#include "scene/WireframeTrackerScene.h"
#include "scene/characters/TheatricalMaskGeometry.h"

namespace {

using namespace larkspire;
namespace mask = TheatricalMaskGeometry;

struct Fixture {
  Defaults store;
  FaceTrackingState state{store, [] { return 0.0; }, [] { return std::string("127.0.0.1"); }};
  WireframeTrackerScene wire;

  Fixture() {
    state.trackingDetail = TrackingDetail::many;
    BlendshapeWeights weights;
    for (const auto& entry : mask::blendShapeDisplacements()) weights[std::string(entry.name)] = 0.3f;
    state.blendshapes = std::move(weights);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_WireframeUpdate(benchmark::State& state) {
  Fixture& f = fixture();
  const double cpu = bench::processCpuMs();
  for (auto _ : state) {
    f.wire.update(f.state);
    benchmark::DoNotOptimize(f.wire.landmarkNodes.back()->position);
  }
  bench::reportProcessCpu(state, cpu);
}
BENCHMARK(BM_WireframeUpdate)->Unit(benchmark::kMicrosecond);

// The landmark sums alone, from the functions: every visible landmark times every active entry.
void BM_LandmarkSumsFromFunctions(benchmark::State& state) {
  Fixture& f = fixture();
  const auto& table = mask::blendShapeDisplacements();
  const double cpu = bench::processCpuMs();
  for (auto _ : state) {
    for (std::size_t i = 0; i < f.wire.landmarks.size(); ++i) {
      const Point2 p = f.wire.landmarks[i].pos;
      Vec3f d{};
      for (const auto& entry : table) {
        const Vec3f s = entry.displacement(p, mask::isLowerJaw(p));
        d.x += s.x * 0.3f;
        d.y += s.y * 0.3f;
        d.z += s.z * 0.3f;
      }
      benchmark::DoNotOptimize(d);
    }
  }
  bench::reportProcessCpu(state, cpu);
}
BENCHMARK(BM_LandmarkSumsFromFunctions)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
