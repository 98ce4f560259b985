#pragma once
#include "platform/Dispatch.h"

class QObject;

namespace larkspire::ui {

// Runs the main queue from the Qt event loop: every post wakes the loop (at most one wake-up
// waits at a time) and the posted tasks run on the GUI thread between events. Uninstall before
// the application object goes, since listener threads may still post.
class MainQueuePump {
 public:
  static void install(QObject* context, MainQueue& queue = MainQueue::shared());
  static void uninstall(MainQueue& queue = MainQueue::shared());
};

}  // namespace larkspire::ui
