#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/FaceTrackingState.h"
#include "platform/Defaults.h"

namespace larkspire::testing {

// Records the cue-server calls of the show state; sets the disabled status the way the real server does.
class FakeCueServer : public CueServerControl {
 public:
  explicit FakeCueServer(FaceTrackingState& state) : state_(state) {}
  void startListening() override { calls.push_back(mirror("start")); }
  void stopListening() override { calls.push_back(mirror("stop")); }
  void setDisabledStatus() override {
    calls.push_back("disabled-status");
    state_.oscStatus = std::string("OSC cues: disabled");
  }
  std::vector<std::string> calls;

 private:
  // Notes whether the thread-safe mirror of the switch was already updated when the hook ran.
  std::string mirror(const char* what) const {
    return std::string(what) + (state_.oscEnabledMirror ? ":on" : ":off");
  }
  FaceTrackingState& state_;
};

// A show state over an in-memory store and a hand-driven clock, created lazily so that a test can fill
// the store first.
class ShowStateTest : public ::testing::Test {
 protected:
  FaceTrackingState& state() {
    if (!state_) {
      state_ = std::make_unique<FaceTrackingState>(
          store, [this] { return now; }, [] { return std::string("10.0.0.5"); });
      cue = std::make_unique<FakeCueServer>(*state_);
      state_->setCueServerControl(cue.get());
    }
    return *state_;
  }

  Defaults store;
  double now = 100.0;
  std::unique_ptr<FakeCueServer> cue;

 private:
  std::unique_ptr<FaceTrackingState> state_;
};

}  // namespace larkspire::testing
