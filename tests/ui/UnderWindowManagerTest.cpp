// What only a window manager shows: it places and frames a window after the window has been shown.
// These run on an X server with a window manager (tests/tools/UnderWindowManager.sh) and are skipped
// on the offscreen platform.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>

#include "UITestSupport.h"
#include "ui/OperatorDashboardView.h"

using namespace larkspire;
using namespace larkspire::ui;

namespace {

bool underWindowManager() {
  return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Runs the event loop until `done` holds, at most `ms`.
template <typename Done>
bool waitFor(Done done, int ms = 5000) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done() && elapsed.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

}  // namespace

// "ZOL_TMP_SHOW=lighting": the popover opens at start and, once the window manager has framed and
// placed the window, stands right under its button, covering none of it, at the panel's width.
TEST(UnderWindowManager, LightingPopoverAtStartStandsUnderItsButton) {
  if (!underWindowManager()) GTEST_SKIP() << "needs an X server with a window manager";
  larkspire::testing::DashboardFixture d("lighting");
  OperatorDashboardView& view = *d.view;
  view.show();
  // Framed: the window manager's title bar stands above the window's contents.
  ASSERT_TRUE(waitFor([&] { return view.frameGeometry().top() < view.geometry().top(); }));
  ASSERT_TRUE(waitFor([&] { return view.lightingPopover() && view.lightingPopover()->isVisible(); }));
  // Whatever the window manager does next (placement, a late move) has had time to arrive.
  waitFor([] { return false; }, 500);
  larkspire::testing::expectPopoverUnderItsButton(view);
}
