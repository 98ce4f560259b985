#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>
#include <limits>

#include "UITestSupport.h"
#include "ui/FloatSlider.h"
#include "ui/LightingPanel.h"

using namespace larkspire;
using namespace larkspire::ui;
using larkspire::testing::settle;

namespace {

struct Panel {
  larkspire::testing::TestShow show;
  LightingPanelView view{show.state()};
  FaceTrackingState& state() { return show.state(); }
  std::vector<std::string> items() const {
    std::vector<std::string> out;
    for (int i = 0; i < view.lookPicker()->count(); ++i)
      out.push_back(view.lookPicker()->itemText(i).toStdString());
    return out;
  }
  std::string current() const { return view.lookPicker()->currentText().toStdString(); }
  std::string value(std::string_view label) const { return view.valueLabel(label)->text().toStdString(); }
  // The operator moves a slider to `v`.
  void move(std::string_view label, double v) {
    const auto [lo, hi] = rangeOf(label);
    view.slider(label)->setValue(*FloatSlider::positionFor(v, lo, hi));
  }
  static std::pair<double, double> rangeOf(std::string_view label) {
    if (label == LightingPanelView::masterLabel) return {0, 3};
    for (const auto& row : LightingPanelView::rows())
      if (row.label == label) return {row.lo, row.hi};
    return {0, 0};
  }
  void choose(const std::string& name) {
    const int index = view.lookPicker()->findText(QString::fromStdString(name));
    ASSERT_GE(index, 0);
    view.lookPicker()->setCurrentIndex(index);
    Q_EMIT view.lookPicker()->activated(index);
    settle();
  }
};

const std::vector<std::string> builtInNames = {"Theatrical", "Soft Front", "Under Light",
                                               "Top Light",  "Side Light", "Flat Even"};

}  // namespace

TEST(LightingPanel, DefaultLookShowsTheatricalAndItsValues) {
  Panel p;
  EXPECT_EQ(p.items(), builtInNames);
  EXPECT_EQ(p.current(), "Theatrical");
  EXPECT_EQ(p.value("Master"), "1.20");
  EXPECT_EQ(p.value("Key height"), "-1.25");  // negative values keep their sign
  EXPECT_EQ(p.value("Key side"), "0.30");
  EXPECT_EQ(p.value("Shadow"), "0.70");
}

// 400 wide once shown, alone (as the snapshot hosts it) and inside a layout (as the popover does),
// however narrow its content could be; as high as its content.
TEST(LightingPanel, ShownPanelIsFourHundredWide) {
  Panel p;
  p.view.show();
  p.view.adjustSize();
  settle();
  EXPECT_EQ(p.view.width(), 400);
  EXPECT_EQ(p.view.height(), p.view.sizeHint().height());

  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* inLayout = new LightingPanelView(p.state(), &host);
  layout->addWidget(inLayout);
  host.show();
  host.adjustSize();
  settle();
  EXPECT_EQ(inLayout->width(), 400);
  host.resize(600, host.height());
  settle();
  EXPECT_EQ(inLayout->width(), 400);
}

TEST(LightingPanel, MovingASliderMakesTheLookCustomAndStoresIt) {
  Panel p;
  p.move("Shadow", 0.25);
  settle();
  const LightingSettings& look = p.state().lighting();
  EXPECT_EQ(look.preset, "Custom");
  EXPECT_DOUBLE_EQ(look.shadow, 0.25);
  LightingSettings expected = LightingSettings::theatrical();
  expected.preset = "Custom";
  expected.shadow = 0.25;
  EXPECT_EQ(look, expected);                                  // every other value kept
  EXPECT_EQ(LightingSettings::load(p.show.store), expected);  // what a restart loads
  std::vector<std::string> withCustom = builtInNames;
  withCustom.push_back("Custom");
  EXPECT_EQ(p.items(), withCustom);
  EXPECT_EQ(p.current(), "Custom");
  EXPECT_EQ(p.value("Shadow"), "0.25");

  // "Custom" from the menu changes nothing; "Top Light" applies all of its values and drops "Custom".
  p.choose("Custom");
  EXPECT_EQ(p.state().lighting(), expected);
  p.choose("Top Light");
  EXPECT_EQ(p.state().lighting(), LightingSettings::presets()[3]);
  EXPECT_EQ(LightingSettings::load(p.show.store), LightingSettings::presets()[3]);
  EXPECT_EQ(p.items(), builtInNames);
  EXPECT_EQ(p.current(), "Top Light");
}

