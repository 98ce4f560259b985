#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTest>
#include <cmath>
#include <limits>

#include "UITestSupport.h"
#include "ui/FloatSlider.h"
#include "ui/LabelButton.h"
#include "ui/OutputPanel.h"
#include "ui/StageControlBar.h"
#include "ui/TrackingPanel.h"

using namespace larkspire;
using namespace larkspire::ui;
using larkspire::testing::settle;

namespace {

struct Bar {
  larkspire::testing::TestShow show;
  int projectorToggles = 0;
  StageControlBar bar{show.state(), StageControlBar::Actions{[this] { ++projectorToggles; }, {}, {}}};
  FaceTrackingState& state() { return show.state(); }
  // The operator moves a slider to `position` of its 1000 steps.
  static void move(FloatSlider* slider, int position) { slider->setValue(position); }
  void showActive() {
    bar.show();
    bar.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&bar));
  }
};

}  // namespace

TEST(StageControlBar, AtLaunch) {
  Bar b;
  EXPECT_EQ(b.bar.calibrationLabel()->text(), "\u2022 Raw Neutral");
  EXPECT_FALSE(b.bar.resetButton()->isVisibleTo(&b.bar));
  EXPECT_EQ(b.bar.smoothingValue()->text(), "0.45");
  EXPECT_EQ(b.bar.sensitivityValue()->text(), "1.0x");
  EXPECT_EQ(b.bar.recentreButton()->text(), "RECENTRE POSE [Space]");
  EXPECT_EQ(b.bar.projectorButton()->text(), "FULLSCREEN PROJECTOR");
  EXPECT_EQ(b.bar.projectorButton()->symbol(), "projective");
  EXPECT_EQ(b.bar.projectorButton()->background(), color(NamedColor::darkGray));
  for (const auto& s : StageControlBar::switches()) {
    QCheckBox* box = b.bar.switchBox(s.title);
    ASSERT_TRUE(box) << s.title;
    EXPECT_EQ(box->isChecked(), b.state().*(s.property)) << s.title;
  }
  EXPECT_TRUE(b.bar.switchBox("Syphon Output (QLab)")->isChecked());
  EXPECT_EQ(b.bar.portField()->placeholderText(), "53100");
}

TEST(StageControlBar, RemoteValuesShowWithoutWritingBack) {
  Bar b;
  // A sensitivity beyond the slider shows its real value; the knob rests at its end; the state keeps 5.
  b.state().globalSensitivity = 5.0f;
  settle();
  EXPECT_EQ(b.bar.sensitivityValue()->text(), "5.0x");
  EXPECT_EQ(b.bar.sensitivitySlider()->QSlider::value(), FloatSlider::steps);
  EXPECT_EQ(b.state().globalSensitivity(), 5.0f);
  // Not a number: the text says so and the knob stays where it was.
  const int knob = b.bar.smoothingSlider()->QSlider::value();
  b.state().smoothing = std::numeric_limits<float>::quiet_NaN();
  settle();
  EXPECT_EQ(b.bar.smoothingValue()->text(), "nan");
  EXPECT_EQ(b.bar.smoothingSlider()->QSlider::value(), knob);
}

TEST(StageControlBar, SwitchesWriteOnlyOnTheOperatorsClick) {
  Bar b;
  QCheckBox* cues = b.bar.switchBox("OSC Cues (QLab)");
  const std::size_t writes = b.show.store.writeCount();
  // Remote: one stop and one store, none from the box following it.
  b.state().isOSCEnabled = false;
  settle();
  EXPECT_FALSE(cues->isChecked());
  EXPECT_EQ(b.show.cue().stops, 1);
  EXPECT_EQ(b.show.cue().starts, 0);
  EXPECT_EQ(b.show.store.writeCount(), writes + 1);
  // The operator: one start.
  cues->click();
  settle();
  EXPECT_TRUE(b.state().isOSCEnabled());
  EXPECT_EQ(b.show.cue().starts, 1);
  EXPECT_EQ(b.show.cue().stops, 1);

  for (const auto& s : StageControlBar::switches()) {
    const bool before = b.state().*(s.property);
    b.bar.switchBox(s.title)->click();
    EXPECT_EQ(b.state().*(s.property), !before) << s.title;
  }
  EXPECT_EQ(b.show.store.object("ndiOutputEnabled"), DefaultsValue(true));
}

