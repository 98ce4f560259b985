#pragma once
#include <QString>
#include <QWidget>

namespace larkspire::ui {

// One line of plain text, cut with an ellipsis when the layout gives it less room than the text
// needs. Line breaks and other control characters in the text show as spaces, so that text from
// the network stays on one line; nothing is ever read as rich text.
class ElidedLabel : public QWidget {
 public:
  explicit ElidedLabel(const QFont& font, const QColor& textColor, QWidget* parent = nullptr);

  void setText(const QString& text);
  // The text as given.
  const QString& text() const { return text_; }
  // The text as drawn at the current width.
  QString displayedText() const;
  void setTextColor(const QColor& textColor);
  QColor textColor() const;
  void setAlignment(Qt::Alignment alignment);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QString line_;  // the text on one line
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
};

}  // namespace larkspire::ui
