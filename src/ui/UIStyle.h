#pragma once
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <string>
#include <string_view>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace larkspire::ui {

// The dark-mode system colours the panels name; opacities are applied per use.
enum class NamedColor { green, orange, cyan, blue, red, purple, yellow, gray, white, darkGray };

QColor color(NamedColor name, double opacity = 1.0);
// Calibrated white of brightness `w`.
QColor white(double w, double opacity = 1.0);

enum class Weight { regular = 400, medium = 500, semibold = 600, bold = 700 };

// The interface font at `size` logical pixels (1 point = 1 logical pixel).
QFont systemFont(int size, Weight weight = Weight::regular);
QFont monospacedFont(int size, Weight weight = Weight::regular);

// The dark appearance the panels are drawn for (the platform's dark mode).
QPalette darkPalette();

// A label that shows outside text as plain text only (never rich text, never links).
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& textColor,
                   QWidget* parent = nullptr);
void setTextColor(QWidget* widget, const QColor& textColor);
// A push button of the smallest control size. It never takes keyboard focus, so that Space stays
// with the dashboard's recentre shortcut.
QPushButton* miniButton(const QString& text, QWidget* parent = nullptr);

// Lays `back` and a transparent front layer over each other in `panel`, both filling it, and
// returns the front layer's column: inset 10 on every side, items 6 apart.
QVBoxLayout* layeredPanel(QWidget* panel, QWidget* back);

// printf-style value texts with C semantics ("%.2f" of -0.001 gives "-0.00").
std::string formatNumber(const char* format, double value);

inline QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace larkspire::ui
