// The runtime search, the sender's lifecycle, the busy drop and the frames, over the stand-in
// runtimes (stand-ins/ndi).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "LoaderFakes.h"
#include "NDIStandIn.h"
#include "TestSupport.h"
#include "gpu/GPUDevice.h"
#include "outputs/NDIPublisher.h"
#include "platform/Console.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using testing::ConfinedFileProbe;
using testing::ConsoleCapture;
using testing::CountingLoader;
using testing::fakeEnvironment;
using testing::TempDir;

const std::string standIns = LARKSPIRE_NDI_STANDINS;
constexpr const char* notFound =
    "NDI runtime not found. Install the free NDI Tools from https://ndi.video/tools/";
constexpr const char* refused = "NDI runtime refused to initialize (unsupported CPU?)";

std::string runtimeIn(const std::string& dir, int version = 6) {
  return dir + "/libndi.so." + std::to_string(version);
}

// Waits up to a few seconds for a condition another thread makes true.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

class NDIPublisherTest : public ::testing::Test {
 protected:
  // A publisher that sees only the stand-ins and this test's folder, with V6 and V5 as given.
  std::unique_ptr<NDIPublisher> publisher(const std::string& v6, const std::string& v5 = "") {
    return std::make_unique<NDIPublisher>(
        loader, probe,
        fakeEnvironment({{"NDI_RUNTIME_DIR_V6", v6},
                         {"NDI_RUNTIME_DIR_V5", v5},
                         {"LARKSPIRE_PRIVATE_FRAMEWORKS_DIR", (scratch.path() / "Frameworks").string()}}));
  }

  // The stand-in's test functions, from the library the publisher opened.
  template <class F>
  F standIn(NDIPublisher& p, const char* name) {
    return functionFromSymbol<F>(p.loader().symbol(p.handle(), name));
  }
  int64_t count(NDIPublisher& p, NdiStandInCounter counter) {
    return standIn<NdiStandInCountFn>(p, "ndi_standin_count")(counter);
  }

  std::shared_ptr<gpu::Texture> texture(int width, int height, uint8_t seed) {
    auto device = gpu::Device::systemDefault();
    if (!device) return nullptr;
    auto t = device->makeTexture(
        gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::BGRA8Unorm, width, height, false));
    std::vector<uint8_t> bytes(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + seed);
    t->replaceRegion(gpu::Region::make2D(0, 0, width, height), 0, bytes.data(),
                     static_cast<std::size_t>(width) * 4);
    return t;
  }

  TempDir scratch;
  CountingLoader loader;
  ConfinedFileProbe probe{{standIns, scratch.path().string()}};
};

TEST_F(NDIPublisherTest, CandidatesComeFromTheEnvironmentThenTheUsualFolders) {
  const std::string arch = LARKSPIRE_LIBRARY_ARCHITECTURE;
  auto env = fakeEnvironment({{"NDI_RUNTIME_DIR_V6", "/opt/ndi6"},
                              {"NDI_RUNTIME_DIR_V5", "/opt/ndi5"},
                              {"LARKSPIRE_PRIVATE_FRAMEWORKS_DIR", "/app/Frameworks"}});
  EXPECT_EQ(NDIPublisher::candidateRuntimePaths(env),
            (std::vector<std::string>{
                "/opt/ndi6/libndi.so.6", "/opt/ndi5/libndi.so.5", "/app/Frameworks/libndi.so.6",
                "/usr/local/lib/libndi.so.6", "/usr/lib/" + arch + "/libndi.so.6", "/usr/lib/libndi.so.6",
                "/usr/local/lib/libndi.so.5", "/usr/lib/" + arch + "/libndi.so.5", "/usr/lib/libndi.so.5"}));
  // Empty and relative values are skipped rather than searched relative to the working folder.
  auto loose = fakeEnvironment({{"NDI_RUNTIME_DIR_V6", ""},
                                {"NDI_RUNTIME_DIR_V5", "ndi"},
                                {"LARKSPIRE_PRIVATE_FRAMEWORKS_DIR", "/app/Frameworks"}});
  EXPECT_EQ(NDIPublisher::candidateRuntimePaths(loose).front(), "/app/Frameworks/libndi.so.6");
}

