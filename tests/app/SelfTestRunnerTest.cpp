// The verification suite: the whole transcript of the program's run, the stored settings it leaves
// as they were, and a broken check that fails without stopping the suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "ChildProcess.h"
#include "TestSupport.h"
#include "app/SelfTestRunner.h"
#include "core/FaceTrackingState.h"
#include "core/cues/CharacterAnimationController.h"
#include "core/network/OSCCommandCatalog.h"
#include "core/network/QLabOSCServer.h"
#include "platform/Defaults.h"

namespace larkspire {
namespace {

using testing::ChildResult;
using testing::ConsoleCapture;
using testing::splitLines;
using testing::TempDir;

std::vector<std::string> goldenTranscript() {
  std::ifstream in(LARKSPIRE_SUITE_TRANSCRIPT);
  std::stringstream text;
  text << in.rdbuf();
  return splitLines(text.str());
}

// Stored settings that the suite changes as it runs: the cue switch off, a look, the ghost; with
// a value the store cannot hold beside them and the cue port free, so that parallel runs do not
// share one.
std::filesystem::path storedSettings(const TempDir& dir, uint16_t cuePort) {
  const std::filesystem::path file = dir.path() / "defaults.json";
  {
    Defaults store(file);
    store.set("oscCuePort", static_cast<int64_t>(cuePort));
    store.set("isOSCEnabled", false);
    store.set("characterModel", "cartoon_ghost");
    LightingSettings::presets()[3].save(store);
  }
  std::ifstream in(file);
  std::string text(std::istreambuf_iterator<char>(in), {});
  text.insert(text.find('{') + 1, "\n\t\"unrelated\": null,");
  std::ofstream(file) << text;
  return file;
}

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(VerificationSuite, ProgramPrintsTheWholeTranscriptAndLeavesTheSettingsAsTheyWere) {
  TempDir dir;
  const std::filesystem::path settings = storedSettings(dir, testing::freeUdpPort());
  const std::string before = contents(settings);
  const ChildResult result =
      testing::runChild(LARKSPIRE_BINARY, {"--run-tests"}, {{"LARKSPIRE_DEFAULTS", settings.string()}});
  EXPECT_EQ(result.exitStatus, 0) << result.errors;

  // The cue server's thread may print its port line (or a bind failure) at any point after the
  // switch is first turned back on, or not at all before the process ends.
  const std::regex serverLine(
      R"(\[QLabOSCServer\] (QLab Remote Cue listener active on UDP port \d+|Could not bind to port \d+: .*))");
  std::vector<std::string> lines = splitLines(result.output);
  const auto beforeReEnabling =
      std::find(lines.begin(), lines.end(), "  \u2713 PASS: OSC status reflects disabled");
  ASSERT_NE(beforeReEnabling, lines.end());
  for (auto it = lines.begin(); it != beforeReEnabling; ++it)
    EXPECT_FALSE(std::regex_match(*it, serverLine)) << *it;
  std::erase_if(lines, [&](const std::string& line) { return std::regex_match(line, serverLine); });
  EXPECT_EQ(lines, goldenTranscript());

  EXPECT_EQ(contents(settings), before);
  Defaults after(settings);
  EXPECT_EQ(after.object("characterModel"), DefaultsValue("cartoon_ghost"));
  EXPECT_EQ(after.object("isOSCEnabled"), DefaultsValue(false));
  EXPECT_EQ(LightingSettings::load(after), LightingSettings::presets()[3]);
}

// The suite on objects of its own, with the cue server on a free port.
class SuiteOnOwnObjects : public ::testing::Test {
 protected:
  SuiteOnOwnObjects() {
    state.oscPort.initialize(testing::freeUdpPort());
    state.setCueServerControl(&server);
  }

  TempDir dir;
  const std::filesystem::path settings = storedSettings(dir, testing::freeUdpPort());
  const std::string storedBefore = contents(settings);
  Defaults store{settings};
  FaceTrackingState state{store, [] { return 0.0; }, [] { return std::string("127.0.0.1"); }};
  CharacterAnimationController player;
  OSCCommandTarget target{state, player, [] { return 10.0; }};
  QLabOSCServer server{state, [this](const OSCMessage& m) { return OSCCommandCatalog::dispatch(m, target); }};
  // Without the "/centre" alias.
  SelfTestRunner::Subjects broken{state, player,
                                  [this](const OSCMessage& m) {
                                    return m.address != "/centre" && OSCCommandCatalog::dispatch(m, target);
                                  },
                                  [this] { server.waitForQueue(); }};
};

TEST_F(SuiteOnOwnObjects, BrokenCheckPrintsFailAndTheSuiteGoesOn) {
  ConsoleCapture capture;
  const SelfTestRunner::Results results = SelfTestRunner::runChecks(broken);
  EXPECT_EQ(results.passed, 58);
  EXPECT_EQ(results.failed, 1);

  const std::vector<std::string> lines = capture.lines();
  const auto count = [&](std::string_view prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(count("  \u2713 PASS: "), 58);
  EXPECT_EQ(count("  \u2717 FAIL: "), 1);
  EXPECT_TRUE(capture.contains("  \u2717 FAIL: Dispatch /centre alias"));
  EXPECT_TRUE(capture.contains("  \u2713 PASS: OSC disabled via OSC command"));
  EXPECT_EQ(lines.back(), "\n=== VERIFICATION RESULTS: 58 PASSED, 1 FAILED ===");
  EXPECT_TRUE(state.isOSCEnabled());
}

// A failed check ends the process with status 1, and the settings stay as they were stored.
TEST_F(SuiteOnOwnObjects, BrokenCheckEndsWithStatusOneAndTheSettingsAsTheyWere) {
  ConsoleCapture quiet;
  EXPECT_EQ(SelfTestRunner::run(broken), 1);
  EXPECT_EQ(contents(settings), storedBefore);
  EXPECT_EQ(Defaults(settings).object("isOSCEnabled"), DefaultsValue(false));
}

}  // namespace
}  // namespace larkspire
