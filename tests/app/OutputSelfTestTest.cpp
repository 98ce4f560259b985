// The output self-test: its steps and transcript over fake publishers (every outcome of the Syphon
// and NDI checks), its PNG of a received frame (composed over grey, written without following a
// planted link) and its lists of names from other processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>

#include "PngFile.h"
#include "TestSupport.h"
#include "core/FaceTrackingState.h"
#include "gpu/GPUDevice.h"
#include "outputs/OutputSelfTest.h"
#include "platform/Defaults.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Server = OutputSelfTest::SyphonProbe::Server;

// What the fakes did, in order.
using Journal = std::vector<std::string>;

class FakeSyphon final : public OutputSelfTest::SyphonProbe {
 public:
  explicit FakeSyphon(Journal& journal) : journal_(journal) {}

  bool loaded = true;  // the framework (and its directory class) was found
  bool clientClass = true;
  bool connects = true;
  int framesAfter = 3;  // attempts before the first frame; -1: never
  std::vector<Server> listed{{"Larkspire", "larkspire", nullptr}};
  std::shared_ptr<gpu::Texture> frame;
  int clientsLive = 0;

  std::string serverName() const override { return "Larkspire"; }
  std::optional<std::string> frameworkPath() const override {
    return loaded ? std::optional<std::string>("/stage/Syphon.framework") : std::nullopt;
  }
  bool hasClients() override { return clientsLive > 0; }
  void stopPublisher() override { journal_.push_back("syphon stop"); }
  bool hasDirectoryClass() override { return loaded; }
  void openSharedDirectory() override { journal_.push_back("directory"); }
  std::vector<Server> servers() override { return listed; }
  bool hasClientClass() override { return clientClass; }
  std::unique_ptr<Client> connect(const Server& server, const std::shared_ptr<gpu::Device>&) override {
    journal_.push_back("connect " + server.name.value_or("?"));
    if (!connects) return nullptr;
    return std::make_unique<FakeClient>(*this);
  }

 private:
  struct FakeClient final : Client {
    explicit FakeClient(FakeSyphon& owner) : owner_(owner) { ++owner_.clientsLive; }
    ~FakeClient() override { --owner_.clientsLive; }
    std::shared_ptr<gpu::Texture> newFrameImage() override {
      const int asked = asked_++;
      return owner_.framesAfter >= 0 && asked >= owner_.framesAfter ? owner_.frame : nullptr;
    }
    FakeSyphon& owner_;
    int asked_ = 0;
  };

  Journal& journal_;
};

class FakeNDI final : public OutputSelfTest::NDIProbe {
 public:
  explicit FakeNDI(Journal& journal) : journal_(journal) {}

  bool loaded = true;
  bool finderStarts = true;
  // What each attempt lists; the last entry repeats.
  std::vector<std::vector<std::string>> attempts{{"HOST (Larkspire)"}};
  int waits = 0;
  int findersLive = 0;

  std::string sourceName() const override { return "Larkspire"; }
  std::optional<std::string> runtimePath() const override {
    return loaded ? std::optional<std::string>("/stage/libndi.so.6") : std::nullopt;
  }
  void stopPublisher() override { journal_.push_back("ndi stop"); }
  bool hasFinderFunctions() override { return loaded; }
  std::unique_ptr<Finder> startFinder() override {
    if (!finderStarts) return nullptr;
    return std::make_unique<FakeFinder>(*this);
  }

 private:
  struct FakeFinder final : Finder {
    explicit FakeFinder(FakeNDI& owner) : owner_(owner) { ++owner_.findersLive; }
    ~FakeFinder() override { --owner_.findersLive; }
    void waitForSources(uint32_t timeoutMs) override {
      EXPECT_EQ(timeoutMs, 500u);
      ++owner_.waits;
    }
    std::vector<std::string> currentSources() override {
      const std::size_t i = std::min<std::size_t>(owner_.waits - 1, owner_.attempts.size() - 1);
      return owner_.attempts[i];
    }
    FakeNDI& owner_;
  };

  Journal& journal_;
};

// The test over fakes, on a show state of its own whose stored NDI switch is off.
struct SelfTestRig {
  SelfTestRig() { store.set("ndiOutputEnabled", false); }