TEST_F(NDIPublisherTest, SearchOutcomes) {
  struct Case {
    const char* what;
    std::string v6, v5;
    bool starts;
    std::string path;  // of the runtime used
    std::optional<std::string> error;
    int closes;
  };
  const std::string empty = scratch.path().string();
  const Case cases[] = {
      {"V6 folder without a runtime, V5 working", empty, standIns + "/ok5", true,
       runtimeIn(standIns + "/ok5", 5), std::nullopt, 0},
      {"only a refusing runtime", standIns + "/refuse", "", false, "", refused, 1},
      {"refusing, then working", standIns + "/refuse", standIns + "/ok5", true,
       runtimeIn(standIns + "/ok5", 5), std::nullopt, 1},
      {"a function missing", standIns + "/missing", "", false, "", notFound, 1},
      {"no sender", standIns + "/nosender", "", false, runtimeIn(standIns + "/nosender"),
       "NDI sender could not be created", 0},
      {"nothing anywhere", empty, empty, false, "", notFound, 0},
  };
  for (const Case& c : cases) {
    loader = CountingLoader{};
    ConsoleCapture console;
    auto p = publisher(c.v6, c.v5);
    EXPECT_EQ(p->start(), c.starts) << c.what;
    EXPECT_EQ(p->isRunning(), c.starts) << c.what;
    EXPECT_EQ(p->lastError(), c.error) << c.what;
    EXPECT_EQ(p->runtimePath().value_or(""), c.path) << c.what;
    EXPECT_EQ(loader.closes, c.closes) << c.what;
    std::vector<std::string> lines;
    if (c.v6 == standIns + "/missing")
      lines.push_back("[NDI] Missing symbol NDIlib_send_destroy in " + runtimeIn(standIns + "/missing"));
    if (c.starts) lines.push_back("[NDI] Sending 'Larkspire' using " + c.path);
    EXPECT_EQ(console.lines(), lines) << c.what;
  }
}

TEST_F(NDIPublisherTest, AFailedRuntimeIsOpenedAgainOnlyOnceItsFileChanged) {
  const fs::path dir = scratch.path() / "v6";
  fs::create_directories(dir);
  auto p = publisher(dir.string());
  EXPECT_FALSE(p->start());
  EXPECT_EQ(p->lastError(), notFound);

  // A runtime installed later is found by the next start.
  const fs::path file = runtimeIn(dir.string());
  fs::copy_file(runtimeIn(standIns + "/refuse"), file);
  EXPECT_FALSE(p->start());
  EXPECT_EQ(p->lastError(), refused);
  EXPECT_EQ(loader.opens, 1);
  for (int tick = 0; tick < 3; ++tick) EXPECT_FALSE(p->start());
  EXPECT_EQ(loader.opens, 1) << "not reopened while unchanged";
  EXPECT_EQ(p->lastError(), refused) << "the earlier error stays";

  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  EXPECT_FALSE(p->start());
  EXPECT_EQ(loader.opens, 2);

  fs::remove(file);
  fs::copy_file(runtimeIn(standIns + "/ok"), file);
  EXPECT_TRUE(p->start());
  EXPECT_EQ(p->lastError(), std::nullopt);
  EXPECT_EQ(p->runtimePath(), file.string());
}

TEST_F(NDIPublisherTest, OneSenderAtATimeAndTheReceiverCount) {
  auto failing = publisher(standIns + "/nosender");
  EXPECT_FALSE(failing->start());
  EXPECT_FALSE(failing->start());
  EXPECT_EQ(count(*failing, ndiStandInCreateCalls), 2) << "create is tried again";
  EXPECT_EQ(count(*failing, ndiStandInInitializations), 1);
  EXPECT_EQ(failing->connectionCount(), 0);

  auto p = publisher(standIns + "/ok");
  EXPECT_EQ(p->connectionCount(), 0);
  ASSERT_TRUE(p->start());
  ASSERT_TRUE(p->start());
  EXPECT_EQ(count(*p, ndiStandInCreateCalls), 1);
  standIn<NdiStandInSetIntFn>(*p, "ndi_standin_set_connections")(3);
  EXPECT_EQ(p->connectionCount(), 3);
  ConsoleCapture console;
  p->stop();
  p->stop();
  EXPECT_EQ(console.lines(), std::vector<std::string>{"[NDI] Sender stopped"});
  EXPECT_EQ(p->connectionCount(), 0);
  // The runtime stays loaded: a new sender needs no new search.
  const int opens = loader.opens;
  ASSERT_TRUE(p->start());
  EXPECT_EQ(loader.opens, opens);
}

