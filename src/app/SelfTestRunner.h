#pragma once
#include <functional>

#include "core/network/OSCMessage.h"

namespace larkspire {

class FaceTrackingState;
class CharacterAnimationController;

// The verification suite of "--run-tests": 59 checks in seven sections over the remote commands,
// the show state, the cue player and two geometry values, one console line per check, then the
// counts. Main thread, before any window.
namespace SelfTestRunner {

inline constexpr int checkCount = 59;

// What the checks act on; the composition root hands the running program's: the shared show
// state and cue player, the command catalogue's dispatch, and the cue server it handed the state.
struct Subjects {
  FaceTrackingState& state;
  CharacterAnimationController& player;
  // Runs one remote command; true when a command matched.
  std::function<bool(const OSCMessage&)> dispatch;
  // Runs after the results line, before the process may end: the cue server finishes the opening
  // the last check queued, so that no line of its thread races the exit.
  std::function<void()> finish;
};

struct Results {
  int passed = 0;
  int failed = 0;
};

// Prints the banner, the sections with their checks and the results line; never exits.
Results runChecks(Subjects& subjects);

// The suite, then `finish`; returns the status the process is to end with: 1 when a check
// failed, else 0. The stored settings are read as at any start and never written.
int run(Subjects& subjects);

}  // namespace SelfTestRunner
}  // namespace larkspire
