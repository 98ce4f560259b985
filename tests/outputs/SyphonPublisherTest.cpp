// The framework search, the server's lifecycle and the failure texts, over a fake framework.
#include <gtest/gtest.h>

#include "LoaderFakes.h"
#include "TestSupport.h"
#include "gpu/GPUDevice.h"
#include "outputs/SyphonPublisher.h"
#include "outputs/SyphonRuntime.h"

namespace larkspire {
namespace {

using testing::ConsoleCapture;
using testing::fakeEnvironment;
using testing::FakeFileProbe;
using testing::FakeLoader;

// What the fake server class was asked.
struct FakeServer {
  int allocs = 0, inits = 0, publishes = 0, stops = 0, releases = 0;
  bool initFails = false;
  int hasClientsAnswer = 0;
  std::string name;
  double region[4] = {};
  int flipped = -1;
  LksTexture texture{};
};
FakeServer fake;
int serverObject;
int classTag;

const void* fakeClass() {
  return &classTag;
}
void* fakeAlloc() {
  ++fake.allocs;
  return &serverObject;
}
void* fakeInit(void* self, const char* name, void*, const void*) {
  ++fake.inits;
  fake.name = name;
  return fake.initFails ? nullptr : self;
}
void fakePublish(void*, const LksTexture* texture, LksCommandBuffer*, double x, double y, double w, double h,
                 int flipped) {
  ++fake.publishes;
  fake.texture = *texture;
  fake.region[0] = x, fake.region[1] = y, fake.region[2] = w, fake.region[3] = h;
  fake.flipped = flipped;
}
void fakeStop(void*) {
  ++fake.stops;
}
int fakeHasClients(void*) {
  return fake.hasClientsAnswer;
}
void fakeRelease(void*) {
  ++fake.releases;
}

FakeLoader::Symbols serverSymbols() {
  return {{"SyphonMetalServer_class", reinterpret_cast<void*>(fakeClass)},
          {"SyphonMetalServer_alloc", reinterpret_cast<void*>(fakeAlloc)},
          {"SyphonMetalServer_initWithName_device_options", reinterpret_cast<void*>(fakeInit)},
          {"SyphonMetalServer_publishFrameTexture_onCommandBuffer_imageRegion_flipped",
           reinterpret_cast<void*>(fakePublish)},
          {"SyphonMetalServer_stop", reinterpret_cast<void*>(fakeStop)},
          {"SyphonMetalServer_hasClients", reinterpret_cast<void*>(fakeHasClients)},
          {"SyphonObject_release", reinterpret_cast<void*>(fakeRelease)}};
}

const std::string privateBundle = "/app/Frameworks/Syphon.framework";
const std::string localBundle = "/usr/local/lib/Syphon.framework";
const std::string homeBundle = "/home/u/.local/lib/Syphon.framework";

class SyphonPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override { fake = FakeServer{}; }

  // A framework installed as a bundle at `path` with the given symbols.
  void install(const std::string& path, FakeLoader::Symbols symbols) {
    probe.addDirectory(path);
    probe.addFile(path + "/Syphon");
    loader.addLibrary(path + "/Syphon", std::move(symbols));
  }

  FakeFileProbe probe;
  FakeLoader loader;
  EnvReader env =
      fakeEnvironment({{"LARKSPIRE_PRIVATE_FRAMEWORKS_DIR", "/app/Frameworks"}, {"HOME", "/home/u"}});
};

TEST_F(SyphonPublisherTest, CandidatesInOrder) {
  EXPECT_EQ(SyphonPublisher::candidateFrameworkPaths(env),
            (std::vector<std::string>{privateBundle, localBundle, homeBundle,
                                      "/Applications/QLab.app/Contents/Frameworks/Syphon.framework",
                                      "/Applications/OBS.app/Contents/Frameworks/Syphon.framework"}));
  // A relative home is no place to load code from.
  auto relativeHome =
      fakeEnvironment({{"LARKSPIRE_PRIVATE_FRAMEWORKS_DIR", "/app/Frameworks"}, {"HOME", "u"}});
  EXPECT_EQ(SyphonPublisher::candidateFrameworkPaths(relativeHome).size(), 4u);
}

TEST_F(SyphonPublisherTest, SearchSkipsWhatIsMissingAndKeepsABundleWithoutTheClassLoaded) {
  // The first candidate is absent; the second loads but lacks the class; the third has it.
  install(localBundle, {{"unrelated", &classTag}});
  install(homeBundle, serverSymbols());
  SyphonPublisher publisher(loader, probe, env);
  ConsoleCapture console;
  ASSERT_TRUE(publisher.start(nullptr));
  EXPECT_EQ(publisher.frameworkPath(), homeBundle);
  EXPECT_EQ(loader.opens, 2);
  EXPECT_EQ(loader.closes, 0);
  EXPECT_EQ(fake.name, "Larkspire");

  // A second server: no second search.
  publisher.stop();
  const int probed = probe.calls, opened = loader.opens;
  ASSERT_TRUE(publisher.start(nullptr));
  EXPECT_EQ(probe.calls, probed);
  EXPECT_EQ(loader.opens, opened);
  EXPECT_EQ(fake.inits, 2);
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{
                "[Syphon] Missing symbol SyphonMetalServer_class in " + localBundle + "/Syphon",
                "[Syphon] Server 'Larkspire' started using " + homeBundle, "[Syphon] Server stopped",
                "[Syphon] Server 'Larkspire' started using " + homeBundle}));
}

