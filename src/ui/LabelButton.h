#pragma once
#include <QAbstractButton>
#include <QColor>
#include <string>

namespace larkspire::ui {

// A button drawn as its label alone: a symbol and a text, 6 apart, in white on a rounded
// background of one colour, with inner margins. It never takes keyboard focus, so that Space
// stays with the dashboard's recentre shortcut.
class LabelButton : public QAbstractButton {
 public:
  struct Look {
    int symbolSize;
    int horizontalMargin;
    int verticalMargin;
    double cornerRadius;
  };
  static constexpr int spacing = 6;

  LabelButton(const QFont& font, Look look, QWidget* parent = nullptr);

  void setSymbol(std::string name);
  void setBackground(const QColor& background);
  const std::string& symbol() const { return symbol_; }
  const QColor& background() const { return background_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Look look_;
  std::string symbol_;
  QColor background_;
};

}  // namespace larkspire::ui
