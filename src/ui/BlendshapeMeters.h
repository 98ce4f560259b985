#pragma once
#include <QWidget>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "ui/UIStyle.h"

class QLabel;
class QPropertyAnimation;
class QPushButton;
class QScrollArea;

namespace larkspire {
class FaceTrackingState;
}

namespace larkspire::ui {

class CoalescedRefresh;
class ElidedLabel;
class MeterBar;

// A blendshape's meter colour by the beginning of its name (case-sensitive): jaw green, mouth and
// tongue cyan, brow yellow, eye orange, anything else purple.
NamedColor meterColor(std::string_view name);

// The six rows shown while the meters are collapsed.
struct FeaturedMeter {
  std::string_view key;
  std::string_view name;
};
const std::array<FeaturedMeter, 6>& featuredMeters();

// One meter row: the name, the bar of the raw weight against the calibration band, and the
// processed weight. The bar's ticks write the show state's range of the row's blendshape.
class BlendshapeMeterRow : public QWidget {
 public:
  static constexpr int valueWidth = 25;

  BlendshapeMeterRow(FaceTrackingState& state, std::string key, const QString& name, NamedColor levelColor,
                     int nameWidth, QWidget* parent = nullptr);

  // Reads the row's values from the show state: 0 for a weight that is absent, (0, 1) for a
  // blendshape without a stored range.
  void refresh();

  const std::string& key() const { return key_; }
  MeterBar* bar() const { return bar_; }
  QLabel* valueLabel() const { return value_; }

 private:
  FaceTrackingState& state_;
  std::string key_;
  ElidedLabel* name_ = nullptr;
  MeterBar* bar_ = nullptr;
  QLabel* value_ = nullptr;
};

// The meters in one of their two forms: the six featured rows (name column 65), or every ARKit
// blendshape in a scroll list at most 300 high (name column 130). Follows the weights and ranges.
class BlendshapeMeters : public QWidget {
 public:
  static constexpr int featuredNameWidth = 65;
  static constexpr int fullNameWidth = 130;
  static constexpr int maxListHeight = 300;
  // The change of form is eased in and out over this time.
  static constexpr int switchMilliseconds = 200;

  explicit BlendshapeMeters(FaceTrackingState& state, QWidget* parent = nullptr);

  // Switches the form with a short animation; the rows are current at once.
  void setExpanded(bool expanded);
  const std::vector<BlendshapeMeterRow*>& featuredRows() const { return featured_; }
  const std::vector<BlendshapeMeterRow*>& fullRows() const { return full_; }
  QScrollArea* list() const { return list_; }
  // Brings the shown rows in line with the show state now instead of at the next pass.
  void refreshNow();

 private:
  void refresh();

  bool expanded_ = false;
  QWidget* featuredBlock_ = nullptr;
  QScrollArea* list_ = nullptr;
  int listHeight_ = 0;
  QPropertyAnimation* animation_ = nullptr;
  std::vector<BlendshapeMeterRow*> featured_;
  std::vector<BlendshapeMeterRow*> full_;
  CoalescedRefresh* refresh_ = nullptr;
};

// The row under the meters: what the ticks mean, every floor from the current pose, and the reset
// of every range.
class MeterCalibrationRow : public QWidget {
 public:
  static constexpr const char* legend = "Ticks: white = floor, red = ceiling";

  explicit MeterCalibrationRow(FaceTrackingState& state, QWidget* parent = nullptr);
  QPushButton* floorsButton() const { return floors_; }
  QPushButton* resetButton() const { return reset_; }

 private:
  QPushButton* floors_ = nullptr;
  QPushButton* reset_ = nullptr;
};

}  // namespace larkspire::ui
