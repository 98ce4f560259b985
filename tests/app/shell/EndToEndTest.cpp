// The real program on the offscreen platform: face tracking moves the character, a remote
// lighting command changes the look and the stored settings; SIGTERM quits it cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "RunningProgram.h"
#include "TestSupport.h"
#include "WirePackets.h"
#include "core/LightingSettings.h"
#include "core/network/TrackingWireFormats.h"
#include "platform/Defaults.h"

using namespace larkspire;
using larkspire::testing::Pose;
using larkspire::testing::RunningProgram;
using namespace std::chrono_literals;

namespace {

// A Live Link Face frame with the jaw and the head's yaw and pitch.
std::string liveLinkFacePacket(float jawOpen, float yaw, float pitch) {
  larkspire::testing::LiveLinkValues values{};
  for (std::size_t i = 0; i < liveLinkCurveNames.size(); ++i)
    if (liveLinkCurveNames[i] == "jawOpen") values[i] = jawOpen;
  values[52] = yaw;
  values[53] = pitch;
  return larkspire::testing::liveLinkFacePacket(values, "iPhone-E2E");
}

// The tracking ports are fixed and shared (SO_REUSEPORT): another listener on the machine may take
// the datagrams of one source port, so each burst goes out from several.
void sendToTrackingPorts(const std::string& packet) {
  for (uint16_t port : {11111, 49983, 39539})
    for (int i = 0; i < 6; ++i) larkspire::testing::sendUdp(port, packet);
}

}  // namespace

TEST(EndToEnd, TrackingMovesTheCharacterAndARemoteLightCommandChangesTheLook) {
  larkspire::testing::TempDir dir;
  const std::string settings = (dir.path() / "defaults.json").string();
  const uint16_t cuePort = larkspire::testing::freeUdpPort();
  {
    Defaults store(settings);
    store.set("oscCuePort", int64_t{cuePort});
    store.set("isOSCEnabled", true);
  }
  RunningProgram program(settings);
  const std::string send = "oscsend 127.0.0.1 " + std::to_string(cuePort) + " ";
  // The Syphon output is on at every launch; off, the ticks stay short on a loaded machine.
  const auto started = program.poseAfter(0, 30s);
  ASSERT_TRUE(started) << "no pose line";
  ASSERT_EQ(std::system((send + "/larkspire/syphon i 0 >/dev/null 2>&1").c_str()), 0);

  // The stored look. (The pose at rest is not checked: another program on this machine may be
  // streaming to the shared tracking ports.)
  EXPECT_EQ(started->look, "Theatrical");

  // The performer opens the jaw and turns the head.
  const std::string packet = liveLinkFacePacket(0.8f, 0.4f, 0.2f);
  const auto moved = program.poseAfter(
      program.lines().size(), 20s,
      [](const Pose& p) {
        return p.jawOpen > 0.6 && std::abs(std::abs(p.yaw) - 0.4) < 0.05 &&
               std::abs(std::abs(p.pitch) - 0.2) < 0.05;
      },
      [&] { sendToTrackingPorts(packet); });
  ASSERT_TRUE(moved) << "the character did not follow the packets";

  // A show controller sets the key light.
  const std::string command = send + "/larkspire/lighting/key f 2.5 >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto lit = program.poseAfter(program.lines().size(), 20s, [](const Pose& p) {
    return std::abs(p.key - 2.5) < 1e-6 && p.look == "Custom";
  });
  ASSERT_TRUE(lit) << "the look did not change";
  const auto look = larkspire::testing::storedLook(settings);
  ASSERT_TRUE(look);
  EXPECT_EQ(look->preset, "Custom");
  EXPECT_DOUBLE_EQ(look->key, 2.5);
}

// The operator's desktop may use a decimal comma; the program's texts keep the point (the trace
// is formatted like every label and console line).
TEST(EndToEnd, NumbersKeepTheDecimalPointInAnyLocale) {
  if (!std::filesystem::exists(std::filesystem::path(LARKSPIRE_TEST_LOCALES) / "de_DE.UTF-8"))
    GTEST_SKIP() << "no German locale was built";
  larkspire::testing::TempDir dir;
  const std::string settings = (dir.path() / "defaults.json").string();
  {
    Defaults store(settings);
    store.set("oscCuePort", int64_t{larkspire::testing::freeUdpPort()});
  }
  RunningProgram program(settings,
                         {.environment = {{"LOCPATH", LARKSPIRE_TEST_LOCALES}, {"LC_ALL", "de_DE.UTF-8"}}});
  ASSERT_TRUE(program.waitForLine("[PoseTrace]", 30s));
  for (const std::string& line : program.lines())
    if (line.starts_with("[PoseTrace]")) {
      EXPECT_EQ(line.find(','), std::string::npos) << line;
    }
}

// SIGTERM takes the normal quit path: the outputs are shut down once, Syphon first, and the
// program ends with status 0.
TEST(EndToEnd, SigtermQuitsCleanlyWithTheOutputsShutDownOnce) {
  larkspire::testing::TempDir dir;
  const std::string settings = (dir.path() / "defaults.json").string();
  {
    Defaults store(settings);
    store.set("oscCuePort", int64_t{larkspire::testing::freeUdpPort()});
    store.set("ndiOutputEnabled", true);
  }
  RunningProgram program(
      settings, {.environment = {{"NDI_RUNTIME_DIR_V6", std::string(LARKSPIRE_NDI_STANDINS) + "/ok"}}});
  ASSERT_TRUE(program.waitForLine("[Syphon] Server 'Larkspire' started", 30s));
  ASSERT_TRUE(program.waitForLine("[NDI] Sending 'Larkspire'", 30s));

  const int status = program.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> quit;
  for (const std::string& line : program.lines())
    if (line == "Larkspire: SIGTERM received; quitting." || line == "[Syphon] Server stopped" ||
        line == "[NDI] Sender stopped")
      quit.push_back(line);
  EXPECT_EQ(quit, (std::vector<std::string>{"Larkspire: SIGTERM received; quitting.",
                                            "[Syphon] Server stopped", "[NDI] Sender stopped"}));
}
