#include "ui/OutputPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "core/FaceTrackingState.h"
#include "ui/CoalescedRefresh.h"
#include "ui/ElidedLabel.h"
#include "ui/RoundedBox.h"
#include "ui/SceneView.h"
#include "ui/SymbolIcon.h"
#include "ui/UIStyle.h"

namespace larkspire::ui {

namespace {

// A dot and a word in one colour.
QWidget* badge(std::string_view label, NamedColor tint) {
  auto* widget = new QWidget;
  auto* row = new QHBoxLayout(widget);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  row->addWidget(new SymbolView("circle.fill", color(tint), 6), 0, Qt::AlignVCenter);
  row->addWidget(plainLabel(qs(label), monospacedFont(9, Weight::bold), color(tint)), 0, Qt::AlignVCenter);
  return widget;
}

}  // namespace

OutputPanel::OutputPanel(FaceTrackingState& state, std::shared_ptr<scene::Scene> scene,
                         std::shared_ptr<scene::Node> cameraNode, SceneViewScheduler* scheduler,
                         QWidget* parent)
    : QWidget(parent), state_(state) {
  preview_ = new SceneView(std::move(scene), std::move(cameraNode), scheduler);
  QVBoxLayout* column = layeredPanel(this, preview_);

  auto* outputBox = new RoundedBox(QColor(0, 0, 0, 153), 6);
  auto* outputRow = new QHBoxLayout(outputBox);
  outputRow->setContentsMargins(8, 8, 8, 8);
  outputRow->addWidget(plainLabel(qs(title), monospacedFont(11, Weight::bold), white(1)), 0,
                       Qt::AlignVCenter);
  outputRow->addStretch(1);
  syphonBadge_ = badge(syphonBadgeText, NamedColor::green);
  ndiBadge_ = badge(ndiBadgeText, NamedColor::orange);
  outputRow->addWidget(syphonBadge_, 0, Qt::AlignVCenter);
  outputRow->addWidget(ndiBadge_, 0, Qt::AlignVCenter);
  outputBox_ = outputBox;
  column->addWidget(outputBox_);

  auto* sourceBox = new RoundedBox(QColor(0, 0, 0, 166), 6);
  auto* sourceRow = new QHBoxLayout(sourceBox);
  sourceRow->setContentsMargins(8, 8, 8, 8);
  sourceRow->setSpacing(8);
  sourceRow->addWidget(new SymbolView("display", color(NamedColor::cyan), 16), 0, Qt::AlignVCenter);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(1);
  lines->addWidget(plainLabel(qs(sourceName), systemFont(9, Weight::bold), white(1)));
  syphonStatus_ = new ElidedLabel(systemFont(8), color(NamedColor::gray));
  ndiStatus_ = new ElidedLabel(systemFont(8), color(NamedColor::gray));
  lines->addWidget(syphonStatus_);
  lines->addWidget(ndiStatus_);
  sourceRow->addLayout(lines);
  sourceBox_ = sourceBox;
  // As wide as its content, not stretched.
  column->addWidget(sourceBox_, 0, Qt::AlignLeft);
  column->addStretch(1);

  refresh_ = new CoalescedRefresh([this] { refresh(); }, this);
  refresh_->watch(state_.isSyphonActive);
  refresh_->watch(state_.isNDIActive);
  refresh_->watch(state_.syphonStatus);
  refresh_->watch(state_.ndiStatus);
  refresh();
}

void OutputPanel::refreshNow() {
  refresh_->flush();
}

void OutputPanel::refresh() {
  // The badges follow the switches; what the outputs really do is in the status lines.
  syphonBadge_->setVisible(state_.isSyphonActive());
  ndiBadge_->setVisible(state_.isNDIActive());
  syphonStatus_->setText(qs(state_.syphonStatus()));
  ndiStatus_->setText(qs(state_.ndiStatus()));
}

}  // namespace larkspire::ui
