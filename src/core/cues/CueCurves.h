#pragma once
#include "core/cues/AnimationCue.h"
#include "core/cues/AnimationOutput.h"

namespace larkspire {

// Single-precision helpers shared by the curves and the player's fade.
namespace cuemath {

// One single-precision step below the single-precision π, and twice that.
inline constexpr float pi = 3.1415925f;
inline constexpr float twoPi = 6.283185f;
static_assert(twoPi == 2.0f * pi);

// x <= 0 gives 0, x > 1 gives 1; a NaN passes through.
inline float clamp01(float x) {
  if (x <= 0.0f) return 0.0f;
  if (x > 1.0f) return 1.0f;
  return x;
}
inline float smoothstep(float x) {
  return x * x * (3.0f - 2.0f * x);
}
inline float smootherstep(float x) {
  return x * x * x * (x * (6.0f * x - 15.0f) + 10.0f);
}

}  // namespace cuemath

// The frame of one cue at progress `p` (already clamped to 0…1). `moment` is the absolute sample
// moment in seconds; only the jitter and wobble terms read it, each reducing its own phase in
// double precision so that the terms stay smooth after days of uptime.
AnimationOutput cueCurve(AnimationCue::Case cue, float p, double moment);

}  // namespace larkspire
