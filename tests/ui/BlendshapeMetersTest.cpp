#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <cmath>
#include <limits>

#include "UITestSupport.h"
#include "ui/BlendshapeMeters.h"
#include "ui/MeterBar.h"

using namespace larkspire;
using namespace larkspire::ui;
using larkspire::testing::settle;

namespace {

constexpr float nanValue = std::numeric_limits<float>::quiet_NaN();
constexpr float infValue = std::numeric_limits<float>::infinity();

// The featured "jawOpen" row, 400 wide, in the meters that keep it current.
struct Row {
  larkspire::testing::TestShow show;
  BlendshapeMeters meters{show.state()};
  BlendshapeMeterRow& row = *meters.featuredRows()[0];
  Row() {
    meters.resize(400, 100);
    meters.show();
    settle();
  }
  FaceTrackingState& state() { return show.state(); }
  MeterBar* bar() { return row.bar(); }
  BlendshapeRange range() { return state().range("jawOpen"); }
  // The widget point `ratio` along the bar.
  QPoint at(double ratio) { return QPoint(static_cast<int>(std::lround(bar()->widgetX(ratio))), 5); }
  // Press on the tick at `fromRatio`, move to `toX` (far outside the bar if need be), let go.
  void drag(double fromRatio, int toX) {
    send(QEvent::MouseButtonPress, at(fromRatio).x(), Qt::LeftButton);
    send(QEvent::MouseMove, toX, Qt::NoButton);
    send(QEvent::MouseButtonRelease, toX, Qt::LeftButton);
    settle();
  }
  void send(QEvent::Type type, int x, Qt::MouseButton button) {
    const QPointF p(x, 5);
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, p, bar()->mapToGlobal(p), button, held, Qt::NoModifier);
    QApplication::sendEvent(bar(), &event);
  }
};

}  // namespace

TEST(BlendshapeMeters, ColourByNamePrefix) {
  const std::pair<const char*, NamedColor> cases[] = {
      {"jawOpen", NamedColor::green},        {"mouthClose", NamedColor::cyan},
      {"tongueOut", NamedColor::cyan},       {"browInnerUp", NamedColor::yellow},
      {"eyeWideLeft", NamedColor::orange},   {"cheekPuff", NamedColor::purple},
      {"noseSneerLeft", NamedColor::purple}, {"JawOpen", NamedColor::purple},  // case-sensitive
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(meterColor(name), expected) << name;
  for (const FeaturedMeter& m : featuredMeters()) EXPECT_NE(meterColor(m.key), NamedColor::purple) << m.key;
}

TEST(MeterBar, GeometryOfTheBandLevelAndTicks) {
  const double w = 200;
  // No stored range: the band covers the track, the ticks stand on the two ends.
  MeterBar::Geometry g = MeterBar::layout(w, 0.5f, 0, 1);
  ASSERT_TRUE(g.band);
  EXPECT_EQ(*g.band, QRectF(0, 3, w, 5));
  EXPECT_EQ(*g.floorX, 0);
  EXPECT_EQ(*g.ceilingX, w);
  EXPECT_EQ(g.level->width(), 100);
  // The level is held to the track.
  EXPECT_EQ(MeterBar::layout(w, 1.3f, 0, 1).level->width(), w);
  EXPECT_FALSE(MeterBar::layout(w, -0.2f, 0, 1).level);
  // A bar narrower than one point counts as one point wide.
  EXPECT_EQ(MeterBar::layout(0.2, 1, 0, 1).width, 1);
}

TEST(MeterBar, StoredRangesThatAreGarbageAreDrawnSafely) {
  struct Case {
    float raw, floor, ceiling;
    bool band;
    std::optional<double> floorX, ceilingX;
  };
  const double w = 100;
  const Case cases[] = {
      {0.5f, 0.8f, 0.3f, false, 80, 30},                    // floor above ceiling: no band
      {nanValue, nanValue, 0.5f, false, std::nullopt, 50},  // not a number: left out
      {0.5f, 0, 1e30f, true, 0, 2 * w},                     // huge: held within [-W, 2W]
      {infValue, -1e30f, -infValue, false, -w, -w},         // infinities too
      {0.5f, -infValue, infValue, true, -w, 2 * w},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.floor << " " << c.ceiling);
    const MeterBar::Geometry g = MeterBar::layout(w, c.raw, c.floor, c.ceiling);
    EXPECT_EQ(g.band.has_value(), c.band);
    auto near = [](std::optional<double> a, std::optional<double> b) {
      return a.has_value() == b.has_value() && (!a || std::abs(*a - *b) < 1e-4);
    };
    EXPECT_TRUE(near(g.floorX, c.floorX));
    EXPECT_TRUE(near(g.ceilingX, c.ceilingX));
    // And painted without crash or undefined behaviour.
    MeterBar bar("jawOpen", Qt::green);
    bar.resize(static_cast<int>(w + 2 * MeterBar::tickReach), 11);
    bar.setValues(c.raw, c.floor, c.ceiling);
    EXPECT_FALSE(bar.grab().isNull());
  }
}

TEST(MeterBar, TheCeilingTickLiesOnTopOfTheFloorTick) {
  MeterBar bar("jawOpen", Qt::green);
  bar.resize(110, 11);  // W = 100
  bar.setValues(0, 0.5f, 0.52f);
  EXPECT_EQ(bar.tickAt({bar.widgetX(0.51), 5}), MeterBar::Tick::ceiling);
  EXPECT_EQ(bar.tickAt({bar.widgetX(0.5) - 4, 5}), MeterBar::Tick::floor);
  EXPECT_EQ(bar.tickAt({bar.widgetX(0.25), 5}), std::nullopt);
  // The ends: the hit areas reach past the bar into the widget's margins.
  bar.setValues(0, 0, 1);
  EXPECT_EQ(bar.tickAt({0, 5}), MeterBar::Tick::floor);
  EXPECT_EQ(bar.tickAt({109, 5}), MeterBar::Tick::ceiling);
}

