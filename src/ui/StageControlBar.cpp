#include "ui/StageControlBar.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "core/FaceTrackingState.h"
#include "ui/CoalescedRefresh.h"
#include "ui/FloatSlider.h"
#include "ui/LabelButton.h"

namespace larkspire::ui {

namespace {

constexpr int itemSpacing = 20;
constexpr int narrowestSpacing = 3;
constexpr int sliderLabelWidth = 120;
constexpr int sliderWidth = 140;
constexpr int narrowestSlider = 50;
constexpr int sliderValueWidth = 32;
constexpr std::size_t firstOutputSwitch = 4;

QFrame* groupDivider() {
  auto* line = new QFrame;
  line->setFixedSize(1, 50);
  line->setAutoFillBackground(true);
  QPalette p = line->palette();
  p.setColor(QPalette::Window, color(NamedColor::gray, 0.3));
  line->setPalette(p);
  return line;
}

QVBoxLayout* column(QWidget* owner, int spacing, Qt::Alignment alignment) {
  auto* layout = new QVBoxLayout(owner);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  layout->setAlignment(alignment);
  return layout;
}

// 140 wide where the bar has room, down to 50 where it has not.
class BarSlider : public FloatSlider {
 public:
  using FloatSlider::FloatSlider;
  QSize sizeHint() const override { return {sliderWidth, FloatSlider::sizeHint().height()}; }
  QSize minimumSizeHint() const override { return {narrowestSlider, FloatSlider::sizeHint().height()}; }
};

QLabel* groupLabel(const QString& text) {
  return plainLabel(text, systemFont(10, Weight::medium), color(NamedColor::gray));
}

}  // namespace

const std::array<StageControlBar::Switch, 7>& StageControlBar::switches() {
  static const std::array<Switch, 7> table = {{
      {"Lock Rotation", &FaceTrackingState::lockRotation},
      {"Reverse Up/Down", &FaceTrackingState::reverseUpDown},
      {"Reverse Left/Right", &FaceTrackingState::reverseLeftRight},
      {"Reverse Tilt", &FaceTrackingState::reverseTilt},
      {"Syphon Output (QLab)", &FaceTrackingState::isSyphonActive},
      {"NDI Output", &FaceTrackingState::isNDIActive},
      {"OSC Cues (QLab)", &FaceTrackingState::isOSCEnabled},
  }};
  return table;
}

StageControlBar::CalibrationLook StageControlBar::calibrationLook(bool calibrated) {
  if (calibrated) return {"\u2713 Neutral Calibrated", NamedColor::green, true};
  return {"\u2022 Raw Neutral", NamedColor::gray, false};
}

StageControlBar::ProjectorLook StageControlBar::projectorLook(bool open) {
  if (open) return {"display.trianglebadge.exclamationmark", "CLOSE PROJECTOR", NamedColor::purple};
  return {"projective", "FULLSCREEN PROJECTOR", NamedColor::darkGray};
}

StageControlBar::StageControlBar(FaceTrackingState& state, Actions actions, QWidget* parent)
    : QWidget(parent), state_(state), actions_(std::move(actions)) {
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, white(0.1));
  // Check boxes and the text field are drawn on the base colour: lighter than the bar, so that an
  // unchecked box stays visible.
  p.setColor(QPalette::Base, white(0.24));
  setPalette(p);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 14, 14, 14);
  row->setSpacing(0);
  row->addStretch(1);
  // 20 between the items; in a window narrower than the bar the gaps and the sliders give way
  // first, so that every control stays on screen down to the window's minimum width.
  auto gap = [row] {
    row->addSpacing(narrowestSpacing);
    row->addSpacerItem(new QSpacerItem(itemSpacing - narrowestSpacing, 0, QSizePolicy::Preferred));
  };
  const std::array<QWidget*, 5> groups = {recentreGroup(), sliderGroup(), portGroup(), axisGroup(),
                                          outputGroup()};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) {
      gap();
      row->addWidget(groupDivider(), 0, Qt::AlignVCenter);
      gap();
    }
    row->addWidget(groups[i], 0, Qt::AlignVCenter);
  }
  row->addStretch(1);

  // Space with no modifier keys, anywhere in the dashboard's window; a text field that has the
  // keyboard focus keeps its spaces.
  auto* shortcut = new QShortcut(QKeySequence(Qt::Key_Space), this);
  shortcut->setContext(Qt::WindowShortcut);
  shortcut->setAutoRepeat(false);  // once per press
  connect(shortcut, &QShortcut::activated, this, [this] { state_.recentreNeutralPose(); });

  refresh_ = new CoalescedRefresh([this] { refresh(); }, this);
  refresh_->watch(state_.isCalibrated);
  refresh_->watch(state_.smoothing);
  refresh_->watch(state_.globalSensitivity);
  refresh_->watch(state_.isProjectorFullscreen);
  for (const Switch& s : switches()) refresh_->watch(state_.*(s.property));
  refresh();
}

