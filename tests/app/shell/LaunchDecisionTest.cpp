#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "app/LaunchDecision.h"
#include "platform/Defaults.h"

using namespace larkspire;

TEST(LaunchDecision, PrecedenceAndExactOptions) {
  struct Case {
    std::vector<std::string> args;
    LaunchDecision expected;
  };
  using M = LaunchMode;
  const Case cases[] = {
      {{"p"}, {M::normal, "", false}},
      {{"p", "--snapshot", "/a", "--run-tests"}, {M::runTests, "", false}},
      {{"p", "--run-tests", "--snapshot", "/a"}, {M::runTests, "", false}},
      {{"p", "--snapshot", "/a", "--snapshot", "/b"}, {M::snapshot, "/a", false}},
      {{"p", "--snapshot", "--ghost"}, {M::snapshot, "--ghost", true}},
      {{"p", "--output-selftest", "/x", "--snapshot"}, {M::outputSelfTest, "/x", false}},
      {{"p", "--snapshot", "--output-selftest", "/x"}, {M::snapshot, "--output-selftest", false}},
      {{"p", "--output-selftest"}, {M::normal, "", false}},
      {{"p", "--snapshot=/x"}, {M::normal, "", false}},
      {{"p", "--RUN-TESTS"}, {M::normal, "", false}},
      {{"p", "--Snapshot", "/x"}, {M::normal, "", false}},
      {{"p", "--ghost", "--snapshot", "/s"}, {M::snapshot, "/s", true}},
      {{"p", "--ghost"}, {M::normal, "", true}},
      // The program path takes part like any other argument.
      {{"--run-tests"}, {M::runTests, "", false}},
      {{"--snapshot", "/d"}, {M::snapshot, "/d", false}},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(decideLaunch(c.args), c.expected);
  }
}

TEST(LaunchDecision, CapturesEveryRawArgument) {
  char a0[] = "larkspire", a1[] = "-platform", a2[] = "offscreen", a3[] = "--run-tests";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  EXPECT_EQ(captureArguments(4, argv),
            (std::vector<std::string>{"larkspire", "-platform", "offscreen", "--run-tests"}));
}

// Each diagnostic mode ends with its status.
TEST(LaunchDecision, BinaryExitStatusPerMode) {
  larkspire::testing::TempDir dir;
  {
    // The suite opens the cue port: a free one.
    Defaults settings(dir.path() / "d.json");
    settings.set("oscCuePort", int64_t{larkspire::testing::freeUdpPort()});
  }
  struct Case {
    std::string args;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"--run-tests", 0, "=== VERIFICATION RESULTS: 59 PASSED, 0 FAILED ==="},
      {"--snapshot --run-tests", 0, "=== VERIFICATION RESULTS: 59 PASSED, 0 FAILED ==="},
      {"--snapshot " + dir.path().string(), 0,
       "[MaskSnapshot] Wrote " + (dir.path() / "tracker_many.png").string() + " (480 points)"},
      {"--output-selftest " + dir.path().string(), 0,
       "[selftest] RESULT NDI: runtime not loaded, nothing to check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string out = (dir.path() / "out.txt").string();
    const std::string command = "LARKSPIRE_DEFAULTS=" + (dir.path() / "d.json").string() +
                                " " LARKSPIRE_BINARY " " + c.args + " > " + out + " 2>&1";
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status);
    std::FILE* f = std::fopen(out.c_str(), "r");
    ASSERT_TRUE(f);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
    EXPECT_NE(text.find(c.line + "\n"), std::string::npos) << text;
  }
}
