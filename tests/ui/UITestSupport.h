#pragma once
#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <memory>
#include <string>
#include <vector>

#include "Model/FaceTrackingState.h"
#include "Platform/Defaults.h"

namespace larkspire::testing {

// Counts the show state's calls into the cue server.
struct CountingCueServer : CueServerControl {
  int starts = 0;
  int stops = 0;
  void startListening() override { ++starts; }
  void stopListening() override { ++stops; }
  void setDisabledStatus() override {}
};

// A show state over an in-memory store, with a counting cue server.
struct TestShow {
  Defaults store;
  std::unique_ptr<FaceTrackingState> state;
  CountingCueServer cue;
  TestShow()
      : state(std::make_unique<FaceTrackingState>(
            store, [] { return 100.0; }, [] { return std::string("10.0.0.5"); })) {
    state->setCueServerControl(&cue);
  }
};

// Runs the event loop until every queued event, deferred delete and posted refresh has run.
inline void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace larkspire::testing
