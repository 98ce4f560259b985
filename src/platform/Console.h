#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace larkspire {

// Lines for a file descriptor, written by a thread of their own so that an output that is slow,
// stalled or closed never blocks a caller. A line goes into a bounded queue; one that does not
// fit is dropped and counted, and the count goes out as a line of its own where the gap is, once
// there is room again (or once the queue has drained). Lines keep the order in which they were
// handed over. A write that fails drops what it was writing.
class ConsoleWriter {
 public:
  struct Limits {
    // Bytes of text the queue holds.
    std::size_t queuedBytes = 256 * 1024;
    // How long flush() waits while the output takes nothing.
    std::chrono::milliseconds stallTimeout{3000};
  };

  // Writes to `fd`, which it does not own.
  ConsoleWriter(int fd, Limits limits);
  explicit ConsoleWriter(int fd) : ConsoleWriter(fd, Limits{}) {}
  // Stops the thread; lines still queued are not written.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues `line` plus "\n"; false when it did not fit and was dropped.
  bool line(std::string_view line);
  // Waits until every queued line (and the count of dropped ones) is done with: written, or
  // dropped by a write that failed. Gives up, returning false, when the output has taken nothing
  // for the stall timeout.
  bool flush();
  // Lines dropped because the queue was full, since the start.
  uint64_t droppedLines() const;

  // The process's writer on standard output, never destroyed. A forked child starts its own.
  static ConsoleWriter& standardOutput();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Hands one whole line to the console writer of standard output; never blocks on the output.
void consoleLine(std::string_view line);
// Waits for the console lines handed over so far to be written (ConsoleWriter::flush): the
// diagnostic modes and the quit call it before the process ends.
bool flushConsole();

// Replaces C0 control characters and DEL with "\xNN" so that text from the network cannot
// break a console line or drive the terminal.
std::string escapeForConsole(std::string_view text);

// Tests capture console lines; while a sink is set nothing reaches standard output.
// Returns the previous sink. Passing an empty function restores standard output.
using ConsoleSink = std::function<void(std::string_view line)>;
ConsoleSink setConsoleSinkForTesting(ConsoleSink sink);

}  // namespace larkspire
