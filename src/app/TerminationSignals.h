#pragma once
#include <functional>

class QObject;

namespace larkspire {

// SIGINT and SIGTERM as a request to quit. The handler only writes the signal's number into a
// pipe (a signal handler may do nothing but async-signal-safe calls); the event loop of `context`
// reads it and calls `quit` with the number, on its own thread, once. Any further SIGINT or
// SIGTERM ends the process at once with status 128 + its number: the way out of a quit that hangs.
class TerminationSignals {
 public:
  // Installs the handlers; false when the pipe cannot be made or they were installed before.
  static bool install(QObject* context, std::function<void(int signal)> quit);
  // "SIGINT" or "SIGTERM".
  static const char* name(int signal);
};

}  // namespace larkspire
