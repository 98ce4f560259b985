#pragma once
#include <QWidget>
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Observable.h"
#include "ui/UIStyle.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace larkspire {
class FaceTrackingState;
}

namespace larkspire::ui {

class CoalescedRefresh;
class FloatSlider;
class LabelButton;

// The strip along the bottom of the dashboard with every control of a show: recentre (also by
// Space) with the calibration state and its reset, the jitter filter and expression sensitivity,
// the cue port, rotation lock and axis reversal, the projector, and the Syphon, NDI and cue
// switches. Each control writes the show state only when the operator uses it; showing a value
// never writes it back.
class StageControlBar : public QWidget {
 public:
  // What the bar asks of the dashboard and the projector.
  struct Actions {
    std::function<void()> toggleProjector;
    // The dashboard's cue-port text, as the operator types it.
    std::function<void(const QString&)> portTextEdited;
    // The dashboard applies its cue-port text (Return in the field).
    std::function<void()> applyPort;
  };

  struct Switch {
    std::string_view title;
    Published<bool> FaceTrackingState::*property;
  };
  // Lock Rotation, the three reversals, then the Syphon, NDI and cue switches.
  static const std::array<Switch, 7>& switches();

  struct CalibrationLook {
    std::string text;
    NamedColor color;
    bool showReset;
  };
  static CalibrationLook calibrationLook(bool calibrated);
  struct ProjectorLook {
    std::string symbol;
    std::string text;
    NamedColor background;
  };
  static ProjectorLook projectorLook(bool open);
  // Value texts, from the property (not from the knob).
  static std::string smoothingText(float smoothing) { return formatNumber("%.2f", smoothing); }
  static std::string sensitivityText(float sensitivity) { return formatNumber("%.1fx", sensitivity); }

  StageControlBar(FaceTrackingState& state, Actions actions, QWidget* parent = nullptr);

  // Shows the dashboard's cue-port text (typing never comes back here).
  void setPortText(const QString& text);

  LabelButton* recentreButton() const { return recentre_; }
  QLabel* calibrationLabel() const { return calibration_; }
  QPushButton* resetButton() const { return reset_; }
  FloatSlider* smoothingSlider() const { return smoothing_; }
  FloatSlider* sensitivitySlider() const { return sensitivity_; }
  QLabel* smoothingValue() const { return smoothingValue_; }
  QLabel* sensitivityValue() const { return sensitivityValue_; }
  QLineEdit* portField() const { return port_; }
  QCheckBox* switchBox(std::string_view title) const;
  LabelButton* projectorButton() const { return projector_; }
  // Brings the widgets in line with the show state now instead of at the next pass.
  void refreshNow();

 private:
  QWidget* recentreGroup();
  QWidget* sliderGroup();
  QWidget* portGroup();
  QWidget* axisGroup();
  QWidget* outputGroup();
  QCheckBox* makeSwitch(std::size_t index);
  void refresh();

  FaceTrackingState& state_;
  Actions actions_;
  LabelButton* recentre_ = nullptr;
  QLabel* calibration_ = nullptr;
  QPushButton* reset_ = nullptr;
  FloatSlider* smoothing_ = nullptr;
  FloatSlider* sensitivity_ = nullptr;
  QLabel* smoothingValue_ = nullptr;
  QLabel* sensitivityValue_ = nullptr;
  QLineEdit* port_ = nullptr;
  std::array<QCheckBox*, 7> switches_{};
  LabelButton* projector_ = nullptr;
  CoalescedRefresh* refresh_ = nullptr;
};

}  // namespace larkspire::ui