  std::vector<std::string> run() {
    testing::ConsoleCapture capture;
    OutputSelfTest::Services services{state,
                                      [this] {
                                        ++frames;
                                        if (frames == 1) journal.push_back("first frame");
                                      },
                                      [this](double seconds) { waited += seconds; },
                                      device,
                                      syphon,
                                      ndi};
    auto watch = state.isNDIActive.subscribe([this](const bool& on) { ndiSwitch.push_back(on); });
    OutputSelfTest::run(outputDirectory, services);
    return capture.lines();
  }

  std::string png() const { return (dir.path() / "syphon_received.png").string(); }

  Defaults store;
  FaceTrackingState state{store, [] { return 0.0; }, [] { return std::string("127.0.0.1"); }};
  Journal journal;
  FakeSyphon syphon{journal};
  FakeNDI ndi{journal};
  std::shared_ptr<gpu::Device> device = gpu::Device::systemDefault();
  TempDir dir;
  std::string outputDirectory = dir.path().string();
  int frames = 0;
  double waited = 0;
  std::vector<bool> ndiSwitch;
};

// A 1920 x 1080 frame: transparent but for an opaque white centre.
std::shared_ptr<gpu::Texture> outputFrame(const std::shared_ptr<gpu::Device>& device) {
  auto descriptor =
      gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::BGRA8Unorm, 1920, 1080, false);
  descriptor.storageMode = gpu::StorageMode::Shared;
  auto texture = device->makeTexture(descriptor);
  std::vector<uint8_t> pixels(1920 * 1080 * 4, 0);
  for (int y = 440; y < 640; ++y)
    for (int x = 860; x < 1060; ++x) std::fill_n(&pixels[(y * 1920 + x) * 4], 4, 255);
  texture->replaceRegion(gpu::Region::make2D(0, 0, 1920, 1080), 0, pixels.data(), 1920 * 4);
  return texture;
}

TEST(OutputSelfTestRun, BothOutputsWorking) {
  SelfTestRig t;
  if (!t.device) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
  t.syphon.frame = outputFrame(t.device);
  t.state.syphonStatus = std::string("Syphon: ready, waiting for a client");
  t.state.ndiStatus = std::string("NDI: sending, no receivers yet");
  const std::vector<std::string> lines = t.run();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[selftest] Syphon: ready, waiting for a client",
                       "[selftest] NDI: sending, no receivers yet",
                       "[selftest] Syphon framework: /stage/Syphon.framework",
                       "[selftest] NDI runtime: /stage/libndi.so.6",
                       R"~([selftest] Syphon directory sees 1 server(s): ["larkspire / Larkspire"])~",
                       "[selftest] Syphon client received a 1920x1080 frame, hasClients=true",
                       "[selftest] RESULT Syphon: OK (frame saved to syphon_received.png)",
                       R"~([selftest] NDI discovery sees: ["HOST (Larkspire)"])~",
                       "[selftest] RESULT NDI: OK, source is discoverable",
                   }));
  // Warm-up, the frames until the fourth asks for one, one discovery attempt; the publishers are
  // stopped Syphon first, after the client has gone.
  EXPECT_EQ(t.frames, 30 + 4 + 1);
  EXPECT_NEAR(t.waited, 1.5 + 1.0 + 4 * 0.05, 1e-9);
  EXPECT_EQ(t.journal, (Journal{"first frame", "directory", "connect Larkspire", "syphon stop", "ndi stop"}));
  EXPECT_EQ(t.syphon.clientsLive, 0);
  EXPECT_EQ(t.ndi.findersLive, 0);

  // The switches: both on for the run, the NDI switch back off (and stored so) afterwards.
  EXPECT_TRUE(t.state.isSyphonActive());
  EXPECT_EQ(t.ndiSwitch, (std::vector<bool>{true, false}));
  EXPECT_EQ(t.store.object("ndiOutputEnabled"), DefaultsValue(false));
  EXPECT_FLOAT_EQ(t.state.blendshapes().at("jawOpen"), 0.4f);

  const auto image = testing::readPng(t.png());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 1920);
  EXPECT_EQ(image->height, 1080);
  EXPECT_EQ(image->pixel(0, 0)[0], 89);
  EXPECT_EQ(image->pixel(960, 540)[0], 255);
}

