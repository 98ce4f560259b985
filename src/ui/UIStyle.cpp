#include "ui/UIStyle.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cstdio>

namespace larkspire::ui {

namespace {

struct Rgb {
  int r, g, b;
};

constexpr std::array<Rgb, 10> palette = {{
    {48, 209, 88},    // green
    {255, 159, 10},   // orange
    {100, 210, 255},  // cyan
    {10, 132, 255},   // blue
    {255, 69, 58},    // red
    {191, 90, 242},   // purple
    {255, 214, 10},   // yellow
    {142, 142, 147},  // gray
    {255, 255, 255},  // white
    {85, 85, 85},     // dark gray: white 0.333
}};

}  // namespace

QColor color(NamedColor name, double opacity) {
  const Rgb& c = palette[static_cast<std::size_t>(name)];
  QColor out(c.r, c.g, c.b);
  out.setAlphaF(static_cast<float>(opacity));
  return out;
}

QColor white(double w, double opacity) {
  return QColor::fromRgbF(static_cast<float>(w), static_cast<float>(w), static_cast<float>(w),
                          static_cast<float>(opacity));
}

QFont systemFont(int size, Weight weight) {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(size);
  font.setWeight(static_cast<QFont::Weight>(weight));
  return font;
}

QFont monospacedFont(int size, Weight weight) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setFamily(QStringLiteral("DejaVu Sans Mono"));
  font.setStyleHint(QFont::Monospace);
  font.setPixelSize(size);
  font.setWeight(static_cast<QFont::Weight>(weight));
  return font;
}

QPalette darkPalette() {
  QPalette p;
  const QColor window = white(0.17), base = white(0.11), button = white(0.24), text = white(0.92);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, white(0.25));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, color(NamedColor::gray));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, color(NamedColor::red));
  p.setColor(QPalette::Highlight, color(NamedColor::blue));
  p.setColor(QPalette::HighlightedText, white(1));
  p.setColor(QPalette::Light, white(0.3));
  p.setColor(QPalette::Midlight, white(0.27));
  p.setColor(QPalette::Mid, white(0.2));
  p.setColor(QPalette::Dark, white(0.08));
  p.setColor(QPalette::Shadow, Qt::black);
  p.setColor(QPalette::Disabled, QPalette::Text, color(NamedColor::gray));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, color(NamedColor::gray));
  p.setColor(QPalette::Disabled, QPalette::WindowText, color(NamedColor::gray));
  return p;
}

void setTextColor(QWidget* widget, const QColor& textColor) {
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, textColor);
  p.setColor(QPalette::Text, textColor);
  p.setColor(QPalette::ButtonText, textColor);
  widget->setPalette(p);
}

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& textColor, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setFont(font);
  setTextColor(label, textColor);
  return label;
}

QPushButton* miniButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setFont(systemFont(9));
  button->setFocusPolicy(Qt::NoFocus);
  button->setStyleSheet(QStringLiteral("QPushButton { padding: 1px 7px; }"));
  return button;
}

QVBoxLayout* layeredPanel(QWidget* panel, QWidget* back) {
  auto* layers = new QStackedLayout(panel);
  layers->setStackingMode(QStackedLayout::StackAll);
  layers->addWidget(back);
  auto* front = new QWidget;
  auto* column = new QVBoxLayout(front);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(6);
  layers->addWidget(front);
  layers->setCurrentWidget(front);  // raised over the back layer
  return column;
}

std::string formatNumber(const char* format, double value) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, format, value);
  return n < 0 ? std::string()
               : std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

}  // namespace larkspire::ui
