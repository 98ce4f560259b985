#include "app/TerminationSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

namespace larkspire {

namespace {

int signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t received = 0;

extern "C" void onTerminationSignal(int signal) {
  if (received) _exit(128 + signal);
  received = signal;
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  const ssize_t written = write(signalPipe[1], &byte, 1);
  (void)written;
  errno = saved;
}

}  // namespace

bool TerminationSignals::install(QObject* context, std::function<void(int signal)> quit) {
  if (signalPipe[0] >= 0 || pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, quit = std::move(quit)] {
    int signal = 0;
    for (unsigned char byte = 0; read(signalPipe[0], &byte, 1) == 1;) signal = byte;
    if (signal == 0) return;
    notifier->setEnabled(false);
    quit(signal);
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  // While one handler runs the other signal waits, and then finds the first one received.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return true;
}

const char* TerminationSignals::name(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

}  // namespace larkspire
