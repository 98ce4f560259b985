// The console writer on pipes of the test's: one nobody reads, one read slowly by several
// writers' reader, one whose reader has gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Console.h"

using namespace larkspire;

namespace {

struct Pipe {
  int read = -1, write = -1;
  explicit Pipe(int size = 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read = fds[0];
    write = fds[1];
    if (size > 0) fcntl(read, F_SETPIPE_SZ, size);
  }
  ~Pipe() {
    closeRead();
    if (write >= 0) close(write);
  }
  void closeRead() {
    if (read >= 0) close(read);
    read = -1;
  }
};

// Reads `fd` until `done` holds for what was read, or nothing has come for two seconds.
std::vector<std::string> readLines(int fd, const std::function<bool(const std::vector<std::string>&)>& done,
                                   int bytesPerRead = 65536) {
  std::vector<std::string> lines;
  std::string pending;
  std::vector<char> buffer(static_cast<std::size_t>(bytesPerRead));
  pollfd p{fd, POLLIN, 0};
  while (!done(lines) && poll(&p, 1, 2000) > 0) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1))
      lines.push_back(pending.substr(0, eol));
  }
  return lines;
}

const std::regex droppedNotice(R"(\[Console\] Standard output was blocked: dropped (\d+) lines?)");

// How many lines of "line 0", "line 1"… the output accounts for, written or counted as dropped.
int accountedFor(const std::vector<std::string>& lines) {
  int next = 0;
  for (const std::string& line : lines) {
    std::smatch m;
    next += std::regex_match(line, m, droppedNotice) ? std::stoi(m[1]) : 1;
  }
  return next;
}

}  // namespace

TEST(ConsoleWriter, AnOutputNobodyReadsBlocksNoCallerAndEachGapIsCountedWhereItIs) {
  Pipe pipe(4096);
  ConsoleWriter writer(pipe.write, {.queuedBytes = 1024, .stallTimeout = std::chrono::milliseconds(200)});
  constexpr int count = 2000;
  int refused = 0;
  for (int k = 0; k < count; ++k)
    if (!writer.line("line " + std::to_string(k))) ++refused;
  EXPECT_GT(refused, 0);
  EXPECT_EQ(writer.droppedLines(), static_cast<uint64_t>(refused));
  EXPECT_FALSE(writer.flush()) << "nobody reads: the flush gives up";

  // Read now: what fitted comes out in order, each gap holding the count of the lines missing
  // there, the last one once the queue has drained.
  std::vector<std::string> lines;
  std::thread reader([&] {
    lines = readLines(pipe.read,
                      [](const std::vector<std::string>& read) { return accountedFor(read) >= count; });
  });
  EXPECT_TRUE(writer.flush());
  reader.join();
  ASSERT_FALSE(lines.empty());
  int next = 0;
  uint64_t told = 0;
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, droppedNotice)) {
      next += std::stoi(m[1]);
      told += std::stoull(m[1]);
    } else {
      EXPECT_EQ(line, "line " + std::to_string(next));
      ++next;
    }
  }
  EXPECT_EQ(next, count);
  EXPECT_EQ(told, writer.droppedLines());
}

TEST(ConsoleWriter, AFlushDeliversEveryLineToASlowReaderInTheOrderOfEachThread) {
  Pipe pipe(4096);
  ConsoleWriter writer(pipe.write);
  constexpr int threads = 4, perThread = 500;
  std::vector<std::string> lines;
  std::thread reader([&] {
    lines = readLines(
        pipe.read, [](const std::vector<std::string>& read) { return read.size() == threads * perThread; },
        256);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([&, t] {
      for (int k = 0; k < perThread; ++k)
        EXPECT_TRUE(writer.line("thread " + std::to_string(t) + " line " + std::to_string(k)));
    });
  for (auto& w : writers) w.join();
  EXPECT_TRUE(writer.flush());
  reader.join();

  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
  std::vector<int> next(threads, 0);
  const std::regex numbered(R"(thread (\d) line (\d+))");
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, numbered)) << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << line;
  }
}

TEST(ConsoleWriter, AWriteToAPipeWithoutReaderIsDroppedAndTheProcessLivesOn) {
  Pipe pipe;
  pipe.closeRead();
  ConsoleWriter writer(pipe.write);
  for (int k = 0; k < 100; ++k) writer.line("into nowhere " + std::to_string(k));
  EXPECT_TRUE(writer.flush()) << "the failed writes are done with";
  EXPECT_EQ(writer.droppedLines(), 0u);
}
