#include "platform/ThreadCheck.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/Dispatch.h"

namespace larkspire::threadcheck {

bool onMainThread() {
  return MainQueue::isMainThread();
}

void failed(const char* expected, const char* function, const char* file, int line) {
  // Not through the console line: its lock may be what the wrong thread holds.
  std::fprintf(stderr, "[ThreadCheck] %s called off %s (%s:%d)\n", function, expected, file, line);
  std::fflush(stderr);
  void* frames[32];
  backtrace_symbols_fd(frames, backtrace(frames, 32), STDERR_FILENO);
  std::abort();
}

}  // namespace larkspire::threadcheck
