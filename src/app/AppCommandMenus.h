#pragma once
#include <functional>

class QAction;
class QMenuBar;

namespace larkspire {

class FaceTrackingState;

// The program's two command menus, "Stage Control" and "Window". Their shortcuts (Ctrl for the
// Command key) work in every window of the program, the command window included.
struct AppCommandMenus {
  struct Actions {
    std::function<void()> recentreNeutralPose;
    std::function<void()> resetCalibration;
    std::function<void()> toggleProjectorFullscreen;
    std::function<void()> toggleSyphonOutput;
    std::function<void()> toggleNDIOutput;
    std::function<void()> toggleOSCCues;
    std::function<void()> toggleCommandWindow;
  };

  // The menu actions on a show state; the projector and the command window come from outside.
  static Actions forState(FaceTrackingState& state, std::function<void()> toggleProjectorFullscreen,
                          std::function<void()> toggleCommandWindow);

  // Adds both menus to `bar`. An item without an action is shown disabled.
  static void install(QMenuBar& bar, const Actions& actions);
  // The item of `bar` showing `title` in the menu `menu`, or null (tests).
  static QAction* find(QMenuBar& bar, const char* menu, const char* title);
};

}  // namespace larkspire
