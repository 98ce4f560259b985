#pragma once
#include <QColor>
#include <QRectF>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

namespace larkspire::ui {

// One blendshape's bar: the raw weight as a level against its calibration band, with a white floor
// tick and a red ceiling tick that the operator drags to move the bounds and double-clicks to reset
// them. The bar keeps no bounds of its own: it reports what the pointer asks for and shows what it
// is given back. Coordinates "in the bar" run from the bar's left end; the widget keeps room of
// `tickReach` on both sides for the ticks that stand at the ends.
class MeterBar : public QWidget {
 public:
  static constexpr double barHeight = 11;
  static constexpr double trackHeight = 5;
  static constexpr double tickReach = 5;  // half of a tick's hit area, which reaches past the ends
  static constexpr double lineWidth = 2;
  static constexpr double cornerRadius = 2;

  enum class Tick { floor, ceiling };

  // What is drawn, in the bar's coordinates. Stored ranges are taken as stored, so any of the
  // values may be reversed, huge or not a number: such a part is left out, and x positions are held
  // within [-W, 2W], where nothing can overflow.
  struct Geometry {
    double width = 1;  // W: the bar's width, at least 1
    QRectF track;
    std::optional<QRectF> band;
    std::optional<QRectF> level;
    std::optional<double> floorX;  // centre of the tick's line
    std::optional<double> ceilingX;
  };
  static Geometry layout(double barWidth, float raw, float floor, float ceiling);

  static constexpr const char* floorToolTip =
      "Floor: raw value that counts as 0 (drag, double-click to reset)";
  static constexpr const char* ceilingToolTip =
      "Ceiling: raw value that counts as 1 (drag, double-click to reset)";

  // The coordinate space of the bar is named "meter-" followed by `key` (the object name).
  MeterBar(const std::string& key, const QColor& levelColor, QWidget* parent = nullptr);

  void setValues(float raw, float floor, float ceiling);
  // A drag asks for one bound (the ratio of the pointer, not clamped); a double-click resets one.
  std::function<void(std::optional<float> floor, std::optional<float> ceiling)> onSetRange;

  double barWidth() const;
  Geometry geometryNow() const;
  // The tick under a point of the widget; the ceiling tick lies on top where the two overlap.
  std::optional<Tick> tickAt(QPointF widgetPoint) const;
  // The widget x of a point that lies `ratio` along the bar.
  double widgetX(double ratio) const { return tickReach + ratio * barWidth(); }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void drag(Tick tick, double widgetXPosition);

  QColor levelColor_;
  float raw_ = 0;
  float floor_ = 0;
  float ceiling_ = 1;
  std::optional<Tick> dragging_;
};

}  // namespace larkspire::ui
