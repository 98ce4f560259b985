#pragma once
#include <QColor>
#include <QIcon>
#include <QWidget>
#include <string>
#include <string_view>

class QPainter;
class QRectF;

namespace larkspire::ui {

// Line drawings that stand for the system symbols the panels name ("network", "scope",
// "chevron.up", ...), so that the dashboard looks the same with or without an icon theme. Each is
// drawn in one colour into a square box.
bool hasSymbol(std::string_view name);
// Draws nothing for a name without a drawing.
void paintSymbol(QPainter& painter, std::string_view name, const QRectF& box, const QColor& color);
// The symbol as an icon of `size` logical pixels, for buttons.
QIcon symbolIcon(std::string_view name, const QColor& color, int size);

// A symbol as a widget of a fixed square size.
class SymbolView : public QWidget {
 public:
  SymbolView(std::string name, const QColor& color, int size, QWidget* parent = nullptr);

  void setSymbol(std::string name);
  void setColor(const QColor& color);
  const std::string& symbol() const { return name_; }
  const QColor& color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string name_;
  QColor color_;
};

}  // namespace larkspire::ui
