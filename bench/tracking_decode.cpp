// Decode cost per tracking datagram, per format, on the receiver's classify-and-decode path; and
// the OSC reader against liblo's deserialiser on the same datagrams.
#include <benchmark/benchmark.h>
#include <lo/lo.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TrackingJSONReference.h"
#include "WirePackets.h"
#include "core/ARKitBlendShape.h"
#include "core/network/OSCParser.h"
#include "core/network/TrackingWireFormats.h"

using namespace larkspire;
using larkspire::testing::bytesOf;

namespace {

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (auto shape : arkit::allCases()) out.emplace_back(arkit::rawValue(shape));
  return out;
}

float weight(std::size_t i) {
  return static_cast<float>(i % 10) / 10.0f + 0.05f;
}

std::string liveLinkFacePacket() {
  testing::LiveLinkValues values;
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = i < 52 ? weight(i) : 0.1f;
  return testing::liveLinkFacePacket(values);
}

// 52 blendshape messages in one bundle, encoded by liblo.
std::string oscBundle52() {
  lo_bundle bundle = lo_bundle_new(LO_TT_IMMEDIATE);
  std::vector<std::string> paths;
  for (const auto& name : names()) paths.push_back("/ARKit/BlendShapes/" + name);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    lo_message m = lo_message_new();
    lo_message_add_float(m, weight(i));
    lo_bundle_add_message(bundle, paths[i].c_str(), m);
  }
  std::string out = testing::osc::serialise(bundle);
  lo_bundle_free_recursive(bundle);
  return out;
}

std::string oscMessage() {
  lo_message m = lo_message_new();
  lo_message_add_string(m, "jawOpen");
  lo_message_add_float(m, 0.5f);
  std::string out = testing::osc::serialise(m, "/VMC/Ext/Blend/Val");
  lo_message_free(m);
  return out;
}

std::string iFacialMocap52() {
  std::string out;
  std::size_t i = 0;
  for (const auto& name : names()) {
    out += (i ? "|" : "") + name + "-" + std::to_string(10 * (i % 10) + 5);
    ++i;
  }
  return out + "=10.5,-3.25,2,0.5,1.5,-2";
}

std::string json52() {
  std::string out = R"({"blendshapes":{)";
  std::size_t i = 0;
  for (const auto& name : names()) {
    out += (i ? "," : "") + ("\"" + name + "\":") + std::to_string(weight(i));
    ++i;
  }
  return out + R"(},"rotation":[0.1,-0.2,0.05],"position":[0.0,0.01,-0.3]})";
}

// This machine is shared: each benchmark is repeated and its fastest run reported beside the mean.
double fastest(const std::vector<double>& runs) {
  return *std::min_element(runs.begin(), runs.end());
}
#define TRACKING_BENCHMARK(name) \
  BENCHMARK(name)->Repetitions(7)->ReportAggregatesOnly(true)->ComputeStatistics("min", fastest)

void classify(benchmark::State& state, const std::string& datagram, TrackingFormat expected) {
  if (classifyTrackingDatagram(bytesOf(datagram)).format != expected) {
    state.SkipWithError("datagram not recognised as expected");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(classifyTrackingDatagram(bytesOf(datagram)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
}

void BM_Decode_LiveLink(benchmark::State& state) {
  classify(state, liveLinkFacePacket(), TrackingFormat::liveLink);
}
void BM_Decode_OSCBundle52(benchmark::State& state) {
  classify(state, oscBundle52(), TrackingFormat::osc);
}
void BM_Decode_IFacialMocap52(benchmark::State& state) {
  classify(state, iFacialMocap52(), TrackingFormat::iFacialMocap);
}
void BM_Decode_JSON52(benchmark::State& state) {
  classify(state, json52(), TrackingFormat::json);
}
TRACKING_BENCHMARK(BM_Decode_LiveLink);
TRACKING_BENCHMARK(BM_Decode_OSCBundle52);
TRACKING_BENCHMARK(BM_Decode_IFacialMocap52);
TRACKING_BENCHMARK(BM_Decode_JSON52);

// The same JSON through a parsed document, for comparison with the receiver's direct decoding.
void BM_Decode_JSON52_ViaDocument(benchmark::State& state) {
  const std::string datagram = json52();
  for (auto _ : state)
    benchmark::DoNotOptimize(reference::decodeJSON(*reference::parseJSONObject(bytesOf(datagram))));
}
TRACKING_BENCHMARK(BM_Decode_JSON52_ViaDocument);

// The OSC reader alone against liblo on the same bytes. liblo has no public bundle reader, so the
// bundle's elements are walked by hand (as its server does) and each is read by
// lo_message_deserialise; the path is read with lo_get_path, as a dispatcher needs it.
void BM_OSCParse_Ours_Bundle52(benchmark::State& state) {
  const std::string datagram = oscBundle52();
  for (auto _ : state) benchmark::DoNotOptimize(OSCParser::parsePacket(datagram));
}
void BM_OSCParse_OursInPlace_Bundle52(benchmark::State& state) {
  const std::string datagram = oscBundle52();
  const auto bytes = bytesOf(datagram);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        OSCParser::visitPacket(bytes, [](const OSCMessageView& m) { benchmark::DoNotOptimize(m); }));
}
void BM_OSCParse_Liblo_Bundle52(benchmark::State& state) {
  std::string datagram = oscBundle52();
  char* data = datagram.data();
  for (auto _ : state) {
    std::size_t offset = 16;
    while (offset + 4 <= datagram.size()) {
      const auto* p = reinterpret_cast<const uint8_t*>(data + offset);
      const uint32_t size = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
      int result = 0;
      char* path = lo_get_path(data + offset + 4, size);
      lo_message m = lo_message_deserialise(data + offset + 4, size, &result);
      benchmark::DoNotOptimize(path);
      benchmark::DoNotOptimize(m);
      if (m) lo_message_free(m);
      offset += 4 + size;
    }
  }
}
void BM_OSCParse_Ours_Message(benchmark::State& state) {
  const std::string datagram = oscMessage();
  for (auto _ : state) benchmark::DoNotOptimize(OSCParser::parsePacket(datagram));
}
void BM_OSCParse_Liblo_Message(benchmark::State& state) {
  std::string datagram = oscMessage();
  for (auto _ : state) {
    int result = 0;
    char* path = lo_get_path(datagram.data(), static_cast<ssize_t>(datagram.size()));
    lo_message m = lo_message_deserialise(datagram.data(), datagram.size(), &result);
    benchmark::DoNotOptimize(path);
    benchmark::DoNotOptimize(m);
    if (m) lo_message_free(m);
  }
}
TRACKING_BENCHMARK(BM_OSCParse_Ours_Bundle52);
TRACKING_BENCHMARK(BM_OSCParse_OursInPlace_Bundle52);
TRACKING_BENCHMARK(BM_OSCParse_Liblo_Bundle52);
TRACKING_BENCHMARK(BM_OSCParse_Ours_Message);
TRACKING_BENCHMARK(BM_OSCParse_Liblo_Message);

}  // namespace

BENCHMARK_MAIN();
