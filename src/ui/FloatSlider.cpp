#include "ui/FloatSlider.h"

#include <QSignalBlocker>
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace larkspire::ui {

FloatSlider::FloatSlider(double lo, double hi, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), lo_(lo), hi_(hi) {
  setRange(0, steps);
  setFocusPolicy(Qt::NoFocus);
  // valueChanged follows drags, clicks on the track, the wheel and keys: every move of the
  // operator. Programmatic updates run under a signal blocker and never get here.
  connect(this, &QSlider::valueChanged, this, [this](int) {
    if (onUserChange) onUserChange(value());
  });
  connect(this, &QSlider::sliderReleased, this, [this] {
    if (const std::optional<double> v = std::exchange(held_, std::nullopt)) showValue(*v);
  });
}

std::optional<int> FloatSlider::positionFor(double value, double lo, double hi) {
  if (std::isnan(value) || !(hi > lo)) return std::nullopt;
  const double t = (std::clamp(value, lo, hi) - lo) / (hi - lo);
  return static_cast<int>(std::lround(t * steps));
}

void FloatSlider::showValue(double v) {
  if (isSliderDown()) {
    held_ = v;
    return;
  }
  const std::optional<int> position = positionFor(v, lo_, hi_);
  if (!position || *position == QSlider::value()) return;
  QSignalBlocker blocker(this);
  setValue(*position);
}

double FloatSlider::value() const {
  return lo_ + (hi_ - lo_) * static_cast<double>(QSlider::value()) / steps;
}

}  // namespace larkspire::ui
