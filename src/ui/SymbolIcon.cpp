#include "ui/SymbolIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <array>

namespace larkspire::ui {

namespace {

// Drawings in unit coordinates of the box: (0, 0) top-left, (1, 1) bottom-right.
struct Unit {
  const QRectF& box;
  QPointF at(double x, double y) const {
    return {box.left() + x * box.width(), box.top() + y * box.height()};
  }
  QRectF rect(double x, double y, double w, double h) const { return {at(x, y), at(x + w, y + h)}; }
};

void circleFill(QPainter& p, const Unit& u) {
  p.setBrush(p.pen().color());
  p.setPen(Qt::NoPen);
  p.drawEllipse(u.rect(0, 0, 1, 1));
}

void network(QPainter& p, const Unit& u) {
  p.drawEllipse(u.rect(0.06, 0.06, 0.88, 0.88));
  p.drawEllipse(u.rect(0.3, 0.06, 0.4, 0.88));
  p.drawLine(u.at(0.06, 0.5), u.at(0.94, 0.5));
  p.drawLine(u.at(0.16, 0.28), u.at(0.84, 0.28));
  p.drawLine(u.at(0.16, 0.72), u.at(0.84, 0.72));
}

void radioWaves(QPainter& p, const Unit& u) {
  p.drawLine(u.at(0.5, 0.45), u.at(0.5, 0.95));
  p.save();
  p.setBrush(p.pen().color());
  p.drawEllipse(u.rect(0.43, 0.36, 0.14, 0.14));
  p.restore();
  // Two arcs on each side of the mast; Qt's angles are sixteenths of a degree.
  for (double r : {0.2, 0.36}) {
    const QRectF ring = u.rect(0.5 - r, 0.43 - r, 2 * r, 2 * r);
    p.drawArc(ring, 135 * 16, 90 * 16);
    p.drawArc(ring, -45 * 16, 90 * 16);
  }
}

void slash(QPainter& p, const Unit& u) {
  p.drawLine(u.at(0.1, 0.1), u.at(0.9, 0.9));
}

void radioWavesSlash(QPainter& p, const Unit& u) {
  radioWaves(p, u);
  slash(p, u);
}

void musicNoteList(QPainter& p, const Unit& u) {
  p.drawLine(u.at(0.05, 0.2), u.at(0.5, 0.2));
  p.drawLine(u.at(0.05, 0.45), u.at(0.5, 0.45));
  p.drawLine(u.at(0.05, 0.7), u.at(0.38, 0.7));
  p.drawLine(u.at(0.82, 0.12), u.at(0.82, 0.78));
  p.drawLine(u.at(0.82, 0.12), u.at(0.97, 0.24));
  p.save();
  p.setBrush(p.pen().color());
  p.drawEllipse(u.rect(0.6, 0.7, 0.22, 0.18));
  p.restore();
}

void speaker(QPainter& p, const Unit& u) {
  QPainterPath cone;
  cone.moveTo(u.at(0.1, 0.36));
  cone.lineTo(u.at(0.3, 0.36));
  cone.lineTo(u.at(0.58, 0.12));
  cone.lineTo(u.at(0.58, 0.88));
  cone.lineTo(u.at(0.3, 0.64));
  cone.lineTo(u.at(0.1, 0.64));
  cone.closeSubpath();
  p.drawPath(cone);
}

void speakerSlash(QPainter& p, const Unit& u) {
  speaker(p, u);
  slash(p, u);
}

void display(QPainter& p, const Unit& u) {
  p.drawRoundedRect(u.rect(0.04, 0.1, 0.92, 0.6), 1.5, 1.5);
  p.drawLine(u.at(0.5, 0.7), u.at(0.5, 0.86));
  p.drawLine(u.at(0.3, 0.88), u.at(0.7, 0.88));
}

void scope(QPainter& p, const Unit& u) {
  p.drawEllipse(u.rect(0.14, 0.14, 0.72, 0.72));
  p.drawLine(u.at(0.5, 0.0), u.at(0.5, 0.34));
  p.drawLine(u.at(0.5, 0.66), u.at(0.5, 1.0));
  p.drawLine(u.at(0.0, 0.5), u.at(0.34, 0.5));
  p.drawLine(u.at(0.66, 0.5), u.at(1.0, 0.5));
}

void projective(QPainter& p, const Unit& u) {
  // A projector body with its lens, throwing a beam to the top right.
  p.drawRoundedRect(u.rect(0.04, 0.46, 0.62, 0.38), 1.5, 1.5);
  p.drawEllipse(u.rect(0.38, 0.54, 0.2, 0.22));
  p.drawLine(u.at(0.58, 0.54), u.at(0.96, 0.16));
  p.drawLine(u.at(0.58, 0.76), u.at(0.96, 0.56));
  p.drawLine(u.at(0.96, 0.16), u.at(0.96, 0.56));
}

void displayWarning(QPainter& p, const Unit& u) {
  p.drawRoundedRect(u.rect(0.02, 0.08, 0.74, 0.54), 1.5, 1.5);
  p.drawLine(u.at(0.39, 0.62), u.at(0.39, 0.78));
  p.drawLine(u.at(0.2, 0.8), u.at(0.5, 0.8));
  QPainterPath triangle;
  triangle.moveTo(u.at(0.77, 0.44));
  triangle.lineTo(u.at(1.0, 0.96));
  triangle.lineTo(u.at(0.54, 0.96));
  triangle.closeSubpath();
  p.save();
  p.setBrush(p.pen().color());
  p.drawPath(triangle);
  p.restore();
}

void chevronUp(QPainter& p, const Unit& u) {
  p.drawPolyline(QPolygonF({u.at(0.15, 0.7), u.at(0.5, 0.3), u.at(0.85, 0.7)}));
}

void chevronDown(QPainter& p, const Unit& u) {
  p.drawPolyline(QPolygonF({u.at(0.15, 0.3), u.at(0.5, 0.7), u.at(0.85, 0.3)}));
}

void lightbulb(QPainter& p, const Unit& u) {
  // A round glass narrowing into its neck, two bands of the screw base and the tip below.
  QPainterPath glass;
  glass.moveTo(u.at(0.36, 0.7));
  glass.cubicTo(u.at(0.36, 0.56), u.at(0.16, 0.5), u.at(0.16, 0.33));
  glass.cubicTo(u.at(0.16, 0.14), u.at(0.32, 0.02), u.at(0.5, 0.02));
  glass.cubicTo(u.at(0.68, 0.02), u.at(0.84, 0.14), u.at(0.84, 0.33));
  glass.cubicTo(u.at(0.84, 0.5), u.at(0.64, 0.56), u.at(0.64, 0.7));
  glass.closeSubpath();
  p.drawPath(glass);
  p.drawLine(u.at(0.37, 0.8), u.at(0.63, 0.8));
  p.drawLine(u.at(0.42, 0.92), u.at(0.58, 0.92));
}

void listBulletRectangle(QPainter& p, const Unit& u) {
  p.drawRoundedRect(u.rect(0.02, 0.1, 0.96, 0.8), 1.5, 1.5);
  for (double y : {0.32, 0.5, 0.68}) {
    p.save();
    p.setBrush(p.pen().color());
    p.setPen(Qt::NoPen);
    p.drawEllipse(u.at(0.23, y), u.box.width() * 0.055, u.box.height() * 0.055);
    p.restore();
    p.drawLine(u.at(0.38, y), u.at(0.8, y));
  }
}

struct Drawing {
  std::string_view name;
  void (*draw)(QPainter&, const Unit&);
};

constexpr std::array<Drawing, 14> drawings = {{
    {"circle.fill", circleFill},
    {"network", network},
    {"antenna.radiowaves.left.and.right", radioWaves},
    {"antenna.radiowaves.left.and.right.slash", radioWavesSlash},
    {"music.note.list", musicNoteList},
    {"speaker.slash", speakerSlash},
    {"display", display},
    {"scope", scope},
    {"projective", projective},
    {"display.trianglebadge.exclamationmark", displayWarning},
    {"chevron.up", chevronUp},
    {"chevron.down", chevronDown},
    {"lightbulb", lightbulb},
    {"list.bullet.rectangle", listBulletRectangle},
}};

const Drawing* find(std::string_view name) {
  for (const Drawing& d : drawings)
    if (d.name == name) return &d;
  return nullptr;
}

}  // namespace

bool hasSymbol(std::string_view name) {
  return find(name) != nullptr;
}

void paintSymbol(QPainter& painter, std::string_view name, const QRectF& box, const QColor& color) {
  const Drawing* drawing = find(name);
  if (!drawing || box.isEmpty()) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, std::max(1.2, box.width() * 0.1), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  drawing->draw(painter, Unit{box});
  painter.restore();
}

QIcon symbolIcon(std::string_view name, const QColor& color, int size) {
  // Drawn at twice the size, so that it stays sharp on a high-density screen.
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  paintSymbol(painter, name, QRectF(0, 0, size, size), color);
  painter.end();
  return QIcon(pixmap);
}

SymbolView::SymbolView(std::string name, const QColor& color, int size, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), color_(color) {
  setFixedSize(size, size);
}

void SymbolView::setSymbol(std::string name) {
  if (name == name_) return;
  name_ = std::move(name);
  update();
}

void SymbolView::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintSymbol(painter, name_, QRectF(rect()), color_);
}

}  // namespace larkspire::ui
