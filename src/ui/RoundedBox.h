#pragma once
#include <QColor>
#include <QWidget>

namespace larkspire::ui {

// A container that paints a rounded rectangle of one colour behind its children.
class RoundedBox : public QWidget {
 public:
  RoundedBox(QColor fill, double radius, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill_;
  double radius_;
};

}  // namespace larkspire::ui
