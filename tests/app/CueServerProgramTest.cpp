// The program's cue server as its composition root wires it: handed to the show state, so that
// turning the cue switch on starts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"
#include "platform/Defaults.h"

namespace larkspire {
namespace {

// The verification suite turns the stored switch off, on, off by remote command and on again;
// the server opens the stored port.
TEST(SharedCueServer, TheSwitchStartsItInTheProgram) {
  testing::TempDir dir;
  const std::filesystem::path settings = dir.path() / "defaults.json";
  const uint16_t port = testing::freeUdpPort();
  {
    Defaults store(settings);
    store.set("oscCuePort", DefaultsValue(int64_t{port}));
    store.set("isOSCEnabled", DefaultsValue(false));
  }
  const testing::ChildResult result =
      testing::runChild(LARKSPIRE_BINARY, {"--run-tests"}, {{"LARKSPIRE_DEFAULTS", settings.string()}});
  EXPECT_EQ(result.exitStatus, 0) << result.errors;
  const std::vector<std::string> lines = testing::splitLines(result.output);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[QLabOSCServer] QLab Remote Cue listener active on UDP port " + std::to_string(port)),
            lines.end())
      << result.output;
}

}  // namespace
}  // namespace larkspire
