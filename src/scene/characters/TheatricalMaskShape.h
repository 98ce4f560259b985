#pragma once
// Shape helpers of the theatrical mask that its topology and morph targets use besides the public
// functions of TheatricalMaskGeometry.h. Internal to the mask's sources.
#include <cmath>

#include "scene/characters/GeometryMath.h"
#include "scene/characters/TheatricalMaskGeometry.h"

namespace larkspire::TheatricalMaskGeometry::shape {

using characters::clamp01;
using characters::expf0;
using characters::sq;

inline float step(float t) {
  return characters::clampedStep(t);
}

// The 2-D Gaussian exp(−0.5·(a² + b²)).
inline float gauss(float a, float b) {
  return expf0(-0.5f * (a * a + b * b));
}

// The mouth line m(x) = 0.14·x² − 0.41.
inline float mouthLine(float x) {
  return x * 0.14f * x + (-0.41f);
}

// A local frame of an eye or nostril ellipse: centre, cos and sin of its tilt, and the point's
// coordinates along (u) and across (v) it.
struct Frame {
  float cx, cy;
  float cs, sn;
  float u, v;
};

// The eye frame of side s (+1: x >= 0), whatever the point's own side.
Frame eyeFrameForSide(Point2 p, float s);
// Lip profile (1 − (ax/0.33)²)^e inside the mouth width, 0 outside.
float lipProfile(float ax, float e);
// The lid weights' fall-off along the eye, exp(−(|u|/0.1925)⁶).
float lidAlong(float u);
// occlusion(p) given the height at p, which the mesh build already holds.
float occlusionAt(Point2 p, float centreHeight);

}  // namespace larkspire::TheatricalMaskGeometry::shape