TEST_F(SyphonPublisherTest, AbsentFrameworkIsSearchedForOnce) {
  probe.addDirectory(privateBundle);  // a folder without its executable is no bundle
  SyphonPublisher publisher(loader, probe, env);
  ConsoleCapture console;
  EXPECT_FALSE(publisher.start(nullptr));
  EXPECT_EQ(publisher.lastError(), "Syphon.framework not found (looked in the app bundle, QLab and OBS)");
  const int probed = probe.calls, loaded = loader.calls();
  EXPECT_FALSE(publisher.start(nullptr));
  EXPECT_EQ(probe.calls, probed);
  EXPECT_EQ(loader.calls(), loaded);
  EXPECT_EQ(publisher.frameworkPath(), std::nullopt);
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(SyphonPublisherTest, LifecycleAndClientAnswer) {
  install(privateBundle, serverSymbols());
  SyphonPublisher publisher(loader, probe, env);
  ConsoleCapture console;
  EXPECT_FALSE(publisher.hasClients());
  publisher.stop();  // nothing to stop: no line
  EXPECT_TRUE(console.lines().empty());

  ASSERT_TRUE(publisher.start(nullptr));
  ASSERT_TRUE(publisher.start(nullptr));
  EXPECT_EQ(fake.inits, 1);
  EXPECT_TRUE(publisher.isRunning());
  for (auto [answer, expected] : {std::pair{1, true}, {0, false}, {2, false}}) {
    fake.hasClientsAnswer = answer;
    EXPECT_EQ(publisher.hasClients(), expected) << answer;
  }
  publisher.stop();
  EXPECT_FALSE(publisher.isRunning());
  EXPECT_FALSE(publisher.hasClients());
  EXPECT_EQ(fake.stops, 1);
  EXPECT_EQ(fake.releases, 1);
}

TEST_F(SyphonPublisherTest, ServerThatCannotBeCreatedIsTriedAgain) {
  install(privateBundle, serverSymbols());
  SyphonPublisher publisher(loader, probe, env);
  ConsoleCapture console;
  fake.initFails = true;
  EXPECT_FALSE(publisher.start(nullptr));
  EXPECT_EQ(publisher.lastError(), "Syphon server could not be created");
  EXPECT_TRUE(console.lines().empty());
  fake.initFails = false;
  EXPECT_TRUE(publisher.start(nullptr));
  EXPECT_EQ(publisher.lastError(), std::nullopt);
  EXPECT_EQ(fake.inits, 2);
}

// A framework that says why adds it to the text, as one line; an empty reason adds nothing.
TEST_F(SyphonPublisherTest, TheFrameworksReasonFollowsTheTextOnOneLine) {
  static const char* reason = nullptr;
  FakeLoader::Symbols symbols = serverSymbols();
  symbols["SyphonMetalServer_initFailureReason"] =
      reinterpret_cast<void*>(+[]() -> const char* { return reason; });
  install(privateBundle, symbols);
  SyphonPublisher publisher(loader, probe, env);
  fake.initFails = true;
  for (auto [said, text] :
       {std::pair<const char*, std::string>{"/run/x is a symbolic link", ": /run/x is a symbolic link"},
        {"/run/a\n[selftest] RESULT", ": /run/a\\x0a[selftest] RESULT"},
        {"", ""},
        {nullptr, ""}}) {
    reason = said;
    EXPECT_FALSE(publisher.start(nullptr));
    EXPECT_EQ(publisher.lastError(), "Syphon server could not be created" + text) << text;
  }
}

TEST_F(SyphonPublisherTest, PublishesTheWholeTextureFlippedAndNothingAfterStop) {
  auto device = gpu::Device::systemDefault();
  if (!device) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
  auto texture = device->makeTexture(
      gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::BGRA8Unorm, 64, 32, false));
  ASSERT_TRUE(texture);
  auto buffer = device->makeCommandQueue()->makeCommandBuffer();

  install(privateBundle, serverSymbols());
  SyphonPublisher publisher(loader, probe, env);
  publisher.publish(texture, *buffer);  // no server yet
  ASSERT_TRUE(publisher.start(device));
  publisher.publish(texture, *buffer);
  EXPECT_EQ(fake.publishes, 1);
  EXPECT_EQ(fake.region[0], 0);
  EXPECT_EQ(fake.region[1], 0);
  EXPECT_EQ(fake.region[2], 64);
  EXPECT_EQ(fake.region[3], 32);
  EXPECT_EQ(fake.flipped, 1);
  EXPECT_EQ(fake.texture.width, 64);
  EXPECT_EQ(fake.texture.height, 32);
  publisher.stop();
  publisher.publish(texture, *buffer);
  EXPECT_EQ(fake.publishes, 1);
}

}  // namespace
}  // namespace larkspire
