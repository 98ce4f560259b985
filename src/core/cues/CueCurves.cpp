#include "core/cues/CueCurves.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "core/ARKitBlendShape.h"

namespace larkspire {

namespace {

using namespace cuemath;
using B = ARKitBlendShape;

float C(float x) {
  return clamp01(x);
}
float S3(float x) {
  return smoothstep(x);
}
float S5(float x) {
  return smootherstep(x);
}

// sin and cos of frequency·T. The phase is reduced modulo 2π in double precision before it is
// narrowed: a Float moment is spaced 0.0625 s apart after about 12 days, which would turn a 50 Hz
// jitter into noise.
float phaseOf(float frequency, double moment) {
  return static_cast<float>(std::fmod(static_cast<double>(frequency) * moment, 2.0 * std::numbers::pi));
}
float sinT(float frequency, double moment) {
  return std::sin(phaseOf(frequency, moment));
}
float cosT(float frequency, double moment) {
  return std::cos(phaseOf(frequency, moment));
}

float envelope(float p) {
  return std::sin(pi * p);
}

void setScale(AnimationOutput& o, float scale) {
  o.scaleMultiplier = {scale, scale, scale};
}

void put(AnimationOutput& o, B shape, float weight) {
  o.blendshapes.insert_or_assign(std::string(arkit::rawValue(shape)), weight);
}

AnimationOutput ghostFlyIn(float p, double) {
  AnimationOutput o;
  if (p < 0.65f) {
    const float e = S5(C(p / 0.65f));
    const float w = 1.0f - e;
    const float q = std::sin(pi * e);
    o.positionOffset = {0.15f * std::sin(4.0f * p) * w, 3.2f * w - 0.1f * q, -7.0f * w + 0.15f * q};
    o.rotationOffset = {-0.35f * w, 0.12f * std::sin(3.0f * p) * w, 0.18f * q};
    setScale(o, 0.3f + 0.7f * S3(C(2.0f * p)));
    o.opacityMultiplier = S3(C(p / 0.3f));
    o.blendWeight = 1.0f;
  } else {
    const float u = p - 0.65f;
    const float b = 1.0f - S5(C(u / (1.0f - 0.65f)));
    const float d = std::sin(18.0f * u) * std::exp(-8.0f * u);
    o.positionOffset = {0.0f, 0.05f * d * b, 0.04f * d * b};
    o.rotationOffset = {0.05f * d * b, 0.0f, 0.0f};
    o.blendWeight = b;
  }
  put(o, B::mouthSmileLeft, 0.4f);
  put(o, B::mouthSmileRight, 0.4f);
  put(o, B::jawOpen, 0.15f);
  put(o, B::eyeWideLeft, 0.3f);
  put(o, B::eyeWideRight, 0.3f);
  return o;
}

AnimationOutput ghostFlyOut(float p, double) {
  AnimationOutput o;
  if (p < 0.2f) {
    const float q = S3(C(p / 0.2f));
    o.positionOffset = {0.0f, -0.1f * std::sin(pi * q), 0.0f};
    o.rotationOffset = {0.12f * q, 0.0f, 0.0f};
    o.blendWeight = 0.5f * q;
    put(o, B::mouthSmileLeft, 0.35f);
    put(o, B::mouthSmileRight, 0.35f);
  } else {
    const float e = S5(C((p - 0.2f) / 0.8f));
    o.positionOffset = {0.2f * std::sin(2.0f * e), 3.8f * e, -8.0f * e};
    o.rotationOffset = {-0.25f * e, 0.3f * e, 0.35f * e};
    setScale(o, std::max(1.0f - 0.75f * e, 0.15f));
    o.opacityMultiplier = 1.0f - S5(C((p - 0.4f) / (0.95f - 0.4f)));
    o.blendWeight = 1.0f;
    put(o, B::mouthSmileLeft, 0.5f);
    put(o, B::mouthSmileRight, 0.5f);
    put(o, B::eyeWideLeft, 0.4f);
    put(o, B::eyeWideRight, 0.4f);
  }
  return o;
}

AnimationOutput ghostSpook(float p, double T) {
  AnimationOutput o;
  if (p < 0.18f) {
    const float e = S5(C(p / 0.18f));
    o.positionOffset = {0.0f, -0.04f * e, 0.32f * e};
    o.rotationOffset = {-0.1f * e, 0.0f, 0.0f};
    setScale(o, 1.0f + 0.02f * e);
    o.blendWeight = e;
  } else if (p < 0.42f) {
    o.positionOffset = {0.012f * sinT(45.0f, T), -0.04f + 0.01f * cosT(50.0f, T), 0.32f};
    o.rotationOffset = {-0.1f, 0.0f, 0.0f};
    setScale(o, 1.02f);
    o.blendWeight = 1.0f;
  } else {
    const float r = 1.0f - S5(C((p - 0.42f) / (1.0f - 0.42f)));
    o.positionOffset = {0.0f, -0.04f * r, 0.32f * r};
    o.rotationOffset = {-0.1f * r, 0.0f, 0.0f};
    setScale(o, 1.0f + 0.02f * r);
    o.blendWeight = r;
  }
  put(o, B::jawOpen, 0.95f);
  put(o, B::mouthFunnel, 0.7f);
  put(o, B::eyeWideLeft, 1.0f);
  put(o, B::eyeWideRight, 1.0f);
  put(o, B::browInnerUp, 0.85f);
  return o;
}

AnimationOutput ghostSpin(float p, double) {
  AnimationOutput o;
  const float s = envelope(p);
  o.positionOffset = {0.0f, 0.14f * s, 0.0f};
  o.rotationOffset = {0.08f * std::sin(twoPi * p), twoPi * S5(p), 0.0f};
  o.blendWeight = s;
  put(o, B::mouthSmileLeft, 0.45f);
  put(o, B::mouthSmileRight, 0.45f);
  put(o, B::eyeWideLeft, 0.2f);
  put(o, B::eyeWideRight, 0.2f);
  return o;
}

AnimationOutput ghostWobble(float p, double T) {
  AnimationOutput o;
  const float s = envelope(p);
  o.positionOffset = {0.08f * sinT(3.5f, T) * s, 0.12f * sinT(6.5f, T) * s, 0.0f};
  o.rotationOffset = {0.0f, 0.0f, 0.15f * cosT(4.8f, T) * s};
  o.blendWeight = s;
  put(o, B::eyeWideLeft, 0.4f * s);
  put(o, B::eyeWideRight, 0.4f * s);
  put(o, B::mouthFunnel, 0.25f * s);
  return o;
}

AnimationOutput ghostPeek(float p, double) {
  AnimationOutput o;
  const float s = envelope(p);
  const float a = S5(C(p / 0.4f));
  const float b = S5(C((p - 0.65f) / (1.0f - 0.65f)));
  o.positionOffset = {-0.55f * (a - b), -0.04f * s, 0.05f * s};
  o.rotationOffset = {0.0f, 0.15f * s, 0.24f * s};
  o.blendWeight = s;
  put(o, B::mouthPucker, 0.35f * s);
  put(o, B::eyeWideLeft, 0.3f * s);
  put(o, B::eyeWideRight, 0.3f * s);
  put(o, B::eyeLookInLeft, 0.8f * s);
  return o;
}

AnimationOutput ghostLaugh(float p, double) {
  AnimationOutput o;
  const float s = envelope(p);
  o.positionOffset = {0.0f, s * 0.06f * std::sin(6.0f * pi * p), 0.0f};
  o.rotationOffset = {0.0f, 0.0f, s * 0.08f * std::cos(4.0f * pi * p)};
  o.blendWeight = s;
  put(o, B::mouthSmileLeft, s);
  put(o, B::mouthSmileRight, s);
  put(o, B::jawOpen, 0.35f * s);
  put(o, B::cheekSquintLeft, 0.6f * s);
  put(o, B::cheekSquintRight, 0.6f * s);
  return o;
}

AnimationOutput ghostShiver(float p, double T) {
  AnimationOutput o;
  const float s = envelope(p);
  o.positionOffset = {0.014f * sinT(50.0f, T) * s, 0.01f * cosT(45.0f, T) * s, -0.15f * s};
  o.rotationOffset = {0.12f * s, 0.0f, 0.0f};
  setScale(o, 1.0f - 0.08f * s);
  o.blendWeight = s;
  put(o, B::mouthFrownLeft, 0.65f * s);
  put(o, B::mouthFrownRight, 0.65f * s);
  put(o, B::jawOpen, 0.22f * s);
  put(o, B::eyeWideLeft, 0.8f * s);
  put(o, B::eyeWideRight, 0.8f * s);
  put(o, B::browInnerUp, 0.85f * s);
  return o;
}

AnimationOutput maskBow(float p, double) {
  AnimationOutput o;
  float e;
  if (p < 0.45f)
    e = S5(C(p / 0.45f));
  else if (p < 0.6f)
    e = 1.0f;
  else
    e = 1.0f - S5(C((p - 0.6f) / (1.0f - 0.6f)));
  o.positionOffset = {0.0f, -0.14f * e, 0.0f};
  o.rotationOffset = {0.5f * e, 0.0f, 0.0f};
  o.blendWeight = e;
  put(o, B::eyeBlinkLeft, 0.95f * e);
  put(o, B::eyeBlinkRight, 0.95f * e);
  return o;
}

AnimationOutput maskGasp(float p, double) {
  AnimationOutput o;
  const float e = p < 0.22f ? S5(C(p / 0.22f)) : 1.0f - S5(C((p - 0.22f) / (1.0f - 0.22f)));
  o.positionOffset = {0.0f, 0.12f * e, -0.28f * e};
  o.rotationOffset = {0.22f * e, 0.0f, 0.0f};
  o.blendWeight = e;
  put(o, B::jawOpen, 0.75f);
  put(o, B::mouthFunnel, 0.6f);
  put(o, B::eyeWideLeft, 1.0f);
  put(o, B::eyeWideRight, 1.0f);
  put(o, B::browInnerUp, 0.9f);
  return o;
}

AnimationOutput maskNod(float p, double) {
  AnimationOutput o;
  const float s = envelope(p);
  o.rotationOffset = {s * 0.22f * std::sin(4.0f * pi * p), 0.0f, 0.0f};
  return o;
}

AnimationOutput maskShake(float p, double) {
  AnimationOutput o;
  const float s = envelope(p);
  o.rotationOffset = {0.0f, s * 0.25f * std::sin(4.0f * pi * p), 0.0f};
  return o;
}

AnimationOutput maskLaugh(float p, double) {
  AnimationOutput o;
  const float s = envelope(p);
  o.positionOffset = {0.0f, s * 0.05f * std::sin(6.0f * pi * p), 0.0f};
  o.rotationOffset = {-0.22f * s, 0.0f, 0.0f};
  o.blendWeight = s;
  put(o, B::mouthSmileLeft, 0.95f * s);
  put(o, B::mouthSmileRight, 0.95f * s);
  put(o, B::jawOpen, 0.6f * s);
  put(o, B::cheekSquintLeft, 0.5f * s);
  put(o, B::cheekSquintRight, 0.5f * s);
  return o;
}

AnimationOutput maskSob(float p, double T) {
  AnimationOutput o;
  const bool hold = !(p < 0.4f) && p < 0.65f;
  const float e = p < 0.4f ? S5(C(p / 0.4f)) : hold ? 1.0f : 1.0f - S5(C((p - 0.65f) / (1.0f - 0.65f)));
  if (hold) {
    o.positionOffset = {0.0f, -0.1f + 0.008f * sinT(30.0f, T), 0.0f};
    o.rotationOffset = {0.35f, 0.0f, 0.0f};
    o.blendWeight = 1.0f;
  } else {
    o.positionOffset = {0.0f, -0.1f * e, 0.0f};
    o.rotationOffset = {0.35f * e, 0.0f, 0.0f};
    o.blendWeight = e;
  }
  put(o, B::browInnerUp, 0.95f * e);
  put(o, B::browDownLeft, 0.4f * e);
  put(o, B::browDownRight, 0.4f * e);
  put(o, B::mouthFrownLeft, 0.85f * e);
  put(o, B::mouthFrownRight, 0.85f * e);
  put(o, B::mouthPucker, 0.3f * e);
  return o;
}

AnimationOutput maskGlare(float p, double) {
  AnimationOutput o;
  const float s = envelope(p);
  o.positionOffset = {0.0f, 0.0f, 0.16f * s};
  o.rotationOffset = {0.18f * s, 0.0f, 0.0f};
  o.blendWeight = s;
  put(o, B::browDownLeft, s);
  put(o, B::browDownRight, s);
  put(o, B::browInnerUp, 0.0f);
  put(o, B::mouthPressLeft, 0.8f * s);
  put(o, B::mouthPressRight, 0.8f * s);
  put(o, B::mouthFrownLeft, 0.3f * s);
  put(o, B::mouthFrownRight, 0.3f * s);
  return o;
}

using Curve = AnimationOutput (*)(float p, double moment);

// Indexed by AnimationCue::Case, in declaration order.
constexpr Curve curves[AnimationCue::caseCount] = {
    ghostFlyIn, ghostFlyOut, ghostSpook, ghostSpin, ghostWobble, ghostPeek, ghostLaugh, ghostShiver,
    maskBow,    maskGasp,    maskNod,    maskShake, maskLaugh,   maskSob,   maskGlare,
};

}  // namespace

AnimationOutput cueCurve(AnimationCue::Case cue, float p, double moment) {
  return curves[static_cast<std::size_t>(cue)](p, moment);
}

}  // namespace larkspire