TEST(LightingPanel, FollowsRemoteChangesWithoutWritingBack) {
  Panel p;
  const std::size_t writes = p.show.store.writeCount();
  // A remote master of 4 shows its real value with the knob at its end, and stays 4.
  p.state().lightIntensity = 4.0f;
  settle();
  EXPECT_EQ(p.value("Master"), "4.00");
  EXPECT_EQ(p.view.slider("Master")->QSlider::value(), FloatSlider::steps);
  EXPECT_EQ(p.state().lightIntensity(), 4.0f);
  // A remote key light turns the picker to "Custom"; a remote preset to its name.
  LightingSettings look = p.state().lighting();
  look.key = 2.5;
  look.preset = "Custom";
  p.state().lighting = look;
  settle();
  EXPECT_EQ(p.current(), "Custom");
  EXPECT_EQ(p.value("Key"), "2.50");
  p.state().lighting = LightingSettings::presets()[2];
  settle();
  EXPECT_EQ(p.current(), "Under Light");
  // Only the two remote looks were stored: the panel's refreshes wrote nothing.
  EXPECT_EQ(p.show.store.writeCount(), writes + 2);
  EXPECT_EQ(p.state().lighting(), LightingSettings::presets()[2]);
}

TEST(LightingPanel, NonFiniteAndUnknownValuesAreShownSafely) {
  Panel p;
  LightingSettings look = p.state().lighting();
  look.preset = "Stored Elsewhere";
  look.key = std::numeric_limits<double>::quiet_NaN();
  look.warmth = -1e300;
  const int keyBefore = p.view.slider("Key")->QSlider::value();
  p.state().lighting = look;
  settle();
  EXPECT_EQ(p.view.lookPicker()->currentIndex(), -1);  // a name that is no item selects none
  EXPECT_EQ(p.view.slider("Key")->QSlider::value(), keyBefore);
  EXPECT_EQ(p.view.slider("Warmth")->QSlider::value(), 0);
  EXPECT_EQ(p.value("Key"), "nan");
}

TEST(LightingPanel, ResetRestoresTheatricalAndTheMaster) {
  Panel p;
  p.move("Key", 2.0);
  p.move("Master", 1.5);
  settle();
  EXPECT_FLOAT_EQ(p.state().lightIntensity(), 1.5f);
  EXPECT_EQ(p.state().lighting().preset, "Custom");
  p.view.resetButton()->click();
  settle();
  EXPECT_EQ(p.state().lighting(), LightingSettings::theatrical());
  EXPECT_EQ(LightingSettings::load(p.show.store), LightingSettings::theatrical());
  EXPECT_EQ(p.state().lightIntensity(), 1.2f);
  EXPECT_EQ(p.current(), "Theatrical");
  EXPECT_EQ(p.value("Master"), "1.20");
  EXPECT_EQ(p.value("Key"), "1.00");
}

TEST(FloatSlider, PositionsAreClampedAndNaNHasNone) {
  EXPECT_EQ(FloatSlider::positionFor(-3, -3, 3), 0);
  EXPECT_EQ(FloatSlider::positionFor(0, -3, 3), 500);
  EXPECT_EQ(FloatSlider::positionFor(99, -3, 3), 1000);
  EXPECT_EQ(FloatSlider::positionFor(-std::numeric_limits<double>::infinity(), 0, 1), 0);
  EXPECT_EQ(FloatSlider::positionFor(std::numeric_limits<double>::quiet_NaN(), 0, 1), std::nullopt);
}
