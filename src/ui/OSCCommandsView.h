#pragma once
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/CharacterModelType.h"
#include "core/network/OSCCommand.h"
#include "platform/Clock.h"
#include "platform/Observable.h"

class QCheckBox;
class QFontMetrics;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace larkspire {
class FaceTrackingState;
class CharacterAnimationController;
}  // namespace larkspire

namespace larkspire::ui {

class CoalescedRefresh;
class RoundedBox;

// The content of the command window: where to send commands, whether the cue server listens,
// the cue that plays, and every remote command group by group with a test send and a copy
// button. Main thread only.
class OSCCommandsView : public QWidget {
 public:
  static constexpr int viewWidth = 780;
  static constexpr int viewHeight = 640;
  // The column of a command's address, arguments and aliases.
  static constexpr int addressColumnWidth = 280;
  static constexpr std::array<std::string_view, 6> filters = {
      "All", "Active Mask Only", "Ghost Animations", "Mask Gestures", "Calibration", "Lighting"};

  struct Services {
    FaceTrackingState& state;
    CharacterAnimationController& player;
    // Runs one command as the cue server would (the result is not shown).
    std::function<bool(const OSCMessage&)> dispatch;
    std::function<void()> closeWindow;
    Clock now = monotonicSeconds;
  };

  explicit OSCCommandsView(Services services, QWidget* parent = nullptr);
  ~OSCCommandsView() override;

  // The group titles listed under a filter while `model` is shown.
  static std::vector<std::string> visibleGroups(std::string_view filter, CharacterModelType model);
  static bool isGroupActiveModel(std::string_view group, CharacterModelType model);
  // Every group as plain text for "Copy all": a "# title" line and one line per command.
  static std::string allAsText();
  // "aliases: " and the aliases joined by ", ", in lines no wider than `width` that break only
  // between two aliases.
  static QString aliasLines(const std::vector<std::string>& aliases, const QFontMetrics& metrics, int width);
  // The footer text for the last copied text.
  static std::string copiedText(const std::string& copied);

  // Puts `text` on the clipboard and shows it in the footer.
  void copy(const std::string& text);
  void selectFilter(std::string_view name);
  const std::string& selectedFilter() const { return selectedFilter_; }
  const std::optional<std::string>& copied() const { return copied_; }
  std::vector<std::string> visibleGroups() const;

  // Widgets, for tests and the snapshot host.
  QPushButton* filterButton(std::string_view name) const;
  QPushButton* testButton(std::string_view address) const;
  QPushButton* copyButton(std::string_view address) const;
  QPushButton* copyAllButton() const { return copyAll_; }
  QPushButton* doneButton() const { return done_; }
  QCheckBox* enableSwitch() const { return enable_; }
  QLabel* statusLabel() const { return status_; }
  QLabel* hintLine(int index) const { return hints_[static_cast<std::size_t>(index)]; }
  QLabel* footerCopied() const { return copiedLabel_; }
  QWidget* playingBanner() const;
  QLabel* playingLabel() const { return playing_; }
  // Group titles as listed, with whether each carries the "ACTIVE CHARACTER" badge.
  std::vector<std::pair<std::string, bool>> listedGroups() const;
  void refreshNow();

 private:
  struct CommandRow {
    std::string address;
    QPushButton* test;
    QPushButton* copy;
  };

  void refresh();
  void rebuildList();
  QWidget* commandRow(const OSCCommand& command);

  Services services_;
  std::string selectedFilter_ = "All";
  std::optional<std::string> copied_;
  std::optional<CharacterModelType> listedModel_;
  std::string listedFilter_;

  QPushButton* copyAll_ = nullptr;
  QPushButton* done_ = nullptr;
  QCheckBox* enable_ = nullptr;
  std::array<QLabel*, 2> hints_{};
  QLabel* status_ = nullptr;
  QLabel* activeCharacter_ = nullptr;
  RoundedBox* banner_ = nullptr;
  QLabel* playing_ = nullptr;
  std::vector<std::pair<std::string, QPushButton*>> chips_;
  QScrollArea* list_ = nullptr;
  QWidget* listContent_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  std::vector<CommandRow> rows_;
  std::vector<std::pair<std::string, bool>> listed_;
  QLabel* lastReceived_ = nullptr;
  QLabel* copiedLabel_ = nullptr;
  CoalescedRefresh* refresh_ = nullptr;
  struct Subscriptions;
  std::unique_ptr<Subscriptions> subscriptions_;
};

}  // namespace larkspire::ui
