#include "ui/MainQueuePump.h"

#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <memory>

namespace larkspire::ui {

void MainQueuePump::install(QObject* context, MainQueue& queue) {
  auto scheduled = std::make_shared<std::atomic<bool>>(false);
  MainQueue* q = &queue;
  auto wake = [context, q, scheduled] {
    if (scheduled->exchange(true)) return;
    // Posting an event is thread-safe; the lambda runs on the context's (GUI) thread. The flag is
    // cleared before the drain, so a task posted while it runs schedules the next one.
    QMetaObject::invokeMethod(
        context,
        [q, scheduled] {
          scheduled->store(false);
          q->drain();
        },
        Qt::QueuedConnection);
  };
  queue.setWakeHandler(wake);
  if (queue.pendingCount() > 0) wake();  // tasks posted before the pump existed
}

void MainQueuePump::uninstall(MainQueue& queue) {
  queue.setWakeHandler({});
}

}  // namespace larkspire::ui
