#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/FaceTrackingState.h"
#include "platform/Defaults.h"

namespace larkspire::testing {

// Stands in for the cue server behind the show state's cue switch: records each call, noting whether
// the thread-safe mirror of the switch was already updated when it came, counts the starts and stops,
// and sets the disabled status the way the real server does.
class FakeCueServer : public CueServerControl {
 public:
  explicit FakeCueServer(FaceTrackingState& state) : state_(state) {}
  void startListening() override {
    ++starts;
    calls.push_back(mirror("start"));
  }
  void stopListening() override {
    ++stops;
    calls.push_back(mirror("stop"));
  }
  void setDisabledStatus() override {
    calls.push_back("disabled-status");
    state_.oscStatus = std::string(disabledStatus);
  }
  std::vector<std::string> calls;
  int starts = 0;
  int stops = 0;

 private:
  std::string mirror(const char* what) const {
    return std::string(what) + (state_.oscEnabledMirror ? ":on" : ":off");
  }
  FaceTrackingState& state_;
};

// A show state over an in-memory store, a hand-driven clock and a fake cue server. The state is made
// on first use, so that a test can fill the store or set the clock first.
class TestShow {
 public:
  FaceTrackingState& state() {
    if (!state_) {
      state_ = std::make_unique<FaceTrackingState>(
          store, [this] { return now; }, [] { return std::string("10.0.0.5"); });
      cue_ = std::make_unique<FakeCueServer>(*state_);
      state_->setCueServerControl(cue_.get());
    }
    return *state_;
  }
  FakeCueServer& cue() {
    state();
    return *cue_;
  }

  Defaults store;
  double now = 100.0;

 private:
  std::unique_ptr<FaceTrackingState> state_;
  std::unique_ptr<FakeCueServer> cue_;
};

// The same as a test fixture.
class ShowStateTest : public ::testing::Test, public TestShow {};

}  // namespace larkspire::testing
