#include "ui/MeterBar.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "ui/UIStyle.h"

namespace larkspire::ui {

namespace {

// x = W × value, held within [-W, 2W]; none for a value that is not a number.
std::optional<double> position(double w, float value) {
  if (std::isnan(value)) return std::nullopt;
  return std::clamp(w * static_cast<double>(value), -w, 2 * w);
}

bool same(float a, float b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

}  // namespace

MeterBar::Geometry MeterBar::layout(double barWidth, float raw, float floor, float ceiling) {
  Geometry g;
  g.width = barWidth < 1 || !std::isfinite(barWidth) ? 1 : barWidth;
  const double w = g.width;
  const double top = (barHeight - trackHeight) / 2;
  g.track = QRectF(0, top, std::max(barWidth, 0.0), trackHeight);
  g.floorX = position(w, floor);
  g.ceilingX = position(w, ceiling);
  if (g.floorX && g.ceilingX && *g.ceilingX > *g.floorX)
    g.band = QRectF(*g.floorX, top, *g.ceilingX - *g.floorX, trackHeight);
  if (!std::isnan(raw)) {
    const double level = w * std::clamp(static_cast<double>(raw), 0.0, 1.0);
    if (level > 0) g.level = QRectF(0, top, level, trackHeight);
  }
  return g;
}

MeterBar::MeterBar(const std::string& key, const QColor& levelColor, QWidget* parent)
    : QWidget(parent), levelColor_(levelColor) {
  setObjectName(QString::fromStdString("meter-" + key));
  setFixedHeight(static_cast<int>(barHeight));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void MeterBar::setValues(float raw, float floor, float ceiling) {
  if (same(raw, raw_) && same(floor, floor_) && same(ceiling, ceiling_)) return;
  raw_ = raw;
  floor_ = floor;
  ceiling_ = ceiling;
  update();
}

double MeterBar::barWidth() const {
  return std::max(1.0, width() - 2 * tickReach);
}

MeterBar::Geometry MeterBar::geometryNow() const {
  return layout(width() - 2 * tickReach, raw_, floor_, ceiling_);
}

std::optional<MeterBar::Tick> MeterBar::tickAt(QPointF widgetPoint) const {
  if (widgetPoint.y() < 0 || widgetPoint.y() > barHeight) return std::nullopt;
  const Geometry g = geometryNow();
  const double x = widgetPoint.x() - tickReach;
  if (g.ceilingX && std::abs(x - *g.ceilingX) <= tickReach) return Tick::ceiling;
  if (g.floorX && std::abs(x - *g.floorX) <= tickReach) return Tick::floor;
  return std::nullopt;
}

QSize MeterBar::sizeHint() const {
  return {100, static_cast<int>(barHeight)};
}

QSize MeterBar::minimumSizeHint() const {
  return {static_cast<int>(2 * tickReach) + 1, static_cast<int>(barHeight)};
}

void MeterBar::paintEvent(QPaintEvent*) {
  const Geometry g = geometryNow();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(tickReach, 0);
  auto rounded = [&](const QRectF& r, const QColor& fill) {
    QPainterPath path;
    path.addRoundedRect(r, cornerRadius, cornerRadius);
    painter.fillPath(path, fill);
  };
  rounded(g.track, color(NamedColor::gray, 0.3));
  if (g.band) painter.fillRect(*g.band, white(1, 0.12));
  if (g.level) rounded(*g.level, levelColor_);
  auto tick = [&](std::optional<double> x, const QColor& line) {
    if (x) painter.fillRect(QRectF(*x - lineWidth / 2, 0, lineWidth, barHeight), line);
  };
  tick(g.floorX, white(1));
  tick(g.ceilingX, color(NamedColor::red));
}

void MeterBar::drag(Tick tick, double widgetXPosition) {
  if (!onSetRange) return;
  // Double precision for the ratio, then the show state's Float; the show state clamps.
  const float ratio = static_cast<float>((widgetXPosition - tickReach) / barWidth());
  if (tick == Tick::floor)
    onSetRange(ratio, std::nullopt);
  else
    onSetRange(std::nullopt, ratio);
}

void MeterBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  dragging_ = tickAt(event->position());
  // Pressing a tick already counts as a drag to where the pointer is.
  if (dragging_) drag(*dragging_, event->position().x());
  event->accept();
}

void MeterBar::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_ && (event->buttons() & Qt::LeftButton)) drag(*dragging_, event->position().x());
  event->accept();
}

void MeterBar::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) dragging_.reset();
  event->accept();
}

void MeterBar::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
  // The reset stands: the rest of this click does not drag the bound back.
  dragging_.reset();
  if (const std::optional<Tick> tick = tickAt(event->position()); tick && onSetRange) {
    if (*tick == Tick::floor)
      onSetRange(0.0f, std::nullopt);
    else
      onSetRange(std::nullopt, 1.0f);
  }
  event->accept();
}

bool MeterBar::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    if (const std::optional<Tick> tick = tickAt(help->pos())) {
      QToolTip::showText(help->globalPos(),
                         QString::fromUtf8(*tick == Tick::floor ? floorToolTip : ceilingToolTip), this);
    } else {
      QToolTip::hideText();
      event->ignore();
    }
    return true;
  }
  return QWidget::event(event);
}

}  // namespace larkspire::ui
