// SIGINT and SIGTERM in a process of their own (a death test each): the first reaches the quit
// call through the event loop; a second, while quitting, ends the process at once.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <csignal>
#include <cstdlib>

#include "app/TerminationSignals.h"

using namespace larkspire;

namespace {

TEST(TerminationSignalsDeathTest, TheFirstSignalIsHandedToTheQuitCallOnTheEventLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signal : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          TerminationSignals::install(QCoreApplication::instance(),
                                      [](int received) { std::_Exit(received); });
          std::raise(signal);
          // The handler only wrote into the pipe; the quit call runs when the loop reads it.
          QElapsedTimer elapsed;
          elapsed.start();
          while (elapsed.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
          std::_Exit(100);
        },
        ::testing::ExitedWithCode(signal), "");
  }
}

TEST(TerminationSignalsDeathTest, ASecondSignalWhileQuittingEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TerminationSignals::install(QCoreApplication::instance(), [](int) {});
        std::raise(SIGINT);
        std::raise(SIGTERM);
        std::_Exit(100);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
}

}  // namespace
