#include "ui/LightingPanel.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "core/FaceTrackingState.h"
#include "ui/CoalescedRefresh.h"
#include "ui/FloatSlider.h"
#include "ui/UIStyle.h"

namespace larkspire::ui {

namespace {

constexpr int panelWidth = 400;
constexpr int labelWidth = 92;
constexpr int valueWidth = 40;
constexpr int hintIndent = 100;

QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: rgba(142,142,147,0.3); border: none;"));
  return line;
}

QLabel* hintLabel(std::string_view text) {
  auto* hint = plainLabel(QString::fromUtf8(text.data(), static_cast<int>(text.size())), monospacedFont(8),
                          color(NamedColor::gray));
  hint->setContentsMargins(hintIndent, 0, 0, 0);
  return hint;
}

// label | slider | value, vertically centred, 8 apart.
QHBoxLayout* valueLine(QLabel* label, FloatSlider* slider, QLabel* value) {
  auto* line = new QHBoxLayout;
  line->setSpacing(8);
  line->setContentsMargins(0, 0, 0, 0);
  label->setFixedWidth(labelWidth);
  value->setFixedWidth(valueWidth);
  value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  line->addWidget(label, 0, Qt::AlignVCenter);
  line->addWidget(slider, 1, Qt::AlignVCenter);
  line->addWidget(value, 0, Qt::AlignVCenter);
  return line;
}

}  // namespace

const std::array<LightingPanelView::Row, 8>& LightingPanelView::rows() {
  static const std::array<Row, 8> table = {{
      {"Key", &LightingSettings::key, 0, 3, "/larkspire/lighting/key"},
      {"Fill", &LightingSettings::fill, 0, 3, "/larkspire/lighting/fill"},
      {"Rim", &LightingSettings::rim, 0, 3, "/larkspire/lighting/rim"},
      {"Ambient", &LightingSettings::ambient, 0, 3, "/larkspire/lighting/ambient"},
      {"Key height", &LightingSettings::keyHeight, -3, 3, "/larkspire/lighting/keyheight"},
      {"Key side", &LightingSettings::keySide, -3, 3, "/larkspire/lighting/keyside"},
      {"Warmth", &LightingSettings::warmth, -1, 1, "/larkspire/lighting/warmth"},
      {"Shadow", &LightingSettings::shadow, 0, 1, "/larkspire/lighting/shadow"},
  }};
  return table;
}

std::vector<std::string> LightingPanelView::pickerItems(const LightingSettings& look) {
  std::vector<std::string> items(LightingSettings::presetNames().begin(),
                                 LightingSettings::presetNames().end());
  if (look.preset == LightingSettings::customName) items.emplace_back(LightingSettings::customName);
  return items;
}

int LightingPanelView::pickerSelection(const LightingSettings& look) {
  const std::vector<std::string> items = pickerItems(look);
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i] == look.preset) return static_cast<int>(i);
  return -1;
}

