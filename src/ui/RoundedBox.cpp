#include "ui/RoundedBox.h"

#include <QPainter>
#include <QPainterPath>

namespace larkspire::ui {

RoundedBox::RoundedBox(QColor fill, double radius, QWidget* parent)
    : QWidget(parent), fill_(fill), radius_(radius) {}

void RoundedBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), radius_, radius_);
  painter.fillPath(path, fill_);
}

}  // namespace larkspire::ui