QWidget* StageControlBar::recentreGroup() {
  auto* group = new QWidget;
  auto* layout = column(group, 6, Qt::AlignLeft);
  recentre_ = new LabelButton(monospacedFont(11, Weight::bold), {13, 14, 8, 6});
  recentre_->setSymbol("scope");
  recentre_->setText(QStringLiteral("RECENTRE POSE [Space]"));
  recentre_->setBackground(color(NamedColor::blue));
  connect(recentre_, &LabelButton::clicked, this, [this] { state_.recentreNeutralPose(); });
  layout->addWidget(recentre_);

  auto* line = new QHBoxLayout;
  line->setSpacing(6);
  calibration_ = plainLabel(QString(), monospacedFont(9), color(NamedColor::gray));
  line->addWidget(calibration_, 0, Qt::AlignVCenter);
  reset_ = miniButton(QStringLiteral("Reset"));
  setTextColor(reset_, color(NamedColor::red));
  connect(reset_, &QPushButton::clicked, this, [this] { state_.resetCalibration(); });
  line->addWidget(reset_, 0, Qt::AlignVCenter);
  line->addStretch(1);
  layout->addLayout(line);
  return group;
}

QWidget* StageControlBar::sliderGroup() {
  auto* group = new QWidget;
  auto* layout = column(group, 8, Qt::AlignLeft);
  auto addRow = [&](const QString& title, FloatSlider*& slider, double lo, double hi, QLabel*& value) {
    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    QLabel* label = groupLabel(title);
    label->setFixedWidth(sliderLabelWidth);
    line->addWidget(label, 0, Qt::AlignVCenter);
    slider = new BarSlider(lo, hi);
    slider->setMaximumWidth(sliderWidth);
    line->addWidget(slider, 1, Qt::AlignVCenter);
    value = plainLabel(QString(), monospacedFont(10), white(1));
    value->setFixedWidth(sliderValueWidth);
    value->setAlignment(Qt::AlignCenter);
    line->addWidget(value, 0, Qt::AlignVCenter);
    layout->addLayout(line);
  };
  addRow(QStringLiteral("Jitter Filter (One Euro):"), smoothing_, 0, 1, smoothingValue_);
  addRow(QStringLiteral("Expression Sensitivity:"), sensitivity_, 0.5, 3.0, sensitivityValue_);
  // The show state re-derives the filters from a new smoothing.
  smoothing_->onUserChange = [this](double v) { state_.smoothing = static_cast<float>(v); };
  sensitivity_->onUserChange = [this](double v) { state_.globalSensitivity = static_cast<float>(v); };
  return group;
}

