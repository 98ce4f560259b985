#pragma once
#include <cmath>

#include "scene/characters/GeometryTypes.h"

namespace larkspire::characters {

// Single-precision helpers of the character formulas. Each keeps the stated evaluation order: the
// mesh counts (holes, snaps, slivers) depend on the last bit of these results.

inline float sq(float t) {
  return t * t;
}

// t clamped to 0...1 (t <= 0 gives 0, t > 1 gives 1).
inline float clamp01(float t) {
  if (t <= 0.0f) return 0.0f;
  if (t > 1.0f) return 1.0f;
  return t;
}

// The smoothstep polynomial t·t·(3 − 2t) of an already clamped t.
inline float smoothPolynomial(float t) {
  return t * t * (3.0f - (t + t));
}

// smoothstep of t clamped to 0...1.
inline float clampedStep(float t) {
  return smoothPolynomial(clamp01(t));
}

// smoothstep(e0, e1, v), the difference e1 − e0 taken in single precision; e1 < e0 gives a falling
// step.
inline float smoothstep(float e0, float e1, float v) {
  return clampedStep((v - e0) / (e1 - e0));
}

// expf with its underflow taken early: below -104 the library result is +0 anyway, and this skips
// the library's slow underflow path that most far-away Gaussian terms would take.
inline float expf0(float x) {
  return x < -104.0f ? 0.0f : std::exp(x);
}

// The 2-D cross product a.x·b.y − a.y·b.x.
inline float cross(Point2 a, Point2 b) {
  return a.x * b.y - a.y * b.x;
}

inline Point2 operator-(Point2 a, Point2 b) {
  return {a.x - b.x, a.y - b.y};
}

}  // namespace larkspire::characters
