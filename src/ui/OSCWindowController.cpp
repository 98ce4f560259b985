#include "ui/OSCWindowController.h"

#include <QMetaObject>
#include <QPointer>

#include "platform/Console.h"
#include "ui/OSCCommandWindow.h"

namespace larkspire::ui {

OSCWindowController::OSCWindowController(WindowFactory makeWindow) : makeWindow_(std::move(makeWindow)) {}

OSCWindowController::~OSCWindowController() = default;

void OSCWindowController::showWindow() {
  const bool made = !window_;
  if (made) window_ = makeWindow_();
  window_->showNormal();  // also brings a minimised window back
  window_->raise();
  window_->activateWindow();
  if (made) consoleLine("[OSCWindowController] Opened draggable OSC Commands window");
}

void OSCWindowController::closeWindow() {
  if (window_) {
    QPointer<OSCCommandWindow> window = window_.get();
    QMetaObject::invokeMethod(
        window.data(),
        [window] {
          if (window) window->hide();
        },
        Qt::QueuedConnection);
  }
  consoleLine("[OSCWindowController] Closed OSC Commands window");
}

void OSCWindowController::toggleWindow() {
  if (window_ && window_->isShownToOperator())
    closeWindow();
  else
    showWindow();
}

}  // namespace larkspire::ui