TEST(BlendshapeMeterRow, ShowsRawLevelAndProcessedValue) {
  Row r;
  EXPECT_EQ(r.row.valueLabel()->text(), "0.00");  // absent weights read 0
  EXPECT_FALSE(r.bar()->geometryNow().level);
  const std::pair<float, const char*> values[] = {{0.456f, "0.46"}, {0.5f, "0.50"}, {1.0f, "1.00"}};
  for (const auto& [value, text] : values) {
    BlendshapeWeights processed{{"jawOpen", value}};
    r.state().blendshapes = processed;
    r.state().rawBlendshapes = BlendshapeWeights{{"jawOpen", 1.3f}};
    settle();
    EXPECT_EQ(r.row.valueLabel()->text(), text);
    EXPECT_EQ(r.bar()->geometryNow().level->width(), r.bar()->barWidth());
  }
  EXPECT_EQ(r.bar()->objectName(), "meter-jawOpen");
}

TEST(BlendshapeMeterRow, DraggingTicksMovesTheBoundsAsFarAsTheStateLets) {
  Row r;
  // Pressing a tick already moves the bound to the pointer: the ratio of the press.
  r.send(QEvent::MouseButtonPress, r.at(0).x(), Qt::LeftButton);
  r.send(QEvent::MouseButtonRelease, r.at(0).x(), Qt::LeftButton);
  EXPECT_FALSE(r.state().blendshapeRanges().contains("jawOpen"));  // (0, 1) is no entry

  const std::size_t writes = r.show.store.writeCount();
  r.drag(0, 2000);  // the floor far to the right stops 0.02 below the ceiling
  EXPECT_FLOAT_EQ(r.range().floor, 0.98f);
  EXPECT_GT(r.show.store.writeCount(), writes);  // stored at each step
  r.drag(0.98, -50);                             // left of the bar: 0
  EXPECT_EQ(r.range().floor, 0.0f);

  r.drag(0, r.at(0.3).x());
  const float expected = static_cast<float>((r.at(0.3).x() - MeterBar::tickReach) / r.bar()->barWidth());
  EXPECT_EQ(r.range().floor, expected);  // the pointer's ratio, unclamped by the bar
  r.drag(1, r.at(0.1).x());              // the ceiling left of the floor stops 0.02 above it
  EXPECT_FLOAT_EQ(r.range().ceiling, expected + 0.02f);
  // The ticks follow the stored range.
  EXPECT_DOUBLE_EQ(*r.bar()->geometryNow().ceilingX, r.bar()->barWidth() * r.range().ceiling);
}

TEST(BlendshapeMeterRow, DoubleClickResetsOneBound) {
  Row r;
  r.state().setRange("jawOpen", 0.3f, 0.8f);
  settle();
  QTest::mouseDClick(r.bar(), Qt::LeftButton, {}, r.at(0.3));
  settle();
  EXPECT_EQ(r.range(), (BlendshapeRange{0, 0.8f}));
  QTest::mouseDClick(r.bar(), Qt::LeftButton, {}, r.at(0.8));
  settle();
  EXPECT_EQ(r.range(), (BlendshapeRange{0, 1}));
  EXPECT_FALSE(r.state().blendshapeRanges().contains("jawOpen"));
}

TEST(MeterCalibrationRow, FloorsFromThePoseAndResetOfEveryRange) {
  larkspire::testing::TestShow show;
  FaceTrackingState& state = show.state();
  BlendshapeMeters meters(state);
  MeterCalibrationRow row(state);
  EXPECT_EQ(row.floorsButton()->toolTip(),
            "Hold a neutral face, then click to set every floor to the current raw values");
  EXPECT_EQ(row.resetButton()->toolTip(), "Reset all floors and ceilings");

  state.rawBlendshapes = BlendshapeWeights{{"jawOpen", 0.95f}, {"cheekPuff", 0.2f}, {"eyeBlinkLeft", 0}};
  row.floorsButton()->click();
  EXPECT_EQ(state.range("jawOpen"), (BlendshapeRange{0.9f, 1}));
  EXPECT_EQ(state.range("cheekPuff"), (BlendshapeRange{0.2f, 1}));
  EXPECT_FALSE(state.blendshapeRanges().contains("eyeBlinkLeft"));

  // Reset empties the table, also for the rows that are not shown.
  meters.setExpanded(true);
  settle();
  auto cheek = std::find_if(meters.fullRows().begin(), meters.fullRows().end(),
                            [](auto* r) { return r->key() == "cheekPuff"; });
  ASSERT_NE(cheek, meters.fullRows().end());
  EXPECT_DOUBLE_EQ(*(*cheek)->bar()->geometryNow().floorX, (*cheek)->bar()->barWidth() * 0.2f);
  meters.setExpanded(false);
  row.resetButton()->click();
  EXPECT_TRUE(state.blendshapeRanges().empty());
  EXPECT_EQ(show.store.object("blendshapeRanges"), DefaultsValue(DefaultsValue::Dictionary{}));
  meters.setExpanded(true);
  EXPECT_EQ(*(*cheek)->bar()->geometryNow().floorX, 0);
}
