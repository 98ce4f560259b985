#include "ui/LabelButton.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "ui/SymbolIcon.h"

namespace larkspire::ui {

LabelButton::LabelButton(const QFont& font, Look look, QWidget* parent)
    : QAbstractButton(parent), look_(look) {
  setFont(font);
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void LabelButton::setSymbol(std::string name) {
  if (name == symbol_) return;
  symbol_ = std::move(name);
  update();
}

void LabelButton::setBackground(const QColor& background) {
  if (background == background_) return;
  background_ = background;
  update();
}

QSize LabelButton::sizeHint() const {
  const QFontMetrics metrics = fontMetrics();
  const int w = look_.symbolSize + spacing + metrics.horizontalAdvance(text());
  const int h = std::max(look_.symbolSize, metrics.height());
  return {w + 2 * look_.horizontalMargin, h + 2 * look_.verticalMargin};
}

void LabelButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), look_.cornerRadius, look_.cornerRadius);
  // Pressed, the label darkens as a platform button would.
  painter.fillPath(path, isDown() ? background_.darker(130) : background_);
  const QRect inner = rect().adjusted(look_.horizontalMargin, look_.verticalMargin, -look_.horizontalMargin,
                                      -look_.verticalMargin);
  const int s = look_.symbolSize;
  paintSymbol(painter, symbol_, QRectF(inner.left(), inner.center().y() - s / 2.0 + 0.5, s, s), Qt::white);
  painter.setPen(Qt::white);
  painter.drawText(inner.adjusted(s + spacing, 0, 0, 0),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

}  // namespace larkspire::ui