LightingPanelView::LightingPanelView(FaceTrackingState& state, QWidget* parent)
    : QWidget(parent), state_(state) {
  // 400 wide wherever it is shown, its height that of its content. The layout's own size
  // constraint would replace the fixed width by the content's (narrower) minimum.
  setFixedWidth(panelWidth);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* column = new QVBoxLayout(this);
  column->setSpacing(10);
  column->setContentsMargins(14, 14, 14, 14);

  // Header: title, space, the look picker.
  auto* header = new QHBoxLayout;
  header->addWidget(plainLabel(QStringLiteral("LIGHTING"), monospacedFont(12, Weight::bold), white(1)));
  header->addStretch(1);
  header->addWidget(plainLabel(QStringLiteral("Look"), systemFont(11), white(0.85)));
  picker_ = new QComboBox;
  picker_->setFixedWidth(160);
  picker_->setFocusPolicy(Qt::NoFocus);
  // `activated` comes from the operator only; filling the list does not fire it.
  connect(picker_, &QComboBox::activated, this, [this](int index) { choose(index); });
  header->addWidget(picker_);
  column->addLayout(header);
  column->addWidget(divider());

  masterSlider_ = new FloatSlider(0, 3);
  masterSlider_->onUserChange = [this](double v) { state_.lightIntensity = static_cast<float>(v); };
  masterValue_ = plainLabel(QString(), monospacedFont(10), white(1));
  column->addLayout(
      valueLine(plainLabel(qs(std::string(masterLabel)), systemFont(11, Weight::semibold), white(1)),
                masterSlider_, masterValue_));
  column->addWidget(hintLabel("/larkspire/lighting"));

  for (std::size_t i = 0; i < rows().size(); ++i) {
    const Row& row = rows()[i];
    if (i == 4) column->addWidget(divider());
    auto* block = new QVBoxLayout;
    block->setSpacing(1);
    sliders_[i] = new FloatSlider(row.lo, row.hi);
    sliders_[i]->onUserChange = [this, field = row.field](double v) { edit(field, v); };
    values_[i] = plainLabel(QString(), monospacedFont(10), white(1));
    block->addLayout(
        valueLine(plainLabel(qs(std::string(row.label)), systemFont(11), white(1)), sliders_[i], values_[i]));
    block->addWidget(hintLabel(row.hint));
    column->addLayout(block);
  }

  auto* footer = new QHBoxLayout;
  footer->addWidget(plainLabel(QStringLiteral("Preset by OSC: /larkspire/lighting/preset 0\u20135 or name"),
                               monospacedFont(8), color(NamedColor::gray)));
  footer->addStretch(1);
  reset_ = new QPushButton(QStringLiteral("Reset"));
  reset_->setFocusPolicy(Qt::NoFocus);
  connect(reset_, &QPushButton::clicked, this, [this] { resetLook(); });
  footer->addWidget(reset_);
  column->addLayout(footer);

  refresh_ = new CoalescedRefresh([this] { refresh(); }, this);
  lightingSubscription_ = state_.lighting.subscribe([this](const LightingSettings&) { refresh_->request(); });
  masterSubscription_ = state_.lightIntensity.subscribe([this](const float&) { refresh_->request(); });
  refresh();
}

LightingPanelView::~LightingPanelView() = default;

FloatSlider* LightingPanelView::slider(std::string_view label) const {
  if (label == masterLabel) return masterSlider_;
  for (std::size_t i = 0; i < rows().size(); ++i)
    if (rows()[i].label == label) return sliders_[i];
  return nullptr;
}

QLabel* LightingPanelView::valueLabel(std::string_view label) const {
  if (label == masterLabel) return masterValue_;
  for (std::size_t i = 0; i < rows().size(); ++i)
    if (rows()[i].label == label) return values_[i];
  return nullptr;
}

void LightingPanelView::refreshNow() {
  refresh_->flush();
}

void LightingPanelView::refresh() {
  const LightingSettings& look = state_.lighting();
  {
    // Rebuild the list only when it changes, so that an open menu stays open.
    const std::vector<std::string> items = pickerItems(look);
    QSignalBlocker blocker(picker_);
    bool same = picker_->count() == static_cast<int>(items.size());
    for (int i = 0; same && i < picker_->count(); ++i)
      same = picker_->itemText(i) == qs(items[static_cast<std::size_t>(i)]);
    if (!same) {
      picker_->clear();
      for (const std::string& item : items) picker_->addItem(qs(item));
    }
    picker_->setCurrentIndex(pickerSelection(look));
  }
  // Value texts come from the state, not from the knob (a remote 4 shows "4.00" at the end stop).
  masterSlider_->showValue(state_.lightIntensity());
  masterValue_->setText(qs(formatNumber("%.2f", state_.lightIntensity())));
  for (std::size_t i = 0; i < rows().size(); ++i) {
    const double v = look.*(rows()[i].field);
    sliders_[i]->showValue(v);
    values_[i]->setText(qs(formatNumber("%.2f", v)));
  }
}

void LightingPanelView::choose(int index) {
  if (index < 0 || index >= picker_->count()) return;
  // "Custom" names no built-in look: choosing it changes nothing.
  if (auto look = LightingSettings::presetMatching(picker_->itemText(index).toStdString())) {
    state_.lighting = *look;  // the show state stores the look
  }
  refresh_->request();
}

void LightingPanelView::edit(double LightingSettings::*field, double value) {
  LightingSettings look = state_.lighting();
  look.*field = value;
  look.preset = std::string(LightingSettings::customName);
  state_.lighting = std::move(look);  // the show state stores the look
}

void LightingPanelView::resetLook() {
  state_.lighting = LightingSettings::theatrical();
  state_.lightIntensity = 1.2f;
}

}  // namespace larkspire::ui