TEST(OutputSelfTestRun, EveryOutcomeOfTheTwoChecks) {
  const auto device = gpu::Device::systemDefault();
  if (!device) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
  const std::string visible = R"~([selftest] Syphon directory sees 1 server(s): ["larkspire / Larkspire"])~";
  const std::string foundList = R"~([selftest] NDI discovery sees: ["HOST (Larkspire)"])~";
  const std::string found = "[selftest] RESULT NDI: OK, source is discoverable";
  const std::string saved = "[selftest] RESULT Syphon: OK (frame saved to syphon_received.png)";
  const std::string received = "[selftest] Syphon client received a 1920x1080 frame, hasClients=true";
  struct Case {
    std::string name;
    std::function<void(SelfTestRig&)> setUp;
    std::vector<std::string> syphonLines;
    std::vector<std::string> ndiLines;
    bool pictureSaved = false;
  };
  const std::vector<Case> cases = {
      {"no Syphon framework, no NDI runtime",
       [](SelfTestRig& t) { t.syphon.loaded = t.ndi.loaded = false; },
       {"[selftest] Syphon: server directory class not available"},
       {"[selftest] RESULT NDI: runtime not loaded, nothing to check"}},
      {"no device",
       [](SelfTestRig& t) { t.device = nullptr; },
       {"[selftest] Syphon: server directory class not available"},
       {foundList, found}},
      {"only another application's server, named escaped",
       [](SelfTestRig& t) {
         t.syphon.listed = {{"Main\n", std::nullopt, nullptr}, {std::nullopt, "OBS", nullptr}};
       },
       {R"~([selftest] Syphon directory sees 2 server(s): ["? / Main\n", "OBS / ?"])~",
        "[selftest] RESULT Syphon: our server is NOT visible to other apps"},
       {foundList, found}},
      {"no client class",
       [](SelfTestRig& t) { t.syphon.clientClass = false; },
       {visible, "[selftest] RESULT Syphon: our server is NOT visible to other apps"},
       {foundList, found}},
      {"client refused",
       [](SelfTestRig& t) { t.syphon.connects = false; },
       {visible, "[selftest] RESULT Syphon: visible, but a client could not connect"},
       {foundList, found}},
      {"no frame arrives",
       [](SelfTestRig& t) { t.syphon.framesAfter = -1; },
       {visible, "[selftest] RESULT Syphon: visible, client connected but no frame arrived"},
       {foundList, found}},
      {"the picture cannot be written",
       [](SelfTestRig& t) {
         t.outputDirectory = (t.dir.path() / "a-file").string();
         std::ofstream(t.outputDirectory) << "not a folder";
       },
       {visible, received,
        "[selftest] RESULT Syphon: frame received, but syphon_received.png could not be written"},
       {foundList, found}},
      {"no finder",
       [](SelfTestRig& t) { t.ndi.finderStarts = false; },
       {visible, received, saved},
       {"[selftest] RESULT NDI: could not start discovery"},
       true},
      {"only other sources; the last list that had any is shown",
       [](SelfTestRig& t) {
         t.ndi.attempts = {{"HOST (Cam)", ""}, {}};
       },
       {visible, received, saved},
       {R"~([selftest] NDI discovery sees: ["HOST (Cam)"])~", "[selftest] RESULT NDI: source NOT discovered"},
       true},
      {"ours within a longer name after empty lists",
       [](SelfTestRig& t) {
         t.ndi.attempts = {{}, {}, {"OTHER (Cam)", "STAGE-PC (Larkspire backup)"}};
       },
       {visible, received, saved},
       {R"~([selftest] NDI discovery sees: ["OTHER (Cam)", "STAGE-PC (Larkspire backup)"])~", found},
       true},
      {"a name that would forge a result line",
       [](SelfTestRig& t) { t.ndi.attempts = {{"x\n[selftest] RESULT NDI: OK, source is discoverable"}}; },
       {visible, received, saved},
       {R"~([selftest] NDI discovery sees: ["x\n[selftest] RESULT NDI: OK, source is discoverable"])~",
        "[selftest] RESULT NDI: source NOT discovered"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelfTestRig t;
    c.setUp(t);
    t.syphon.frame = outputFrame(device);
    std::vector<std::string> lines = t.run();
    ASSERT_GE(lines.size(), 2u);
    lines.erase(lines.begin(), lines.begin() + 2);  // the two status lines
    std::vector<std::string> expected = {
        std::string("[selftest] Syphon framework: ") + (t.syphon.loaded ? "/stage/Syphon.framework" : "none"),
        std::string("[selftest] NDI runtime: ") + (t.ndi.loaded ? "/stage/libndi.so.6" : "none")};
    expected.insert(expected.end(), c.syphonLines.begin(), c.syphonLines.end());
    expected.insert(expected.end(), c.ndiLines.begin(), c.ndiLines.end());
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(fs::exists(t.png()), c.pictureSaved);
    // Whatever happened, the client and the finder are gone and both publishers stopped.
    EXPECT_EQ(t.syphon.clientsLive, 0);
    EXPECT_EQ(t.ndi.findersLive, 0);
    EXPECT_EQ(t.journal.back(), "ndi stop");
    EXPECT_EQ(t.store.object("ndiOutputEnabled"), DefaultsValue(false));
  }
}

TEST(OutputSelfTestPicture, PremultipliedPixelsAreDrawnOverOpaqueGrey) {
  struct Case {
    std::array<uint8_t, 4> bgra;
    std::array<uint8_t, 4> composed;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {89, 89, 89, 255}},           // transparent: the grey
      {{10, 20, 30, 255}, {10, 20, 30, 255}},      // opaque: unchanged
      {{64, 0, 32, 128}, {108, 44, 76, 255}},      // half covered: 89 * 127 / 255 = 44.3 of grey
      {{250, 250, 250, 0}, {255, 255, 255, 255}},  // not premultiplied: clamped, never wrapped
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 4> pixel = c.bgra;
    OutputSelfTest::composeOverGrey(pixel);
    EXPECT_EQ(pixel, c.composed) << int(c.bgra[0]) << "," << int(c.bgra[3]);
  }
}

TEST(OutputSelfTestPicture, NamesAreListedQuotedAndEscaped) {
  EXPECT_EQ(OutputSelfTest::labelList({}), "[]");
  EXPECT_EQ(OutputSelfTest::labelList({"larkspire / Larkspire", "OBS / Main"}),
            R"~(["larkspire / Larkspire", "OBS / Main"])~");
  // A name cannot end the line, forge a result line or reach the terminal.
  EXPECT_EQ(OutputSelfTest::labelList({"x\"\n[selftest] RESULT NDI: OK\x1b[2J"}),
            R"~(["x\"\n[selftest] RESULT NDI: OK\u{1B}[2J"])~");
}

