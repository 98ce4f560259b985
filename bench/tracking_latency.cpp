// Latency from a tracking datagram sent on loopback to its ingest on the main thread, through the
// receiver's socket, queue, decoder and the main-queue hand-off.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LoopbackTracking.h"
#include "core/FaceTrackingState.h"
#include "core/network/TrackingReceiver.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Defaults.h"

using namespace larkspire;

namespace {

void BM_TrackingLatency_LiveLink(benchmark::State& state) {
  auto previousSink = setConsoleSinkForTesting([](std::string_view) {});
  Defaults store;
  FaceTrackingState faceState(store);
  const uint16_t port = bench::freeLoopbackPort();
  auto* receiver = new TrackingReceiver({port}, [&]() -> FaceTrackingState& { return faceState; });
  receiver->startListening();
  receiver->waitForQueue();

  double sentAt = 0;
  std::vector<double> latencies;
  auto seen = faceState.totalPacketsReceived.subscribe(
      [&](const uint64_t&) { latencies.push_back(monotonicSeconds() - sentAt); });

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const std::string datagram = bench::liveLinkPacket(0.5f);
  auto& mainQueue = MainQueue::shared();
  for (auto _ : state) {
    const std::size_t before = latencies.size();
    sentAt = monotonicSeconds();
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (!mainQueue.runUntil([&] { return latencies.size() > before; }, 1.0)) {
      state.SkipWithError("datagram not ingested within 1 s");
      break;
    }
  }
  close(fd);
  delete receiver;
  mainQueue.drain();
  setConsoleSinkForTesting(std::move(previousSink));

  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))];
  };
  state.counters["median_us"] = at(0.5) * 1e6;
  state.counters["p99_us"] = at(0.99) * 1e6;
}
BENCHMARK(BM_TrackingLatency_LiveLink)->UseRealTime()->Iterations(5000);

}  // namespace

BENCHMARK_MAIN();