TEST(StageControlBar, SlidersWriteTheStateAndShowItsValue) {
  Bar b;
  struct Case {
    FloatSlider* slider;
    int position;
    const char* text;
  };
  const Case cases[] = {{b.bar.smoothingSlider(), 0, "0.00"},
                        {b.bar.smoothingSlider(), FloatSlider::steps, "1.00"},
                        {b.bar.sensitivitySlider(), 0, "0.5x"},
                        {b.bar.sensitivitySlider(), FloatSlider::steps, "3.0x"}};
  for (const Case& c : cases) {
    Bar::move(c.slider, c.position);
    settle();
    QLabel* value = c.slider == b.bar.smoothingSlider() ? b.bar.smoothingValue() : b.bar.sensitivityValue();
    EXPECT_EQ(value->text(), c.text);
  }
  EXPECT_EQ(b.state().smoothing(), 1.0f);
  EXPECT_EQ(b.state().globalSensitivity(), 3.0f);
}

TEST(StageControlBar, TheLastWriterWinsWhileTheOperatorHoldsTheKnob) {
  Bar b;
  FloatSlider* slider = b.bar.smoothingSlider();
  slider->setSliderDown(true);
  Bar::move(slider, 200);
  EXPECT_FLOAT_EQ(b.state().smoothing(), 0.2f);
  // A remote value while the knob is held: the text follows the state, the knob stays in the hand.
  b.state().smoothing = 0.9f;
  settle();
  EXPECT_EQ(b.bar.smoothingValue()->text(), "0.90");
  EXPECT_EQ(slider->QSlider::value(), 200);
  EXPECT_EQ(b.state().smoothing(), 0.9f);
  // Let go without moving: the knob takes up the state's value, which stays the remote one.
  slider->setSliderDown(false);
  EXPECT_EQ(slider->QSlider::value(), 900);
  EXPECT_EQ(b.state().smoothing(), 0.9f);
}

