#pragma once
#include <functional>
#include <memory>

namespace larkspire::ui {

class OSCCommandWindow;

// The single owner of the command window: made on first show, then only hidden and shown again
// for the rest of the run. Main thread only.
class OSCWindowController {
 public:
  using WindowFactory = std::function<std::unique_ptr<OSCCommandWindow>()>;

  explicit OSCWindowController(WindowFactory makeWindow);
  ~OSCWindowController();

  OSCCommandWindow* oscWindow() const { return window_.get(); }
  // Brings the window to the front, making it the first time.
  void showWindow();
  // Hides the window after the current event (nothing when there is none) and says so at once.
  void closeWindow();
  // Hides a window the operator sees, otherwise shows it.
  void toggleWindow();

 private:
  WindowFactory makeWindow_;
  std::unique_ptr<OSCCommandWindow> window_;
};

}  // namespace larkspire::ui
