#include "core/cues/CharacterAnimationController.h"

#include <cmath>
#include <limits>
#include <utility>

#include "core/cues/CueCurves.h"
#include "platform/ThreadCheck.h"

namespace larkspire {

namespace {

// Differences of moments are taken in double and then narrowed; beyond the Float range they
// become ±inf rather than an out-of-range conversion.
float narrow(double value) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
    return value > 0 ? inf : -inf;
  return static_cast<float>(value);
}

}  // namespace

CharacterAnimationController& CharacterAnimationController::shared() {
  static CharacterAnimationController* const instance = new CharacterAnimationController();
  return *instance;
}

CharacterAnimationController::CharacterAnimationController(MainQueue& mainQueue) : mainQueue_(mainQueue) {
  activeCue.confineToMainThread();
  activeCueName.confineToMainThread();
}

void CharacterAnimationController::trigger(const AnimationCue& cue, double time) {
  if (!MainQueue::isMainThread()) {
    mainQueue_.post(alive_.guard([this, cue, time] { triggerNow(cue, time); }));
    return;
  }
  triggerNow(cue, time);
}

void CharacterAnimationController::reset(bool fadeOut, double time) {
  if (!MainQueue::isMainThread()) {
    mainQueue_.post(alive_.guard([this, fadeOut, time] { resetNow(fadeOut, time); }));
    return;
  }
  resetNow(fadeOut, time);
}

void CharacterAnimationController::triggerNow(const AnimationCue& cue, double time) {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  activeCue = cue;
  activeCueName = std::string(cue.name());
  cueStartTime_ = time;
  isPlaying_ = true;
  isFadingOut_ = false;
  isOffstage_ = false;
}

void CharacterAnimationController::resetNow(bool fadeOut, double time) {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  if (fadeOut && isPlaying_) {
    // Sampling may end the cue at this very moment; the fade then runs from its last frame with
    // isPlaying_ false, so a further fading reset ends it at once.
    AnimationOutput from = sample(time);
    fadeFromOutput_ = std::move(from);
    fadeStartTime_ = time;
    fadeDuration_ = fadeDuration;
    isFadingOut_ = true;
  } else {
    isPlaying_ = false;
    isFadingOut_ = false;
  }
  isOffstage_ = false;
  activeCue = std::nullopt;
  activeCueName = std::string("Idle");
}

AnimationOutput CharacterAnimationController::sample(double time) {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  using namespace cuemath;

  if (isFadingOut_) {
    const float el = narrow(time - fadeStartTime_);
    const float D = narrow(fadeDuration_);
    if (D <= el) {
      isFadingOut_ = false;
      isPlaying_ = false;
      return AnimationOutput::neutral;
    }
    const float k = clamp01(el / (D > 0.00001f ? D : 0.00001f));
    const float w = 1.0f - smootherstep(k);
    const AnimationOutput& F = fadeFromOutput_;
    AnimationOutput out;
    out.positionOffset = {F.positionOffset.x * w, F.positionOffset.y * w, F.positionOffset.z * w};
    out.rotationOffset = {F.rotationOffset.x * w, F.rotationOffset.y * w, F.rotationOffset.z * w};
    out.scaleMultiplier = {1.0f + (F.scaleMultiplier.x - 1.0f) * w, 1.0f + (F.scaleMultiplier.y - 1.0f) * w,
                           1.0f + (F.scaleMultiplier.z - 1.0f) * w};
    out.opacityMultiplier = 1.0f - w * (1.0f - F.opacityMultiplier);
    out.blendshapes = F.blendshapes;
    out.blendWeight = F.blendWeight * w;
    return out;
  }

  if (isPlaying_ && activeCue().has_value()) {
    const AnimationCue cue = *activeCue();
    const float dur = narrow(cue.duration());
    const float el = narrow(time - cueStartTime_);
    const float p = clamp01(el / dur);
    AnimationOutput frame = cueCurve(cue.cueCase(), p, time);
    if (!(dur > el)) {
      isPlaying_ = false;
      const bool flewOut = cue.cueCase() == AnimationCue::Case::ghostFlyOut;
      if (flewOut) isOffstage_ = true;
      activeCue = std::nullopt;
      activeCueName = std::string(flewOut ? "Offstage" : "Idle");
    }
    return frame;
  }

  AnimationOutput idle = AnimationOutput::neutral;
  if (isOffstage_) idle.opacityMultiplier = 0.0f;
  return idle;
}

}  // namespace larkspire
