// Latency from a tracking datagram sent on the loopback to the completion of the first output
// frame that shows it: receiver socket and queue, main-queue hand-off and ingest, then the 60 Hz
// tick (per-tick update and offscreen frame on the GPU device) and the frame's completion, where
// the NDI publisher would take it. Beside it, in the same run, the baseline the latency is held to:
// one tick period plus the time of one frame (from the start of its encoding to its completion).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "LoopbackTracking.h"
#include "OutputFakes.h"
#include "core/FaceTrackingState.h"
#include "core/network/TrackingReceiver.h"
#include "gpu/GPUDevice.h"
#include "outputs/OffscreenOutput.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "scene/MaskSceneManager.h"

using namespace larkspire;

namespace {

constexpr double tickPeriod = 1.0 / 60;
constexpr int datagramCount = 300;
constexpr double datagramSpacing = 0.053;  // not a multiple of the tick: the phase sweeps it

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

// The NDI end of the frame: notes when each frame's completion handed it over.
class CompletionClock : public NDIOutput {
 public:
  bool start() override { return true; }
  void stop() override {}
  bool isRunning() const override { return true; }
  int32_t connectionCount() override { return 0; }
  std::optional<std::string> lastError() const override { return std::nullopt; }
  void send(const std::shared_ptr<gpu::Texture>&) override {
    const double now = monotonicSeconds();
    std::lock_guard<std::mutex> lock(mutex_);
    completions_.push_back(now);
  }
  std::vector<double> completions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completions_;
  }

 private:
  std::mutex mutex_;
  std::vector<double> completions_;
};

using bench::NoSyphon;

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

void BM_DatagramToPublishedFrame(benchmark::State& state) {
  auto device = gpu::Device::systemDefault();
  if (!device) {
    state.SkipWithError("no OpenGL 3.3 device");
    return;
  }
  auto previousSink = setConsoleSinkForTesting([](std::string_view) {});
  Defaults store;
  FaceTrackingState faceState(store);
  faceState.isSyphonActive = false;
  faceState.isNDIActive = true;
  MaskSceneManager manager(faceState);
  auto ndi = std::make_shared<CompletionClock>();
  auto output = std::make_shared<OffscreenOutput>(manager, faceState, std::make_shared<NoSyphon>(), ndi);
  manager.setOutputHook(output);

  const uint16_t port = bench::freeLoopbackPort();
  auto* receiver = new TrackingReceiver({port}, [&]() -> FaceTrackingState& { return faceState; });
  receiver->startListening();
  receiver->waitForQueue();
  auto& mainQueue = MainQueue::shared();

  const double loadBefore = loadAverage();
  const double cpuStart = bench::processCpuMs();
  for (auto _ : state) {
    // Sender: datagrams at a steady spacing, each with another jaw value.
    std::vector<double> sentAt(datagramCount, 0);
    std::atomic<bool> sending{true};
    std::thread sender([&] {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(port);
      const double start = monotonicSeconds() + 0.2;
      for (int i = 0; i < datagramCount; ++i) {
        const double due = start + i * datagramSpacing;
        while (monotonicSeconds() < due) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const std::string datagram = bench::liveLinkPacket(i % 2 ? 0.9f : 0.1f);
        sentAt[static_cast<std::size_t>(i)] = monotonicSeconds();
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      close(fd);
      sending = false;
    });

    // The tick on the main queue at 60 Hz: for each committed frame, the datagrams ingested before
    // it and the moment its encoding started.
    std::vector<uint64_t> ingestedBeforeFrame;
    std::vector<double> frameStart;
    double deadline = monotonicSeconds();
    int ticks = 0;
    const double giveUp = monotonicSeconds() + datagramCount * datagramSpacing + 5;
    while ((sending || faceState.totalPacketsReceived.get() < static_cast<uint64_t>(datagramCount)) &&
           monotonicSeconds() < giveUp) {
      const double now = monotonicSeconds();
      if (now < deadline) mainQueue.runUntil([] { return false; }, deadline - now);
      mainQueue.drain();
      deadline = std::max(deadline + tickPeriod, monotonicSeconds());  // a late tick does not burst
      const uint64_t ingested = faceState.totalPacketsReceived.get();
      const double started = monotonicSeconds();
      const uint64_t committed = output->framesCommitted();
      manager.updateTracking(faceState);
      manager.renderOffscreenFrame();
      ++ticks;
      if (output->framesCommitted() > committed) {
        ingestedBeforeFrame.push_back(ingested);
        frameStart.push_back(started);
      }
    }
    sender.join();
    manager.shutdownOutputs();  // every frame in flight completes

    const std::vector<double> completions = ndi->completions();
    std::vector<double> latencies, frameTimes;
    std::size_t frame = 0;
    for (uint64_t d = 0; d < static_cast<uint64_t>(datagramCount); ++d) {
      while (frame < ingestedBeforeFrame.size() && ingestedBeforeFrame[frame] <= d) ++frame;
      if (frame >= ingestedBeforeFrame.size() || frame >= completions.size()) break;
      latencies.push_back(completions[frame] - sentAt[d]);
    }
    for (std::size_t f = 0; f < std::min(frameStart.size(), completions.size()); ++f)
      frameTimes.push_back(completions[f] - frameStart[f]);

    const double frameTime = quantile(frameTimes, 0.5);
    const double median = quantile(latencies, 0.5);
    state.counters["datagrams_seen"] = static_cast<double>(latencies.size());
    state.counters["median_ms"] = median * 1e3;
    state.counters["p99_ms"] = quantile(latencies, 0.99) * 1e3;
    state.counters["frame_ms"] = frameTime * 1e3;
    state.counters["baseline_ms"] = (tickPeriod + frameTime) * 1e3;
    state.counters["median_over_baseline"] = median / (tickPeriod + frameTime);
    state.counters["frames_per_s"] =
        static_cast<double>(frameStart.size()) /
        std::max(1e-9, frameStart.empty() ? 0 : frameStart.back() - frameStart.front());
    state.counters["frames_skipped"] = static_cast<double>(output->framesSkipped());
    state.counters["process_cpu_ms_per_tick"] = (bench::processCpuMs() - cpuStart) / std::max(1, ticks);
  }
  state.counters["load1_before"] = loadBefore;
  state.counters["load1_after"] = loadAverage();

  delete receiver;
  mainQueue.drain();
  setConsoleSinkForTesting(std::move(previousSink));
}
BENCHMARK(BM_DatagramToPublishedFrame)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
