#pragma once
#include <QWidget>
#include <array>
#include <string_view>
#include <vector>

#include "core/LightingSettings.h"
#include "platform/Observable.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace larkspire {
class FaceTrackingState;
}

namespace larkspire::ui {

class CoalescedRefresh;
class FloatSlider;

// The lighting panel: the look picker, the master level and one slider per value of the look,
// each with the remote address that sets the same value. It edits the show state's `lighting`
// and `lightIntensity` and follows them whoever changes them.
class LightingPanelView : public QWidget {
 public:
  struct Row {
    std::string_view label;
    double LightingSettings::*field;
    double lo;
    double hi;
    std::string_view hint;
  };
  static const std::array<Row, 8>& rows();
  static constexpr std::string_view masterLabel = "Master";

  explicit LightingPanelView(FaceTrackingState& state, QWidget* parent = nullptr);
  ~LightingPanelView() override;

  // The picker's item texts for a look: the built-in names, then "Custom" while the look is
  // named so; and the item to select (-1 for a stored name that is neither).
  static std::vector<std::string> pickerItems(const LightingSettings& look);
  static int pickerSelection(const LightingSettings& look);

  // Controls, for tests and the snapshot host. `label` is a row label or "Master".
  QComboBox* lookPicker() const { return picker_; }
  FloatSlider* slider(std::string_view label) const;
  QLabel* valueLabel(std::string_view label) const;
  QPushButton* resetButton() const { return reset_; }
  // Brings the widgets in line with the show state now instead of at the next pass.
  void refreshNow();

 private:
  void refresh();
  void choose(int index);
  void edit(double LightingSettings::*field, double value);
  void resetLook();

  FaceTrackingState& state_;
  QComboBox* picker_ = nullptr;
  QPushButton* reset_ = nullptr;
  FloatSlider* masterSlider_ = nullptr;
  QLabel* masterValue_ = nullptr;
  std::array<FloatSlider*, 8> sliders_{};
  std::array<QLabel*, 8> values_{};
  CoalescedRefresh* refresh_ = nullptr;
  Signal<LightingSettings>::Subscription lightingSubscription_;
  Signal<float>::Subscription masterSubscription_;
};

}  // namespace larkspire::ui
