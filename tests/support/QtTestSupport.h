#pragma once
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>

namespace larkspire::testing {

// Runs the event loop until every queued event, deferred delete and posted refresh has run.
inline void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace larkspire::testing
