#pragma once
#include <QSlider>
#include <functional>
#include <optional>

namespace larkspire::ui {

// A horizontal slider over lo…hi in 1000 steps. Only the operator's moves reach `onUserChange`;
// showing a value from the state never writes back. A value outside the range rests the knob at
// the nearer end, and a value that is not a number leaves the knob where it is, so no value of
// the state can become an undefined integer position.
class FloatSlider : public QSlider {
 public:
  static constexpr int steps = 1000;

  FloatSlider(double lo, double hi, QWidget* parent = nullptr);
  // Shows `value` without notifying. While the operator holds the knob it stays in the hand, and
  // the last value shown meanwhile is taken up when the knob is let go (the last writer wins).
  void showValue(double value);
  double value() const;
  std::function<void(double)> onUserChange;

  // The knob position for a value: clamped, and none for a value that is not a number.
  static std::optional<int> positionFor(double value, double lo, double hi);

 private:
  double lo_;
  double hi_;
  std::optional<double> held_;
};

}  // namespace larkspire::ui
