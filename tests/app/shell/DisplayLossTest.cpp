// The real program on an X server of its own (Xvfb) that goes away while the show runs: the
// program ends with its outputs shut down as on any quit, leaving no frame-share entry behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "RunningProgram.h"
#include "TestSupport.h"
#include "platform/Defaults.h"

using namespace larkspire;
using namespace larkspire::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const fs::path candidate = fs::path(folder) / name;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// An X server on the first free display, which it reports itself (-displayfd).
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path& xvfb) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string reportTo = std::to_string(fds[1]);
    pid_ = fork();
    if (pid_ == 0) {
      const int devNull = open("/dev/null", O_WRONLY);
      dup2(devNull, STDOUT_FILENO);
      dup2(devNull, STDERR_FILENO);
      fcntl(fds[1], F_SETFD, 0);
      execl(xvfb.c_str(), "Xvfb", "-displayfd", reportTo.c_str(), "-nolisten", "tcp", "-screen", "0",
            "1280x800x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 30000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() { kill(); }
  // Empty when the server did not start.
  const std::string& name() const { return name_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

std::vector<std::string> entriesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec))
    if (item.path().extension() == ".entry") names.push_back(item.path().stem().string());
  return names;
}

}  // namespace

TEST(DisplayLoss, TheProgramEndsWithItsOutputsShutDownWhenTheXServerGoesAway) {
  const auto xvfb = onPath("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
  VirtualDisplay display(*xvfb);
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";

  TempDir dir;
  const std::string settings = (dir.path() / "defaults.json").string();
  const fs::path runtime = dir.path() / "runtime";
  fs::create_directory(runtime);
  {
    Defaults store(settings);
    store.set("oscCuePort", int64_t{freeUdpPort()});
    store.set("ndiOutputEnabled", true);
  }
  RunningProgram program(
      settings, {.environment = {{"QT_QPA_PLATFORM", "xcb"},
                                 {"DISPLAY", display.name()},
                                 {"XDG_RUNTIME_DIR", runtime.string()},
                                 {"NDI_RUNTIME_DIR_V6", std::string(LARKSPIRE_NDI_STANDINS) + "/ok"}}});
  ASSERT_TRUE(program.waitForLine("[Syphon] Server 'Larkspire' started", 60s));
  ASSERT_TRUE(program.waitForLine("[NDI] Sending 'Larkspire'", 30s));
  ASSERT_EQ(entriesIn(runtime / "lks-syphon").size(), 1u);

  display.kill();
  const auto status = program.waitForExit(30s);
  ASSERT_TRUE(status) << "the program did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::vector<std::string> quit = {"Larkspire: the connection to the display broke; quitting.",
                                         "[Syphon] Server stopped", "[NDI] Sender stopped"};
  std::vector<std::string> seen;
  for (const std::string& line : program.lines())
    if (std::find(quit.begin(), quit.end(), line) != quit.end()) seen.push_back(line);
  EXPECT_EQ(seen, quit);
  EXPECT_EQ(entriesIn(runtime / "lks-syphon"), std::vector<std::string>{});
}