QWidget* StageControlBar::portGroup() {
  auto* group = new QWidget;
  auto* layout = column(group, 4, Qt::AlignLeft);
  layout->addWidget(groupLabel(QStringLiteral("OSC cue port (UDP):")));
  port_ = new QLineEdit;
  port_->setFixedWidth(70);
  port_->setFont(monospacedFont(10));
  port_->setPlaceholderText(QStringLiteral("53100"));
  // Typing changes only the dashboard's text; Return applies it.
  connect(port_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (actions_.portTextEdited) actions_.portTextEdited(text);
  });
  connect(port_, &QLineEdit::returnPressed, this, [this] {
    if (actions_.applyPort) actions_.applyPort();
    port_->clearFocus();  // the keyboard goes back to the dashboard: Space recentres again
  });
  layout->addWidget(port_);
  layout->addWidget(plainLabel(QStringLiteral("QLab uses 53000"), systemFont(8), color(NamedColor::gray)));
  return group;
}

QWidget* StageControlBar::axisGroup() {
  auto* group = new QWidget;
  auto* row = new QHBoxLayout(group);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(14);
  auto* lock = new QWidget;
  column(lock, 0, Qt::AlignLeft | Qt::AlignTop)->addWidget(makeSwitch(0));
  row->addWidget(lock, 0, Qt::AlignTop);
  auto* reverse = new QWidget;
  QVBoxLayout* reverseColumn = column(reverse, 3, Qt::AlignLeft | Qt::AlignTop);
  for (std::size_t i = 1; i < firstOutputSwitch; ++i) reverseColumn->addWidget(makeSwitch(i));
  row->addWidget(reverse, 0, Qt::AlignTop);
  return group;
}

QWidget* StageControlBar::outputGroup() {
  auto* group = new QWidget;
  auto* layout = column(group, 6, Qt::AlignRight);
  projector_ = new LabelButton(monospacedFont(10, Weight::bold), {12, 10, 6, 5});
  connect(projector_, &LabelButton::clicked, this, [this] {
    if (actions_.toggleProjector) actions_.toggleProjector();
  });
  layout->addWidget(projector_, 0, Qt::AlignRight);
  for (std::size_t i = firstOutputSwitch; i < switches().size(); ++i)
    layout->addWidget(makeSwitch(i), 0, Qt::AlignRight);
  return group;
}

QCheckBox* StageControlBar::makeSwitch(std::size_t index) {
  const Switch& s = switches()[index];
  auto* box = new QCheckBox(qs(s.title));
  box->setFont(systemFont(10));
  box->setFocusPolicy(Qt::NoFocus);
  // `clicked` comes from the operator only; showing the state's value does not fire it.
  connect(box, &QCheckBox::clicked, this, [this, property = s.property](bool on) { state_.*property = on; });
  switches_[index] = box;
  return box;
}

QCheckBox* StageControlBar::switchBox(std::string_view title) const {
  for (std::size_t i = 0; i < switches().size(); ++i)
    if (switches()[i].title == title) return switches_[i];
  return nullptr;
}

void StageControlBar::setPortText(const QString& text) {
  if (port_->text() != text) port_->setText(text);
}

void StageControlBar::refreshNow() {
  refresh_->flush();
}

void StageControlBar::refresh() {
  const CalibrationLook calibration = calibrationLook(state_.isCalibrated());
  calibration_->setText(qs(calibration.text));
  setTextColor(calibration_, color(calibration.color));
  reset_->setVisible(calibration.showReset);

  smoothing_->showValue(state_.smoothing());
  smoothingValue_->setText(qs(smoothingText(state_.smoothing())));
  sensitivity_->showValue(state_.globalSensitivity());
  sensitivityValue_->setText(qs(sensitivityText(state_.globalSensitivity())));

  for (std::size_t i = 0; i < switches().size(); ++i) {
    const bool on = state_.*(switches()[i].property);
    if (switches_[i]->isChecked() != on) {
      QSignalBlocker blocker(switches_[i]);
      switches_[i]->setChecked(on);
    }
  }

  // Follows the flag, which the projector sets once its window has really opened or closed.
  const ProjectorLook projector = projectorLook(state_.isProjectorFullscreen());
  projector_->setSymbol(projector.symbol);
  projector_->setText(qs(projector.text));
  projector_->setBackground(color(projector.background));
}

}  // namespace larkspire::ui