// What the stand-in was asked to create, one line per call, from the file it keeps for the test.
std::vector<std::string> settingsLog(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The NDI SDK documents the sender's settings: p_groups NULL places the source in the groups the
// machine is configured for (a group list of our own would hide it from receivers that look in
// those); clock_video true would rate-limit each send to the frame rate, holding the NDI queue,
// where the program's tick already paces the frames; clock_audio concerns audio, which is never
// sent.
TEST_F(NDIPublisherTest, TheSenderIsCreatedWithTheDocumentedDefaults) {
  const fs::path log = scratch.path() / "settings.log";
  setenv("NDI_STANDIN_SETTINGS_LOG", log.c_str(), 1);
  auto p = publisher(standIns + "/ok");
  const bool started = p->start();
  unsetenv("NDI_STANDIN_SETTINGS_LOG");
  ASSERT_TRUE(started);
  EXPECT_EQ(settingsLog(log), std::vector<std::string>{"send_create p_ndi_name=\"Larkspire\" p_groups=NULL "
                                                       "clock_video=false clock_audio=false"});
}

TEST_F(NDIPublisherTest, AFrameArrivingWhileOneIsInFlightIsDropped) {
  auto t = texture(64, 32, 1);
  if (!t) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
  auto p = publisher(standIns + "/ok");
  ASSERT_TRUE(p->start());
  standIn<NdiStandInSetIntFn>(*p, "ndi_standin_set_send_delay_ms")(200);
  p->send(t);
  std::thread other([&] { p->send(t); });  // as from the completion thread
  other.join();
  p->send(t);
  ASSERT_TRUE(eventually([&] { return count(*p, ndiStandInFramesReceived) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count(*p, ndiStandInSendsStarted), 1);

  // Once the send returned, the next frame is taken again; after stop, none is.
  standIn<NdiStandInSetIntFn>(*p, "ndi_standin_set_send_delay_ms")(0);
  p->send(t);
  ASSERT_TRUE(eventually([&] { return count(*p, ndiStandInFramesReceived) == 2; }));
  p->stop();
  p->send(t);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count(*p, ndiStandInSendsStarted), 2);
  EXPECT_EQ(count(*p, ndiStandInFaults), 0);
}

TEST_F(NDIPublisherTest, StopDuringASendWaitsForTheSendAndTheDestroyThenSaysSo) {
  auto t = texture(64, 32, 2);
  if (!t) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
  auto p = publisher(standIns + "/ok");
  ASSERT_TRUE(p->start());
  standIn<NdiStandInSetIntFn>(*p, "ndi_standin_set_send_delay_ms")(300);
  p->send(t);
  ASSERT_TRUE(eventually([&] { return count(*p, ndiStandInSendsStarted) == 1; }));

  // The destroy count as each line is printed.
  std::vector<std::pair<std::string, int64_t>> lines;
  auto countFn = standIn<NdiStandInCountFn>(*p, "ndi_standin_count");
  ConsoleSink previous = setConsoleSinkForTesting(
      [&](std::string_view line) { lines.emplace_back(line, countFn(ndiStandInSendersDestroyed)); });
  p->stop();
  setConsoleSinkForTesting(std::move(previous));
  EXPECT_EQ(count(*p, ndiStandInFramesReceived), 1) << "the send finished first";
  EXPECT_EQ(count(*p, ndiStandInSendersDestroyed), 1);
  EXPECT_EQ(count(*p, ndiStandInFaults), 0) << "no destroy during the send, no send after it";
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, int64_t>>{{"[NDI] Sender stopped", 1}}));
  EXPECT_FALSE(p->isRunning());
}

