// The real program with a standard output that fails: a pipe whose reader has gone, and one that
// nobody reads. Remote commands print a line each; neither may end the show or stop its tick, its
// listeners or its frames.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "RunningProgram.h"
#include "TestSupport.h"
#include "platform/Defaults.h"

using namespace larkspire;
using namespace larkspire::testing;
using namespace std::chrono_literals;

namespace {

// Two pages: a writer that waits until the pipe can take more (poll) fills at least one.
constexpr int smallPipe = 8192;

struct ShowFiles {
  TempDir dir;
  std::string settings = (dir.path() / "defaults.json").string();
  // A Syphon directory no other program shares.
  std::string runtime = (dir.path() / "runtime").string();
  uint16_t cuePort = freeUdpPort();

  ShowFiles() {
    std::filesystem::create_directory(runtime);
    Defaults store(settings);
    store.set("oscCuePort", int64_t{cuePort});
    store.set("isOSCEnabled", true);
  }
  RunningProgram::Options options(bool readOutput) const {
    return {.environment = {{"XDG_RUNTIME_DIR", runtime}}, .readOutput = readOutput, .pipeSize = smallPipe};
  }
  // Whether the stand-in's client, in a process of its own, receives `frames` frames of the
  // program's Syphon server within `seconds`.
  bool syphonFramesArrive(int frames, int seconds) const {
    const std::string command = "XDG_RUNTIME_DIR='" + runtime + "' '" LARKSPIRE_SYPHON_CLIENT "' save '" +
                                runtime + "/received.png' --frames " + std::to_string(frames) +
                                " --timeout " + std::to_string(seconds) + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  double storedKey() const {
    const auto look = storedLook(settings);
    return look ? look->key : -1;
  }
  bool waitForStoredKey(double key, std::chrono::seconds timeout) const {
    for (const auto end = std::chrono::steady_clock::now() + timeout; storedKey() != key;
         std::this_thread::sleep_for(50ms))
      if (std::chrono::steady_clock::now() >= end) return false;
    return true;
  }
};

// Numbered commands with a bulky argument: each console line is about 1 KB.
void sendNumberedCommands(uint16_t port, int32_t first, int32_t count) {
  const std::string padding(1000, 'x');
  for (int32_t k = first; k < first + count; ++k) {
    sendCue(port, "/larkspire/recentre", {k, padding});
    // Paced so that the cue socket's buffer does not overflow.
    if (k % 20 == 0) std::this_thread::sleep_for(2ms);
  }
}

// Fills the program's small pipe, which nobody reads, and backs up far more console lines behind
// it than the pipe and any queue hold. The bytes in the pipe then, 0 when it did not fill.
int fillOutput(RunningProgram& program, const ShowFiles& show) {
  if (!show.syphonFramesArrive(1, 60)) return 0;
  sendNumberedCommands(show.cuePort, 0, 1500);
  for (const auto end = std::chrono::steady_clock::now() + 20s; program.unreadBytes() < smallPipe / 2;
       std::this_thread::sleep_for(50ms))
    if (std::chrono::steady_clock::now() >= end) return 0;
  return program.unreadBytes();
}

}  // namespace

TEST(ProgramConsole, AStandardOutputWhoseReaderHasGoneDoesNotEndTheProgram) {
  ShowFiles show;
  RunningProgram program(show.settings, show.options(true));
  ASSERT_TRUE(program.waitForLine("[QLabOSCServer] QLab Remote Cue listener active", 60s));
  program.closeOutput();

  // Each command prints its line into the pipe that has no reader now.
  ASSERT_TRUE(sendCue(show.cuePort, "/larkspire/lighting/key", {2.5f}));
  EXPECT_TRUE(show.waitForStoredKey(2.5, 30s)) << "the command was not carried out";
  sendNumberedCommands(show.cuePort, 0, 50);
  ASSERT_TRUE(sendCue(show.cuePort, "/larkspire/lighting/key", {1.5f}));
  EXPECT_TRUE(show.waitForStoredKey(1.5, 30s)) << "the program stopped taking commands";
  EXPECT_TRUE(program.running());

  const int status = program.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProgramConsole, AStandardOutputNobodyReadsStopsNeitherFramesNorCommandsAndTheDropsAreCounted) {
  ShowFiles show;
  RunningProgram program(show.settings, show.options(false));
  const int filled = fillOutput(program, show);
  ASSERT_GT(filled, 0) << "the pipe did not fill";

  // Commands go on arriving while the output stays full.
  std::atomic<bool> flooding = true;
  std::thread flood([&] {
    for (int32_t k = 1500; flooding; k += 10) {
      sendNumberedCommands(show.cuePort, k, 10);
      std::this_thread::sleep_for(10ms);
    }
  });
  // Amid the flood one datagram may be dropped, by the socket or by the cue server's cap on what
  // waits for the main thread (a sanitizer build's main thread is slow): it is sent again until it
  // is carried out.
  bool carriedOut = false;
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       !carriedOut && std::chrono::steady_clock::now() < end;) {
    ASSERT_TRUE(sendCue(show.cuePort, "/larkspire/lighting/key", {2.5f}));
    carriedOut = show.waitForStoredKey(2.5, 1s);
  }
  EXPECT_TRUE(carriedOut) << "the command was not carried out";
  EXPECT_TRUE(show.syphonFramesArrive(10, 30)) << "the tick or the Syphon output stopped";
  flooding = false;
  flood.join();
  EXPECT_GE(program.unreadBytes(), filled) << "the output was read meanwhile";

  // Read again: the lines that fitted come out in order, then the count of those that did not.
  program.startReading();
  const std::string last = "[OSC] /larkspire/recentre [1000000, \"end\"]";
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       !program.waitForLine(last, 500ms) && std::chrono::steady_clock::now() < end;)
    sendCue(show.cuePort, "/larkspire/recentre", {1000000, std::string("end")});
  const std::vector<std::string> lines = program.lines();
  ASSERT_NE(std::find(lines.begin(), lines.end(), last), lines.end()) << "the output did not recover";

  const std::regex numbered(R"(\[OSC\] /larkspire/recentre \[(\d+), "x+"\])");
  const std::regex dropped(R"(\[Console\] Standard output was blocked: dropped (\d+) lines?)");
  long previous = -1, notices = 0, droppedLines = 0;
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, numbered)) {
      EXPECT_GT(std::stol(m[1]), previous) << "out of order: " << line;
      previous = std::stol(m[1]);
    } else if (std::regex_match(line, m, dropped)) {
      ++notices;
      droppedLines += std::stol(m[1]);
    }
  }
  EXPECT_GE(notices, 1);
  EXPECT_GT(droppedLines, 0);

  const int status = program.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The last lines cannot be delivered; the quit gives up on them after a while.
TEST(ProgramConsole, AQuitEndsWhileStandardOutputIsNeverRead) {
  ShowFiles show;
  RunningProgram program(show.settings, show.options(false));
  ASSERT_GT(fillOutput(program, show), 0) << "the pipe did not fill";
  const int status = program.stop(SIGTERM, 30s);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
