#include "ui/TrackingPanel.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <functional>

#include "core/FaceTrackingState.h"
#include "scene/WireframeTrackerScene.h"
#include "ui/BlendshapeMeters.h"
#include "ui/CoalescedRefresh.h"
#include "ui/ElidedLabel.h"
#include "ui/RoundedBox.h"
#include "ui/SceneView.h"
#include "ui/SymbolIcon.h"
#include "ui/UIStyle.h"
#include "ui/WireframeTrackerView.h"

namespace larkspire::ui {

namespace {

// Single precision throughout, with π as the Float 3.1415925.
constexpr float pi = 3.1415925f;
constexpr int detailMenuWidth = 170;
constexpr int narrowestDetailMenu = 136;

// Calls back after every resize of the object it watches.
class ResizeWatcher : public QObject {
 public:
  ResizeWatcher(QObject* watched, std::function<void()> resized)
      : QObject(watched), resized_(std::move(resized)) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize) resized_();
    return false;
  }

 private:
  std::function<void()> resized_;
};

}  // namespace

std::array<std::string, 3> TrackingPanel::poseTexts(const Vec3f& r) {
  auto degrees = [](float radians) { return radians * 180.0f / pi; };
  return {formatNumber("Pitch: %.1f\u00B0", degrees(r.x)), formatNumber("Yaw: %.1f\u00B0", degrees(r.y)),
          formatNumber("Roll: %.1f\u00B0", degrees(r.z))};
}

std::string TrackingPanel::detailItemText(TrackingDetail level, int pointCount) {
  char count[32];
  std::snprintf(count, sizeof count, "%lld", static_cast<long long>(pointCount));
  return std::string(trackingdetail::label(level)) + " (" + count + " pts)";
}

TrackingPanel::TrackingPanel(FaceTrackingState& state, WireframeTrackerScene& wireframe,
                             SceneViewScheduler* scheduler, QWidget* parent)
    : QWidget(parent), state_(state), wireframe_(wireframe) {
  preview_ = new WireframeTrackerView(wireframe, scheduler);
  QVBoxLayout* column = layeredPanel(this, preview_);

  auto* strip = new RoundedBox(QColor(0, 0, 0, 153), 6);
  auto* stripRow = new QHBoxLayout(strip);
  stripRow->setContentsMargins(8, 8, 8, 8);
  auto* titleLabel = new ElidedLabel(monospacedFont(11, Weight::bold), color(NamedColor::cyan));
  titleLabel->setText(qs(title));
  stripRow->addWidget(titleLabel, 0, Qt::AlignVCenter);
  stripRow->addStretch(1);
  auto* menuTitle = new ElidedLabel(monospacedFont(10), white(1, 0.85));
  menuTitle->setText(qs(detailMenuTitle));
  stripRow->addWidget(menuTitle, 0, Qt::AlignVCenter);
  detailMenu_ = new QComboBox;
  detailMenu_->setFixedWidth(detailMenuWidth);
  detailMenu_->setFont(monospacedFont(10));
  detailMenu_->setFocusPolicy(Qt::NoFocus);
  for (TrackingDetail level : trackingdetail::allCases())
    detailMenu_->addItem(qs(detailItemText(level, wireframe_.pointCount(level))),
                         trackingdetail::rawValue(level));
  // The operator's choice only; showing the stored level never writes it back.
  connect(detailMenu_, &QComboBox::activated, this, [this](int index) {
    if (const auto level = trackingdetail::fromRawValue(detailMenu_->itemData(index).toInt()))
      state_.trackingDetail = *level;  // stored by the show state
  });
  stripRow->addWidget(detailMenu_, 0, Qt::AlignVCenter);
  auto* captionLabel = new ElidedLabel(monospacedFont(10), color(NamedColor::gray));
  captionLabel->setText(qs(caption));
  stripRow->addWidget(captionLabel, 0, Qt::AlignVCenter);
  column->addWidget(strip);
  // Where the strip is short of room the menu gives way first, down to what its longest item
  // needs; only then are the texts cut.
  strip->installEventFilter(new ResizeWatcher(strip, [this, strip] {
    const int needed = strip->sizeHint().width() - detailMenu_->width() + detailMenuWidth;
    detailMenu_->setFixedWidth(
        std::clamp(detailMenuWidth - (needed - strip->width()), narrowestDetailMenu, detailMenuWidth));
  }));

  column->addStretch(1);  // the preview shows between the two boxes

  auto* box = new RoundedBox(QColor(0, 0, 0, 166), 6);
  auto* boxColumn = new QVBoxLayout(box);
  boxColumn->setContentsMargins(8, 8, 8, 8);
  boxColumn->setSpacing(4);
  auto* expandRow = new QHBoxLayout;
  expandRow->addStretch(1);
  expand_ = new QToolButton;
  expand_->setAutoRaise(true);
  expand_->setFocusPolicy(Qt::NoFocus);
  expand_->setFixedSize(22, 14);
  expand_->setIconSize(QSize(11, 11));
  connect(expand_, &QToolButton::clicked, this, [this] {
    if (onToggleMeters) onToggleMeters();
  });
  expandRow->addWidget(expand_);
  boxColumn->addLayout(expandRow);
  meters_ = new BlendshapeMeters(state_);
  boxColumn->addWidget(meters_);
  boxColumn->addSpacing(2);
  boxColumn->addWidget(new MeterCalibrationRow(state_));
  boxColumn->addSpacing(4);
  auto* poseRow = new QHBoxLayout;
  poseRow->setSpacing(8);
  for (QLabel*& label : pose_) {
    label = plainLabel(QString(), monospacedFont(9, Weight::bold), white(1, 0.8));
    poseRow->addWidget(label, 0, Qt::AlignVCenter);
  }
  poseRow->addStretch(1);
  boxColumn->addLayout(poseRow);
  column->addWidget(box);

  setMetersExpanded(false);
  refresh_ = new CoalescedRefresh([this] { refresh(); }, this);
  refresh_->watch(state_.trackingDetail);
  refresh_->watch(state_.headRotation);
  refresh();
}

void TrackingPanel::setMetersExpanded(bool expanded) {
  meters_->setExpanded(expanded);
  expandSymbol_ = expanded ? "chevron.down" : "chevron.up";
  expand_->setIcon(symbolIcon(expandSymbol_, color(NamedColor::cyan), 11));
  expand_->setToolTip(QString::fromUtf8(expanded ? collapseToolTip : expandToolTip));
}

void TrackingPanel::refreshNow() {
  refresh_->flush();
  meters_->refreshNow();
}

void TrackingPanel::refresh() {
  QSignalBlocker blocker(detailMenu_);
  // Texts are rewritten only when a count changed, so that an open menu stays open.
  for (int i = 0; i < detailMenu_->count(); ++i) {
    const auto level = static_cast<TrackingDetail>(detailMenu_->itemData(i).toInt());
    const QString item = qs(detailItemText(level, wireframe_.pointCount(level)));
    if (detailMenu_->itemText(i) != item) detailMenu_->setItemText(i, item);
  }
  detailMenu_->setCurrentIndex(detailMenu_->findData(trackingdetail::rawValue(state_.trackingDetail())));
  const std::array<std::string, 3> texts = poseTexts(state_.headRotation());
  for (std::size_t i = 0; i < pose_.size(); ++i) pose_[i]->setText(qs(texts[i]));
}

}  // namespace larkspire::ui
