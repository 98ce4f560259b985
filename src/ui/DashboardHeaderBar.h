#pragma once
#include <QWidget>
#include <string>
#include <string_view>

#include "ui/RoundedBox.h"
#include "ui/UIStyle.h"

class QLabel;

namespace larkspire {
class FaceTrackingState;
}

namespace larkspire::ui {

class CoalescedRefresh;
class ElidedLabel;
class RoundedBox;
class SymbolView;

// The dashboard's top row: the title with the link dot, the signal chain, and three status boxes
// (where to send tracking, the link with its rate and sender, the cue listener). It only shows the
// show state and follows it; it changes nothing.
class DashboardHeaderBar : public QWidget {
 public:
  static constexpr std::string_view title = "LARKSPIRE";
  static constexpr std::string_view subtitle =
      "iPhone ARKit TrueDepth \u2192 3D Theatrical Mask \u2192 Syphon / NDI / Projector";
  static constexpr std::string_view portLine = "Port: 11111 (Live Link / OSC)";
  static constexpr std::string_view cueLabel = "QLAB OSC CUE";

  // What the header shows of a show state.
  struct Model {
    NamedColor dot;
    std::string target;  // "TARGET IP: " and the local address
    std::string linkSymbol;
    NamedColor link;  // the link box's icon and main line
    std::string linkLine;
    std::string sender;
    std::string cueSymbol;
    NamedColor cue;  // the cue box's icon and label
    bool offBadge;
    std::string cueCommand;
    NamedColor cueCommandColor;
    std::string cueStatus;
    NamedColor cueStatusColor;
    bool operator==(const Model&) const = default;
  };
  static Model modelFor(const FaceTrackingState& state);

  explicit DashboardHeaderBar(FaceTrackingState& state, QWidget* parent = nullptr);

  // The model on screen, and the parts that show it (tests).
  const Model& shown() const { return shown_; }
  SymbolView* dot() const { return dot_; }
  SymbolView* linkIcon() const { return linkIcon_; }
  SymbolView* cueIcon() const { return cueIcon_; }
  ElidedLabel* cueCommandLine() const { return cueCommand_; }
  ElidedLabel* cueStatusLine() const { return cueStatus_; }
  QWidget* offBadge() const { return offBadge_; }
  // Brings the widgets in line with the show state now instead of at the next pass.
  void refreshNow();

 private:
  void refresh();

  FaceTrackingState& state_;
  Model shown_{};
  SymbolView* dot_ = nullptr;
  QLabel* target_ = nullptr;
  SymbolView* linkIcon_ = nullptr;
  QLabel* linkLine_ = nullptr;
  ElidedLabel* sender_ = nullptr;
  SymbolView* cueIcon_ = nullptr;
  QLabel* cueLabel_ = nullptr;
  RoundedBox* offBadge_ = nullptr;
  ElidedLabel* cueCommand_ = nullptr;
  ElidedLabel* cueStatus_ = nullptr;
  CoalescedRefresh* refresh_ = nullptr;
};

}  // namespace larkspire::ui
