#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFrame>
#include <QToolButton>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QtTestSupport.h"
#include "ShowStateFixture.h"
#include "core/FaceTrackingState.h"
#include "platform/Clock.h"
#include "ui/LightingPanel.h"
#include "ui/OperatorDashboardView.h"
#include "ui/SceneView.h"
#include "ui/SceneViewScheduler.h"

namespace larkspire::testing {

// A dashboard over a test show, with fakes that count the calls it makes.
struct DashboardFixture {
  TestShow show;
  int cueServerStarts = 0;
  int commandWindowShows = 0;
  int projectorToggles = 0;
  std::vector<std::string> tickCalls;
  std::unique_ptr<ui::OperatorDashboardView> view;

  explicit DashboardFixture(std::optional<std::string> startupShow = std::nullopt) {
    ui::OperatorDashboardView::Services services;
    services.tick.updateTracking = [this] { tickCalls.push_back("updateTracking"); };
    services.tick.updateWireframe = [this] { tickCalls.push_back("updateWireframe"); };
    services.tick.renderOffscreenFrame = [this] { tickCalls.push_back("renderOffscreenFrame"); };
    services.startCueServer = [this] { ++cueServerStarts; };
    services.showCommandWindow = [this] { ++commandWindowShows; };
    services.toggleProjector = [this] { ++projectorToggles; };
    services.startupShow = std::move(startupShow);
    view = std::make_unique<ui::OperatorDashboardView>(show.state(), std::move(services));
  }
  FaceTrackingState& state() { return show.state(); }
};

// Renders `view` through a scheduler of its own, with all the time in the world for each pass,
// until a frame has come back (at most 20 s). True when one did.
inline bool renderUntilPresented(ui::SceneView& view) {
  ui::SceneViewScheduler scheduler;
  scheduler.add(&view);
  QElapsedTimer elapsed;
  elapsed.start();
  while (view.framesPresented() == 0 && elapsed.elapsed() < 20000) {
    scheduler.renderViews(monotonicSeconds() + 10.0);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  scheduler.remove(&view);
  return view.framesPresented() > 0;
}

// The lighting popover stands right under its button (covering none of it), and the panel in it
// keeps its width of 400.
inline void expectPopoverUnderItsButton(const ui::OperatorDashboardView& view) {
  ASSERT_TRUE(view.lightingPopover());
  ASSERT_TRUE(view.lightingPopover()->isVisible());
  const QToolButton* button = view.lightingButton();
  const QRect popover = view.lightingPopover()->geometry();
  const QRect buttonOnScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
  EXPECT_EQ(popover.top(), buttonOnScreen.bottom() + 1)
      << "popover at y " << popover.top() << ", button " << buttonOnScreen.top() << "-"
      << buttonOnScreen.bottom();
  EXPECT_FALSE(popover.intersects(buttonOnScreen));
  ASSERT_TRUE(view.lightingPanel());
  EXPECT_EQ(view.lightingPanel()->width(), 400);
}

}  // namespace larkspire::testing
