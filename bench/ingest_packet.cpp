// Cost of one tracking packet (the 52 weights plus a rotation) through the show state's ingest,
// with an observer attached to the fields a dashboard watches; and the same from a sender that
// writes the names with a capital first letter ("JawOpen"), which keeps the look-up of such
// spellings as fast as that of the names themselves.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/ARKitBlendShape.h"
#include "core/FaceTrackingState.h"
#include "core/TrackingWeights.h"
#include "platform/Defaults.h"

using namespace larkspire;

static void ingestPackets(benchmark::State& bench, bool capitalised) {
  Defaults store;
  double now = 1000.0;
  FaceTrackingState state(
      store, [&] { return now; }, [] { return std::string("127.0.0.1"); });
  std::size_t notifications = 0;
  auto s1 = state.blendshapes.subscribe([&](const BlendshapeWeights&) { ++notifications; });
  auto s2 = state.rawBlendshapes.subscribe([&](const BlendshapeWeights&) { ++notifications; });
  auto s3 = state.headRotation.subscribe([&](const Vec3f&) { ++notifications; });
  auto s4 = state.totalPacketsReceived.subscribe([&](const uint64_t&) { ++notifications; });

  // One packet per phase of a one-second cycle, as a decoder gives them.
  std::vector<TrackingWeights> packets(60);
  for (std::size_t frame = 0; frame < packets.size(); ++frame)
    for (auto b : arkit::allCases()) {
      std::string name(arkit::rawValue(b));
      if (capitalised) name[0] = static_cast<char>(name[0] - 'a' + 'A');
      packets[frame].set(name, static_cast<float>(frame) / 60.0f);
    }
  const std::string sender = "192.168.1.20:50123";
  uint64_t frame = 0;
  for (auto _ : bench) {
    ++frame;
    now += 1.0 / 60.0;
    const float phase = static_cast<float>(frame % 60) / 60.0f;
    state.ingestPacket(&packets[frame % 60], Vec3f{0.1f * phase, 0.2f, -0.1f}, std::nullopt, sender);
  }
  benchmark::DoNotOptimize(notifications);
  bench.SetItemsProcessed(bench.iterations());
}
static void BM_IngestPacket(benchmark::State& bench) {
  ingestPackets(bench, false);
}
static void BM_IngestPacket_Capitalised(benchmark::State& bench) {
  ingestPackets(bench, true);
}

// This machine is shared: the benchmark is repeated and its fastest run reported beside the mean.
static double fastest(const std::vector<double>& runs) {
  return *std::min_element(runs.begin(), runs.end());
}
BENCHMARK(BM_IngestPacket)->Repetitions(7)->ReportAggregatesOnly(true)->ComputeStatistics("min", fastest);
BENCHMARK(BM_IngestPacket_Capitalised)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", fastest);

BENCHMARK_MAIN();