TEST(StageControlBar, SpaceRecentresOncePerPress) {
  Bar b;
  b.showActive();
  b.state().ingestPacket(nullptr, Vec3f{0.1f, 0.2f, 0.3f}, std::nullopt, "10.0.0.9:5000");
  QTest::keyClick(&b.bar, Qt::Key_Space);
  settle();
  EXPECT_TRUE(b.state().isCalibrated());
  EXPECT_EQ(b.state().zeroRotationOffset(), b.state().rawRotation());
  EXPECT_EQ(b.bar.calibrationLabel()->text(), "\u2713 Neutral Calibrated");
  EXPECT_TRUE(b.bar.resetButton()->isVisible());
  // The second press takes the pose of that moment.
  b.state().ingestPacket(nullptr, Vec3f{-0.4f, 0.5f, 0}, std::nullopt, "10.0.0.9:5000");
  QTest::keyClick(&b.bar, Qt::Key_Space);
  EXPECT_EQ(b.state().zeroRotationOffset(), b.state().rawRotation());

  b.bar.resetButton()->click();
  settle();
  EXPECT_FALSE(b.state().isCalibrated());
  EXPECT_EQ(b.bar.calibrationLabel()->text(), "\u2022 Raw Neutral");
  EXPECT_FALSE(b.bar.resetButton()->isVisible());
  QTest::keyClick(&b.bar, Qt::Key_Space);
  settle();
  EXPECT_TRUE(b.bar.resetButton()->isVisible());
  // No control of the bar takes the focus away from the shortcut.
  for (const auto& s : StageControlBar::switches())
    EXPECT_EQ(b.bar.switchBox(s.title)->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(b.bar.recentreButton()->focusPolicy(), Qt::NoFocus);
}

TEST(StageControlBar, SpaceInThePortFieldIsText) {
  Bar b;
  b.showActive();
  b.bar.portField()->setFocus();
  QTest::keyClick(b.bar.portField(), Qt::Key_Space);
  settle();
  EXPECT_FALSE(b.state().isCalibrated());
  EXPECT_EQ(b.bar.portField()->text(), " ");
}

TEST(StageControlBar, ProjectorButtonFollowsTheWindowNotThePress) {
  Bar b;
  b.bar.projectorButton()->click();
  settle();
  EXPECT_EQ(b.projectorToggles, 1);
  EXPECT_EQ(b.bar.projectorButton()->text(), "FULLSCREEN PROJECTOR");  // not open yet
  // The window opened (by the button or the menu): the controller sets the flag.
  b.state().isProjectorFullscreen = true;
  settle();
  EXPECT_EQ(b.bar.projectorButton()->text(), "CLOSE PROJECTOR");
  EXPECT_EQ(b.bar.projectorButton()->symbol(), "display.trianglebadge.exclamationmark");
  EXPECT_EQ(b.bar.projectorButton()->background(), color(NamedColor::purple));
}

TEST(StageControlBar, CuePortAppliesOnlyOnReturn) {
  larkspire::testing::DashboardFixture d;
  d.view->show();
  StageControlBar* bar = d.view->stageControlBar();
  QLineEdit* field = bar->portField();
  EXPECT_EQ(field->text(), "53100");
  field->selectAll();
  QTest::keyClicks(field, "54321");
  EXPECT_EQ(d.view->oscPortText(), "54321");
  EXPECT_EQ(d.state().oscPort(), 53100);  // typing alone changes nothing
  EXPECT_EQ(d.cueServerStarts, 0);
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(d.state().oscPort(), 54321);
  EXPECT_EQ(d.cueServerStarts, 1);
  // A rejected text is replaced by the current port, in the field too.
  field->selectAll();
  QTest::keyClicks(field, "1023");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(field->text(), "54321");
  EXPECT_EQ(d.cueServerStarts, 1);
}

TEST(StageControlBar, SyphonSwitchHidesTheOutputBadgeAtOnce) {
  larkspire::testing::DashboardFixture d;
  d.view->show();
  settle();
  ASSERT_TRUE(d.view->outputPanel()->syphonBadge()->isVisible());
  d.view->stageControlBar()->switchBox("Syphon Output (QLab)")->click();
  settle();
  EXPECT_FALSE(d.state().isSyphonActive());
  EXPECT_FALSE(d.view->outputPanel()->syphonBadge()->isVisible());
  d.view->stageControlBar()->projectorButton()->click();
  EXPECT_EQ(d.projectorToggles, 1);
}

TEST(StageControlBar, SpaceRecentresFromTheStartAndAfterThePortIsApplied) {
  larkspire::testing::DashboardFixture d;
  d.view->show();
  d.view->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(d.view.get()));
  auto pressSpace = [] {
    QWidget* target =
        QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
    QTest::keyClick(target, Qt::Key_Space);
  };
  pressSpace();  // the window's first focus is on no text field
  EXPECT_TRUE(d.state().isCalibrated());
  d.state().resetCalibration();

  QLineEdit* field = d.view->stageControlBar()->portField();
  field->setFocus();
  QTest::keyClicks(field, "0");
  QTest::keyClick(field, Qt::Key_Return);
  // Applying the port hands the keyboard back: Space recentres again.
  EXPECT_FALSE(field->hasFocus());
  pressSpace();
  EXPECT_TRUE(d.state().isCalibrated());
  // A click on a panel also takes the focus from the field.
  field->setFocus();
  QTest::mouseClick(d.view->trackingPanel(), Qt::LeftButton, {}, QPoint(100, 200));
  EXPECT_FALSE(field->hasFocus());
}

TEST(StageControlBar, EveryControlStaysOnScreenInTheNarrowestWindow) {
  larkspire::testing::DashboardFixture d;
  d.view->resize(1280, 800);
  d.view->show();
  settle();
  StageControlBar* bar = d.view->stageControlBar();
  EXPECT_EQ(bar->smoothingSlider()->width(), 140);  // room enough: the sizes as drawn
  d.view->resize(OperatorDashboardView::minimumWidth, OperatorDashboardView::minimumHeight);
  settle();
  ASSERT_EQ(d.view->width(), OperatorDashboardView::minimumWidth);
  EXPECT_LE(bar->minimumSizeHint().width(), bar->width());
  // The rightmost control ends inside the bar.
  QCheckBox* last = bar->switchBox("OSC Cues (QLab)");
  EXPECT_LE(last->mapTo(bar, QPoint(last->width(), 0)).x(), bar->width());
  EXPECT_GE(bar->smoothingSlider()->width(), 50);
}
