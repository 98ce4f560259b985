#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <cmath>
#include <limits>

#include "UITestSupport.h"
#include "scene/WireframeTrackerScene.h"
#include "ui/BlendshapeMeters.h"
#include "ui/TrackingPanel.h"

using namespace larkspire;
using namespace larkspire::ui;
using larkspire::testing::settle;

namespace {

std::vector<std::string> poseOf(Vec3f r) {
  const auto texts = TrackingPanel::poseTexts(r);
  return {texts.begin(), texts.end()};
}

}  // namespace

TEST(TrackingPanel, PoseReadoutsInDegrees) {
  EXPECT_EQ(poseOf({0.5f, -0.25f, 0}),
            (std::vector<std::string>{"Pitch: 28.6\u00B0", "Yaw: -14.3\u00B0", "Roll: 0.0\u00B0"}));
  // A slightly negative angle keeps its sign, as printf writes it.
  EXPECT_EQ(poseOf({-0.000349f, 0, 0})[0], "Pitch: -0.0\u00B0");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(poseOf({nan, 0, 0})[0], "Pitch: nan\u00B0");
}

TEST(TrackingPanel, DetailMenuListsTheFourLevelsAndStoresTheChoice) {
  larkspire::testing::TestShow show;
  TrackingPanel panel(show.state(), WireframeTrackerScene::shared());
  QComboBox* menu = panel.detailMenu();
  ASSERT_EQ(menu->count(), 4);
  const char* expected[] = {"Simple (8 pts)", "Standard (23 pts)", "Detailed (53 pts)", "Many (480 pts)"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(menu->itemText(i).toStdString(), expected[i]);
  EXPECT_EQ(menu->currentIndex(), 2);  // the default level
  panel.resize(900, 500);
  panel.show();
  settle();
  EXPECT_EQ(menu->width(), 170);

  // A change made elsewhere shows without being written back.
  const std::size_t writes = show.store.writeCount();
  show.state().trackingDetail = TrackingDetail::simple;
  settle();
  EXPECT_EQ(menu->currentIndex(), 0);
  EXPECT_EQ(show.store.writeCount(), writes + 1);

  menu->setCurrentIndex(3);
  Q_EMIT menu->activated(3);
  EXPECT_EQ(show.state().trackingDetail(), TrackingDetail::many);
  // A later launch starts with it.
  FaceTrackingState relaunched(
      show.store, [] { return 0.0; }, [] { return std::string("127.0.0.1"); });
  EXPECT_EQ(relaunched.trackingDetail(), TrackingDetail::many);
}

TEST(TrackingPanel, ExpandControlSwitchesBetweenSixAndAllMeters) {
  larkspire::testing::DashboardFixture d;
  d.view->resize(1280, 800);
  d.view->show();
  settle();
  TrackingPanel* panel = d.view->trackingPanel();
  BlendshapeMeters* meters = panel->meters();
  auto visibleRows = [](const std::vector<BlendshapeMeterRow*>& rows) {
    return std::count_if(rows.begin(), rows.end(), [](QWidget* w) { return w->isVisible(); });
  };
  EXPECT_FALSE(d.view->metersExpanded());
  EXPECT_EQ(visibleRows(meters->featuredRows()), 6);
  EXPECT_FALSE(meters->list()->isVisible());
  EXPECT_EQ(panel->expandSymbol(), "chevron.up");
  EXPECT_EQ(panel->expandButton()->toolTip(), "Show all 52 blendshape data points");

  panel->expandButton()->click();
  EXPECT_TRUE(d.view->metersExpanded());
  // The list grows to its height within the animation (a busy machine may take longer).
  EXPECT_TRUE(QTest::qWaitFor([&] { return meters->list()->height() == 300; }, 10000));
  EXPECT_EQ(visibleRows(meters->featuredRows()), 0);
  ASSERT_TRUE(meters->list()->isVisible());
  EXPECT_EQ(meters->fullRows().size(), 52u);
  EXPECT_EQ(meters->fullRows().front()->key(), "browDownLeft");
  EXPECT_EQ(meters->fullRows().back()->key(), "tongueOut");
  // The list stops at 300; the rest is reached by scrolling.
  EXPECT_EQ(meters->list()->height(), 300);
  EXPECT_GT(meters->list()->widget()->height(), meters->list()->height());
  EXPECT_EQ(panel->expandSymbol(), "chevron.down");
  EXPECT_EQ(panel->expandButton()->toolTip(), "Show fewer data points");

  panel->expandButton()->click();
  EXPECT_EQ(panel->expandSymbol(), "chevron.up");  // at once; the rows follow within the animation
  EXPECT_FALSE(d.view->metersExpanded());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !meters->list()->isVisible(); }, 10000));
  EXPECT_EQ(visibleRows(meters->featuredRows()), 6);
}

TEST(TrackingPanel, PoseRowFollowsTheHead) {
  larkspire::testing::TestShow show;
  TrackingPanel panel(show.state(), WireframeTrackerScene::shared());
  show.state().headRotation = Vec3f{0.5f, -0.25f, 0};
  settle();
  EXPECT_EQ(panel.poseLabels()[0]->text(), "Pitch: 28.6\u00B0");
  EXPECT_EQ(panel.poseLabels()[1]->text(), "Yaw: -14.3\u00B0");
  EXPECT_EQ(panel.poseLabels()[2]->text(), "Roll: 0.0\u00B0");
}