class OutputSelfTestFile : public ::testing::Test {
 protected:
  void SetUp() override {
    device = gpu::Device::systemDefault();
    if (!device) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
    // 3 x 2, top row: transparent, opaque red, half-covered blue; bottom row: opaque white.
    const uint8_t pixels[] = {0,   0,   0,   0,   0,   0,   255, 255, 128, 0,   0,   128,
                              255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    auto descriptor = gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::BGRA8Unorm, 3, 2, false);
    descriptor.storageMode = gpu::StorageMode::Shared;
    texture = device->makeTexture(descriptor);
    texture->replaceRegion(gpu::Region::make2D(0, 0, 3, 2), 0, pixels, 12);
  }

  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
    return out;
  }

  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<gpu::Texture> texture;
  TempDir dir;
  std::string path = (dir.path() / "syphon_received.png").string();
};

TEST_F(OutputSelfTestFile, FrameIsSavedOpaqueOverGreyRowsTopFirst) {
  ASSERT_TRUE(OutputSelfTest::writePNG(texture, path, device));
  const auto image = testing::readPng(path);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 3);
  ASSERT_EQ(image->height, 2);
  auto rgba = [&](int x, int y) {
    const uint8_t* p = image->pixel(x, y);
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(rgba(0, 0), (std::array<int, 4>{89, 89, 89, 255}));
  EXPECT_EQ(rgba(1, 0), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(rgba(2, 0), (std::array<int, 4>{44, 44, 172, 255}));
  EXPECT_EQ(rgba(0, 1), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(entries(), std::vector<fs::path>{"syphon_received.png"});  // no temporary file left
}

TEST_F(OutputSelfTestFile, PlantedLinkIsReplacedNotFollowed) {
  const fs::path victim = dir.path() / "victim.txt";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, path);
  ASSERT_TRUE(OutputSelfTest::writePNG(texture, path, device));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_TRUE(testing::readPng(path));
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST_F(OutputSelfTestFile, ExistingFileIsOverwrittenAndAMissingFolderFailsCleanly) {
  std::ofstream(path) << "old";
  ASSERT_TRUE(OutputSelfTest::writePNG(texture, path, device));
  EXPECT_TRUE(testing::readPng(path));

  EXPECT_FALSE(OutputSelfTest::writePNG(texture, (dir.path() / "missing" / "x.png").string(), device));
  EXPECT_EQ(entries(), std::vector<fs::path>{"syphon_received.png"});
}

}  // namespace
}  // namespace larkspire