TEST_F(NDIPublisherTest, OutputFrameFieldsAndBytes) {
  auto t = texture(1920, 1080, 3);
  if (!t) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
  auto p = publisher(standIns + "/ok");
  ASSERT_TRUE(p->start());
  // Handed over from a command buffer's completion, as the offscreen output does.
  auto buffer = t->device()->makeCommandQueue()->makeCommandBuffer();
  buffer->addCompletedHandler([&](gpu::CommandBuffer&) { p->send(t); });
  buffer->commit();
  buffer->waitUntilCompleted();
  ASSERT_TRUE(eventually([&] { return count(*p, ndiStandInFramesReceived) == 1; }));

  NDIlib_video_frame_v2_t frame{};
  std::vector<uint8_t> received(1920u * 1080u * 4u);
  EXPECT_EQ(
      standIn<NdiStandInLastFrameFn>(*p, "ndi_standin_last_frame")(&frame, received.data(), received.size()),
      received.size());
  EXPECT_EQ(frame.xres, 1920);
  EXPECT_EQ(frame.yres, 1080);
  EXPECT_EQ(frame.line_stride_in_bytes, 7680);
  EXPECT_EQ(frame.FourCC, 0x41524742u);
  EXPECT_EQ(frame.frame_rate_N, 60);
  EXPECT_EQ(frame.frame_rate_D, 1);
  EXPECT_EQ(frame.picture_aspect_ratio, 1920.0f / 1080.0f);
  EXPECT_FLOAT_EQ(frame.picture_aspect_ratio, 1.7777778f);
  EXPECT_EQ(frame.frame_format_type, NDIlib_frame_format_type_progressive);
  EXPECT_EQ(frame.timecode, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(frame.p_metadata, nullptr);
  EXPECT_EQ(frame.timestamp, 0);

  std::vector<uint8_t> expected(received.size());
  t->getBytes(expected.data(), 7680, gpu::Region::make2D(0, 0, 1920, 1080), 0);
  EXPECT_TRUE(received == expected) << "the texture's bytes, row 0 first";
}

TEST_F(NDIPublisherTest, DiscoveryFindsTheRunningSenderByItsNetworkName) {
  auto p = publisher(standIns + "/ok");
  ASSERT_TRUE(p->start());
  auto create = standIn<decltype(&NDIlib_find_create_v2)>(*p, "NDIlib_find_create_v2");
  auto wait = standIn<decltype(&NDIlib_find_wait_for_sources)>(*p, "NDIlib_find_wait_for_sources");
  auto sources = standIn<decltype(&NDIlib_find_get_current_sources)>(*p, "NDIlib_find_get_current_sources");
  auto destroy = standIn<decltype(&NDIlib_find_destroy)>(*p, "NDIlib_find_destroy");
  const NDIlib_find_create_t settings{true, nullptr, nullptr};
  NDIlib_find_instance_t finder = create(&settings);
  ASSERT_NE(finder, nullptr);
  EXPECT_TRUE(wait(finder, 500));
  uint32_t n = 0;
  const NDIlib_source_t* list = sources(finder, &n);
  ASSERT_EQ(n, 1u);
  const std::string name = list[0].p_ndi_name;
  EXPECT_EQ(name.substr(name.size() - std::string(" (Larkspire)").size()), " (Larkspire)");

  // As the SDK documents it, a finder made not to show local sources lists none of this
  // machine's senders.
  const NDIlib_find_create_t remoteOnly{false, nullptr, nullptr};
  NDIlib_find_instance_t remote = create(&remoteOnly);
  ASSERT_NE(remote, nullptr);
  wait(remote, 0);
  sources(remote, &n);
  EXPECT_EQ(n, 0u);
  destroy(remote);

  p->stop();
  EXPECT_TRUE(wait(finder, 500)) << "the list changed";
  sources(finder, &n);
  EXPECT_EQ(n, 0u);
  destroy(finder);

  auto none = publisher(standIns + "/nofinder");
  ASSERT_TRUE(none->start());
  EXPECT_EQ(standIn<decltype(&NDIlib_find_create_v2)>(*none, "NDIlib_find_create_v2")(&settings), nullptr);
}

}  // namespace
}  // namespace larkspire
