#include "ui/ElidedLabel.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "ui/UIStyle.h"

namespace larkspire::ui {

namespace {

QString oneLine(const QString& text) {
  QString line = text;
  for (QChar& c : line)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar::LineSeparator ||
        c == QChar::ParagraphSeparator)
      c = u' ';
  return line;
}

}  // namespace

ElidedLabel::ElidedLabel(const QFont& font, const QColor& textColor, QWidget* parent) : QWidget(parent) {
  setFont(font);
  ui::setTextColor(this, textColor);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  line_ = oneLine(text);
  updateGeometry();
  update();
}

QString ElidedLabel::displayedText() const {
  // Advances are fractional: what fits by them is drawn whole (elidedText alone may cut it).
  const QFontMetricsF metrics(font());
  if (metrics.horizontalAdvance(line_) <= width()) return line_;
  return metrics.elidedText(line_, Qt::ElideRight, width());
}

void ElidedLabel::setTextColor(const QColor& textColor) {
  if (textColor == this->textColor()) return;
  ui::setTextColor(this, textColor);
  update();
}

QColor ElidedLabel::textColor() const {
  return palette().color(QPalette::WindowText);
}

void ElidedLabel::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetricsF metrics(font());
  return {static_cast<int>(std::ceil(metrics.horizontalAdvance(line_))), fontMetrics().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  // Room for the ellipsis alone: the layout may take the rest.
  const QFontMetrics metrics = fontMetrics();
  return {std::min(metrics.horizontalAdvance(line_), metrics.horizontalAdvance(QChar(0x2026))),
          metrics.height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(textColor());
  painter.drawText(rect(), static_cast<int>(alignment_ | Qt::TextSingleLine), displayedText());
}

}  // namespace larkspire::ui
