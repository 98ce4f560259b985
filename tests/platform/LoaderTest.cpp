#include <gtest/gtest.h>

#include "LoaderFakes.h"
#include "TestSupport.h"
#include "platform/Loader.h"

namespace larkspire {
namespace {

using testing::ConsoleCapture;
using testing::fakeEnvironment;
using testing::FakeLoader;

TEST(Loader, NamesAreDerivedMechanically) {
  struct Case {
    const char* className;
    const char* selector;
    const char* symbol;
  };
  const Case cases[] = {
      {"SyphonMetalServer", "alloc", "SyphonMetalServer_alloc"},
      {"SyphonMetalServer", "initWithName:device:options:", "SyphonMetalServer_initWithName_device_options"},
      {"SyphonMetalServer", "publishFrameTexture:onCommandBuffer:imageRegion:flipped:",
       "SyphonMetalServer_publishFrameTexture_onCommandBuffer_imageRegion_flipped"},
      {"SyphonMetalClient", "newFrameImage", "SyphonMetalClient_newFrameImage"},
      {"SyphonServerDirectory", "servers", "SyphonServerDirectory_servers"},
  };
  for (const Case& c : cases) EXPECT_EQ(methodSymbolName(c.className, c.selector), c.symbol);
  EXPECT_EQ(classSymbolName("SyphonMetalServer"), "SyphonMetalServer_class");
  EXPECT_EQ(frameworkExecutablePath("/opt/Frameworks/Syphon.framework"),
            "/opt/Frameworks/Syphon.framework/Syphon");
  EXPECT_EQ(frameworkExecutablePath("/opt/Frameworks/Syphon.framework/"),
            "/opt/Frameworks/Syphon.framework/Syphon");
}

TEST(Loader, OneLinePerMissingSymbolAndOnlyRequiredOnesFail) {
  int present = 0;
  FakeLoader loader;
  loader.addLibrary("/lib/x.so", {{"present", &present}});
  void* handle = loader.open("/lib/x.so");
  void *a = nullptr, *b = reinterpret_cast<void*>(1), *c = reinterpret_cast<void*>(1);
  const RuntimeSymbol optionalMissing[] = {{"present", true, &a}, {"optional", false, &b}};
  ConsoleCapture console;
  EXPECT_TRUE(resolveSymbols(loader, handle, optionalMissing, "NDI", "/lib/x.so"));
  EXPECT_EQ(a, &present);
  EXPECT_EQ(b, nullptr);
  const RuntimeSymbol requiredMissing[] = {{"required", true, &c}};
  EXPECT_FALSE(resolveSymbols(loader, handle, requiredMissing, "NDI", "/lib/x\n.so"));
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"[NDI] Missing symbol optional in /lib/x.so",
                                                       "[NDI] Missing symbol required in /lib/x\\x0a.so"}));
}

TEST(Loader, OnlyAbsoluteEnvironmentPathsCount) {
  auto env = fakeEnvironment({{"EMPTY", ""}, {"RELATIVE", "lib"}, {"ABSOLUTE", "/opt/ndi"}});
  EXPECT_EQ(absolutePathFromEnvironment(env, "UNSET"), std::nullopt);
  EXPECT_EQ(absolutePathFromEnvironment(env, "EMPTY"), std::nullopt);
  EXPECT_EQ(absolutePathFromEnvironment(env, "RELATIVE"), std::nullopt);
  EXPECT_EQ(absolutePathFromEnvironment(env, "ABSOLUTE"), "/opt/ndi");

  EXPECT_EQ(privateFrameworksPath(fakeEnvironment({{"LARKSPIRE_PRIVATE_FRAMEWORKS_DIR", "/stage"}})),
            "/stage");
  // Otherwise the folder beside the executable.
  auto beside = privateFrameworksPath(fakeEnvironment({{"LARKSPIRE_PRIVATE_FRAMEWORKS_DIR", "relative"}}));
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->substr(beside->rfind('/')), "/Frameworks");
  EXPECT_EQ(beside->front(), '/');
}

}  // namespace
}  // namespace larkspire
