#pragma once
#include <optional>
#include <string>

#include "core/cues/AnimationCue.h"
#include "core/cues/AnimationOutput.h"
#include "platform/Dispatch.h"
#include "platform/Observable.h"

namespace larkspire {

// The one cue player. It reads no clock: every operation takes the moment it acts at (seconds of
// monotonic uptime in production). Main thread only; `trigger` and `reset` called from another
// thread post themselves to the main queue and return at once.
class CharacterAnimationController {
 public:
  static constexpr double fadeDuration = 0.35;

  // Created on first use and never destroyed.
  static CharacterAnimationController& shared();

  // `mainQueue` receives the calls made off the main thread.
  explicit CharacterAnimationController(MainQueue& mainQueue = MainQueue::shared());
  CharacterAnimationController(const CharacterAnimationController&) = delete;
  CharacterAnimationController& operator=(const CharacterAnimationController&) = delete;

  // Starts `cue` at `time`, replacing whatever plays or fades, without a blend.
  void trigger(const AnimationCue& cue, double time);
  // Stops at `time`: with `fadeOut` and a cue playing, glides back to live tracking over 0.35 s,
  // otherwise at once. Always brings the ghost back from offstage.
  void reset(bool fadeOut, double time);
  // The cue output for `time`; ends a finished cue or fade. Main thread only.
  AnimationOutput sample(double time);

  // None whenever no cue plays, also during a fade.
  Published<std::optional<AnimationCue>> activeCue;
  // The playing cue's name, "Idle", or "Offstage" after the ghost has flown out.
  Published<std::string> activeCueName{std::string("Idle")};

 private:
  void triggerNow(const AnimationCue& cue, double time);
  void resetNow(bool fadeOut, double time);

  MainQueue& mainQueue_;
  LifetimeToken alive_;  // calls posted before the player's end do nothing
  double cueStartTime_ = 0;
  bool isPlaying_ = false;
  bool isFadingOut_ = false;
  double fadeStartTime_ = 0;
  double fadeDuration_ = fadeDuration;
  AnimationOutput fadeFromOutput_;
  bool isOffstage_ = false;
};

}  // namespace larkspire
