#include "ui/DashboardHeaderBar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <initializer_list>

#include "core/FaceTrackingState.h"
#include "ui/CoalescedRefresh.h"
#include "ui/ElidedLabel.h"
#include "ui/RoundedBox.h"
#include "ui/SymbolIcon.h"

namespace larkspire::ui {

namespace {

constexpr int iconSize = 14;

QFont mainLineFont() {
  return monospacedFont(10, Weight::bold);
}
QFont smallLineFont() {
  return monospacedFont(9);
}

// Icon on the left, lines stacked on the right, on black at 40 % in a rounded box.
RoundedBox* statusBox(SymbolView* icon, std::initializer_list<QWidget*> lines) {
  auto* box = new RoundedBox(QColor(0, 0, 0, 102), 6);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(10, 5, 10, 5);
  row->setSpacing(6);
  row->addWidget(icon, 0, Qt::AlignVCenter);
  auto* column = new QVBoxLayout;
  column->setSpacing(0);
  column->setContentsMargins(0, 0, 0, 0);
  for (QWidget* line : lines) column->addWidget(line, 0, Qt::AlignLeft);
  row->addLayout(column);
  return box;
}

}  // namespace

DashboardHeaderBar::Model DashboardHeaderBar::modelFor(const FaceTrackingState& state) {
  Model m;
  const bool connected = state.isConnected();
  m.dot = connected ? NamedColor::green : NamedColor::yellow;
  m.target = "TARGET IP: " + state.localIP();
  m.linkSymbol = connected ? "antenna.radiowaves.left.and.right" : "antenna.radiowaves.left.and.right.slash";
  m.link = connected ? NamedColor::green : NamedColor::yellow;
  m.linkLine = connected ? formatNumber("LIVE %.0f FPS", state.incomingFPS()) : "WAITING FOR IPHONE";
  m.sender = state.senderIP();

  const bool enabled = state.isOSCEnabled();
  m.cueSymbol = enabled ? "music.note.list" : "speaker.slash";
  m.cue = enabled ? NamedColor::orange : NamedColor::gray;
  m.offBadge = !enabled;
  m.cueCommand = enabled ? state.lastQLabCommand() : "Disabled";
  m.cueCommandColor = enabled ? NamedColor::white : NamedColor::gray;
  m.cueStatus = state.oscStatus();
  // Red while the switch is on and the port is not bound (starting, refused, failed).
  const bool listening = m.cueStatus.find("listening") != std::string::npos;
  m.cueStatusColor = !enabled || listening ? NamedColor::gray : NamedColor::red;
  return m;
}

DashboardHeaderBar::DashboardHeaderBar(FaceTrackingState& state, QWidget* parent)
    : QWidget(parent), state_(state) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);

  auto* titleBlock = new QVBoxLayout;
  titleBlock->setSpacing(2);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(8);
  dot_ = new SymbolView("circle.fill", color(NamedColor::yellow), 10);
  titleRow->addWidget(dot_, 0, Qt::AlignVCenter);
  titleRow->addWidget(plainLabel(qs(title), monospacedFont(13, Weight::bold), white(1)));
  titleRow->addStretch(1);
  titleBlock->addLayout(titleRow);
  auto* sub = new ElidedLabel(systemFont(10), color(NamedColor::gray));
  sub->setText(qs(subtitle));
  titleBlock->addWidget(sub);
  // The title block takes the room the boxes leave: the spacer that pushes them to the right edge.
  row->addLayout(titleBlock, 1);

  auto* boxes = new QHBoxLayout;
  boxes->setSpacing(12);
  target_ = plainLabel(QString(), mainLineFont(), color(NamedColor::cyan));
  boxes->addWidget(statusBox(new SymbolView("network", color(NamedColor::cyan), iconSize),
                             {target_, plainLabel(qs(portLine), smallLineFont(), white(1, 0.8))}));

  linkIcon_ = new SymbolView({}, color(NamedColor::yellow), iconSize);
  linkLine_ = plainLabel(QString(), mainLineFont(), color(NamedColor::yellow));
  sender_ = new ElidedLabel(smallLineFont(), color(NamedColor::gray));
  boxes->addWidget(statusBox(linkIcon_, {linkLine_, sender_}));

  cueIcon_ = new SymbolView({}, color(NamedColor::orange), iconSize);
  auto* labelRow = new QWidget;
  auto* labelLayout = new QHBoxLayout(labelRow);
  labelLayout->setContentsMargins(0, 0, 0, 0);
  labelLayout->setSpacing(4);
  cueLabel_ = plainLabel(qs(cueLabel), monospacedFont(9, Weight::bold), color(NamedColor::orange));
  labelLayout->addWidget(cueLabel_);
  offBadge_ = new RoundedBox(color(NamedColor::red, 0.3), 2);
  auto* badgeLayout = new QHBoxLayout(offBadge_);
  badgeLayout->setContentsMargins(3, 0, 3, 0);
  badgeLayout->addWidget(
      plainLabel(QStringLiteral("OFF"), monospacedFont(8, Weight::bold), color(NamedColor::red)));
  labelLayout->addWidget(offBadge_);
  labelLayout->addStretch(1);
  cueCommand_ = new ElidedLabel(smallLineFont(), white(1));
  cueStatus_ = new ElidedLabel(monospacedFont(8), color(NamedColor::gray));
  auto* cueBox = statusBox(cueIcon_, {labelRow, cueCommand_, cueStatus_});
  // The two lines from outside may be cut, never the box's own label.
  cueBox->setMaximumWidth(360);
  boxes->addWidget(cueBox);
  row->addLayout(boxes);

  refresh_ = new CoalescedRefresh([this] { refresh(); }, this);
  refresh_->watch(state_.isConnected);
  refresh_->watch(state_.localIP);
  refresh_->watch(state_.incomingFPS);
  refresh_->watch(state_.senderIP);
  refresh_->watch(state_.isOSCEnabled);
  refresh_->watch(state_.lastQLabCommand);
  refresh_->watch(state_.oscStatus);
  refresh();
}

void DashboardHeaderBar::refreshNow() {
  refresh_->flush();
}

void DashboardHeaderBar::refresh() {
  const Model m = modelFor(state_);
  dot_->setColor(color(m.dot));
  target_->setText(qs(m.target));
  linkIcon_->setSymbol(m.linkSymbol);
  linkIcon_->setColor(color(m.link));
  linkLine_->setText(qs(m.linkLine));
  setTextColor(linkLine_, color(m.link));
  sender_->setText(qs(m.sender));
  cueIcon_->setSymbol(m.cueSymbol);
  cueIcon_->setColor(color(m.cue));
  setTextColor(cueLabel_, color(m.cue));
  offBadge_->setVisible(m.offBadge);
  cueCommand_->setText(qs(m.cueCommand));
  cueCommand_->setTextColor(color(m.cueCommandColor));
  cueStatus_->setText(qs(m.cueStatus));
  cueStatus_->setTextColor(color(m.cueStatusColor));
  shown_ = m;
}

}  // namespace larkspire::ui
