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

#include "TestSupport.h"
#include "WirePackets.h"
#include "core/LightingSettings.h"
#include "core/network/TrackingWireFormats.h"
#include "platform/Defaults.h"

using namespace larkspire;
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

struct Pose {
  double pitch, yaw, roll, jawOpen, key;
  std::string look;
};

// The program, started with its output read line by line, with `environment` added to its own.
class Program {
 public:
  explicit Program(const std::string& settings,
                   const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      dup2(fds[1], STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      setenv("LARKSPIRE_DEFAULTS", settings.c_str(), 1);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      setenv("LARKSPIRE_TRACE_POSE", "1", 1);
      unsetenv("ZOL_TMP_SHOW");
      for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
      execl(LARKSPIRE_BINARY, LARKSPIRE_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string pending;
      char buffer[4096];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
          std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, eol));
        }
      }
      close(fd);
    });
  }
  ~Program() { stop(SIGTERM); }
  // Sends `signal` and waits for the program to end; its wait status (once; -1 afterwards).
  int stop(int signal) {
    if (pid_ < 0) return -1;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    reader_.join();
    return status;
  }
  // Waits up to `timeout` for a line that starts with `prefix`.
  bool waitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
      for (const std::string& line : lines())
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The last pose line that arrived after `after` lines, waiting up to `timeout`.
  std::optional<Pose> poseAfter(
      std::size_t after, std::chrono::milliseconds timeout,
      const std::function<bool(const Pose&)>& wanted = [](const Pose&) { return true; },
      const std::function<void()>& meanwhile = {}) {
    static const std::regex pose(
        R"(\[PoseTrace\] pitch=(\S+) yaw=(\S+) roll=(\S+) jawOpen=(\S+) key=(\S+) look=(.*))");
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (meanwhile) meanwhile();
      const auto all = lines();
      for (std::size_t i = all.size(); i-- > after;) {
        std::smatch m;
        if (!std::regex_match(all[i], m, pose)) continue;
        Pose p{std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), std::stod(m[5]), m[6]};
        if (wanted(p)) return p;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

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
  Program program(settings);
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
  Defaults stored(settings);
  const auto data = stored.object(LightingSettings::defaultsKey);
  ASSERT_TRUE(data);
  const auto* bytes = data->as<DefaultsValue::Bytes>();
  ASSERT_TRUE(bytes);
  const auto look = LightingSettings::decodeJSON(std::string(bytes->begin(), bytes->end()));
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
  Program program(settings, {{"LOCPATH", LARKSPIRE_TEST_LOCALES}, {"LC_ALL", "de_DE.UTF-8"}});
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
  Program program(settings, {{"NDI_RUNTIME_DIR_V6", std::string(LARKSPIRE_NDI_STANDINS) + "/ok"}});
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
