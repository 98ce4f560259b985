#include <cmath>

#include "scene/characters/GeometryMath.h"
#include "scene/characters/GhostGeometry.h"

namespace larkspire::GhostGeometry {
namespace {

using characters::expf0;
using characters::sq;

// The mouth's frame of a point: the mouth line's height m at its x and t = |x| / mouthHalfWidth.
struct Mouth {
  float m;
  float t;
  explicit Mouth(Point2 p) : m(mouthCenterCurve(p.x)), t(std::fabs(p.x) / mouthHalfWidth) {}

  // (1 − t²)^γ across the mouth, 0 beyond its corners.
  float across(float gamma) const { return t < 1.0f ? std::pow(1.0f - t * t, gamma) : 0.0f; }
  // Fall-offs away from the mouth line: 1 on the other side, e^(−distance / σ) on this one.
  float below(Point2 p, float sigma) const {
    const float d = m - p.y;
    return d < 0.0f ? 1.0f : expf0(-d / sigma);
  }
  float above(Point2 p, float sigma) const {
    const float d = p.y - m;
    return d < 0.0f ? 1.0f : expf0(-d / sigma);
  }
};

float gauss(Point2 p, float cx, float cy, float sx, float sy) {
  return expf0(-0.5f * (sq((p.x - cx) / sx) + sq((p.y - cy) / sy)));
}

// The side's share of a point, one half at x = 0.
float sideShare(Point2 p, float s) {
  return (std::tanh(s * p.x / 0.06f) + 1.0f) / 2.0f;
}

// The mouth corners, ±0.16 on the mouth line at -0.085.
constexpr float cornerY = -0.085f;

template <int Sign>
Vec3f mouthSmile(Point2 p, bool) {
  const float s = Sign;
  const Mouth mouth(p);
  const float sx = s * p.x;
  const float a = expf0(-sq((sx - mouthHalfWidth * 1.05f) / 0.12f));
  const float b = expf0(-sq((sx - mouthHalfWidth * 0.85f) / 0.22f));
  const float dm = p.y - mouth.m;
  const float w = expf0(-sq(dm / (dm >= 0.0f ? 0.11f : 0.09f)));
  const float c = gauss(p, 0.27f * s, 0.0f, 0.15f, 0.12f);
  return {s * (0.048f * a + 0.008f * b) * w, 0.022f * c + (0.062f * a + 0.018f * b) * w,
          0.018f * c + 0.01f * a * w};
}

template <int Sign>
Vec3f mouthFrown(Point2 p, bool) {
  const float s = Sign;
  const Mouth mouth(p);
  const float a = expf0(-sq((s * p.x - mouthHalfWidth) / 0.12f));
  const float w = expf0(-sq((p.y - mouth.m) / 0.1f));
  return {0.0f, -0.06f * a * w, -0.01f * a * w};
}

template <int Sign>
Vec3f mouthDimple(Point2 p, bool) {
  const float s = Sign;
  const float g = gauss(p, mouthHalfWidth * s, cornerY, 0.08f, 0.06f);
  return {-0.02f * s * g, 0.0f, -0.02f * g};
}

template <int Sign>
Vec3f mouthStretch(Point2 p, bool) {
  const float s = Sign;
  const float g = gauss(p, mouthHalfWidth * s, cornerY, 0.1f, 0.08f);
  return {0.045f * s * g, -0.01f * g, 0.0f};
}

template <int Sign>
Vec3f mouthPress(Point2 p, bool) {
  const float s = Sign;
  const float g = gauss(p, mouthHalfWidth * s, cornerY, 0.08f, 0.06f);
  return {0.0f, 0.0f, -0.02f * g};
}

template <int Sign>
Vec3f mouthLowerDown(Point2 p, bool lower) {
  if (!lower) return {};
  const Mouth mouth(p);
  const float q = mouth.across(1.3f) * sideShare(p, Sign) * mouth.below(p, 0.14f);
  return {0.0f, -0.06f * q, -0.008f * q};
}

template <int Sign>
Vec3f mouthUpperUp(Point2 p, bool lower) {
  if (lower) return {};
  const Mouth mouth(p);
  return {0.0f, 0.04f * mouth.across(1.3f) * sideShare(p, Sign) * mouth.above(p, 0.1f), 0.0f};
}

template <int Sign>
Vec3f jawSide(Point2 p, bool lower) {
  if (!lower) return {};
  const float s = Sign;
  const Mouth mouth(p);
  return {0.055f * s * expf0(-sq(p.x / 0.28f)) * mouth.below(p, 0.18f), 0.0f, 0.0f};
}

template <int Sign>
Vec3f mouthSide(Point2 p, bool) {
  const float s = Sign;
  return {0.05f * s * gauss(p, 0.0f, -0.1f, 0.28f, 0.16f), 0.0f, 0.0f};
}

template <int Sign>
Vec3f browDown(Point2 p, bool) {
  const float s = Sign;
  const float g = gauss(p, 0.26f * s, 0.5f, 0.16f, 0.12f);
  return {-0.015f * s * g, -0.06f * g, 0.02f * g};
}

template <int Sign>
Vec3f browOuterUp(Point2 p, bool) {
  const float s = Sign;
  return {0.0f, 0.06f * gauss(p, 0.4f * s, 0.48f, 0.15f, 0.12f), 0.0f};
}

template <int Sign>
Vec3f cheekSquint(Point2 p, bool) {
  const float s = Sign;
  const float g = gauss(p, 0.32f * s, 0.12f, 0.15f, 0.12f);
  return {0.0f, 0.04f * g, 0.03f * g};
}

template <int Sign>
Vec3f noseSneer(Point2 p, bool) {
  const float s = Sign;
  const float g = gauss(p, 0.12f * s, 0.18f, 0.1f, 0.12f);
  return {0.0f, 0.04f * g, 0.02f * g};
}

// The eye centre of the entry's side.
template <int Sign>
Point2 entryEye() {
  return Sign > 0 ? leftEyeCenter : rightEyeCenter;
}

// e^(−a)·e^(−½(a + b²)) of a lid Gaussian centred `lift` above the eye centre.
float lidGauss(Point2 p, Point2 eye, float lift) {
  const float a = sq((p.x - eye.x) / 0.16f);
  const float b = (p.y - (eye.y + lift)) / 0.12f;
  return expf0(-a) * expf0(-0.5f * (a + b * b));
}

template <int Sign>
Vec3f eyeBlink(Point2 p, bool) {
  const Point2 eye = entryEye<Sign>();
  if (!(p.y - eye.y > -0.02f)) return {};
  const float g = lidGauss(p, eye, 0.1f);
  return {0.0f, -0.08f * g, 0.015f * g};
}

template <int Sign>
Vec3f eyeSquint(Point2 p, bool) {
  const Point2 eye = entryEye<Sign>();
  const float gU = p.y > eye.y ? lidGauss(p, eye, 0.1f) : 0.0f;
  const float gL = p.y < eye.y ? lidGauss(p, eye, -0.1f) : 0.0f;
  return {0.0f, 0.035f * gL - 0.035f * gU, 0.015f * (gL + gU)};
}

template <int Sign>
Vec3f eyeWide(Point2 p, bool) {
  const Point2 eye = entryEye<Sign>();
  const float wx = p.x - eye.x;
  const float wy = p.y - eye.y;
  const float r = std::sqrt(wx * wx + wy * wy);
  // Radially outwards round the rim; r stays clear of 0.
  if (!(r > 0.05f && r < 0.35f)) return {};
  const float g = expf0(-sq((r - eyeHoleRadius) / 0.1f));
  return {0.025f * g * wx / r, 0.025f * g * wy / r, 0.0f};
}

Vec3f jawOpen(Point2 p, bool lower) {
  const Mouth mouth(p);
  if (!(mouth.t < 1.0f)) return {};
  if (lower) {
    const float q = mouth.across(0.8f) * mouth.below(p, 0.16f);
    return {0.0f, -0.15f * q, -0.04f * q};
  }
  return {0.0f, 0.02f * mouth.across(1.2f) * mouth.above(p, 0.1f), 0.0f};
}

Vec3f jawForward(Point2 p, bool lower) {
  if (!lower) return {};
  const Mouth mouth(p);
  return {0.0f, 0.0f, 0.045f * expf0(-sq(p.x / 0.28f)) * mouth.below(p, 0.16f)};
}

Vec3f mouthClose(Point2 p, bool lower) {
  const Mouth mouth(p);
  const float v = lower ? 0.006f : -0.006f;
  return {0.0f, expf0(-std::fabs(p.y - mouth.m) / 0.03f) * mouth.across(1.3f) * v, 0.0f};
}

// The pucker and funnel Gaussian round the mouth.
float mouthGauss(Point2 p, const Mouth& mouth) {
  return expf0(-sq(p.x / 0.24f)) * expf0(-sq((p.y - mouth.m) / 0.12f));
}

Vec3f mouthPucker(Point2 p, bool) {
  const float g = mouthGauss(p, Mouth(p));
  return {-0.3f * p.x * g, 0.0f, 0.012f * g};
}

Vec3f mouthFunnel(Point2 p, bool lower) {
  const Mouth mouth(p);
  const float g = mouthGauss(p, mouth);
  const float v = lower ? -0.05f : 0.02f;
  return {-0.22f * p.x * g, expf0(-std::fabs(p.y - mouth.m) / 0.1f) * mouth.across(1.3f) * v, 0.01f * g};
}

Vec3f mouthShrugLower(Point2 p, bool lower) {
  if (!lower) return {};
  const Mouth mouth(p);
  return {0.0f, 0.02f * mouth.across(1.3f) * mouth.below(p, 0.1f), 0.0f};
}

Vec3f mouthShrugUpper(Point2 p, bool lower) {
  if (lower) return {};
  const Mouth mouth(p);
  return {0.0f, 0.015f * mouth.across(1.3f) * mouth.above(p, 0.1f), 0.0f};
}

Vec3f mouthRollLower(Point2 p, bool lower) {
  if (!lower) return {};
  const Mouth mouth(p);
  const float q = mouth.across(1.3f) * mouth.below(p, 0.06f);
  return {0.0f, 0.008f * q, -0.008f * q};
}

Vec3f mouthRollUpper(Point2 p, bool lower) {
  if (lower) return {};
  const Mouth mouth(p);
  const float q = mouth.across(1.3f) * mouth.above(p, 0.06f);
  return {0.0f, -0.008f * q, -0.008f * q};
}

Vec3f browInnerUp(Point2 p, bool) {
  const float g = expf0(-0.5f * (sq((p.y - 0.52f) / 0.12f) + sq((std::fabs(p.x) - 0.12f) / 0.14f)));
  return {0.0f, 0.065f * g, 0.015f * g};
}

Vec3f cheekPuff(Point2 p, bool) {
  const float g = gauss(p, 0.36f, -0.05f, 0.16f, 0.18f) + gauss(p, -0.36f, -0.05f, 0.16f, 0.18f);
  return {p.x >= 0.0f ? 0.045f * g : -0.045f * g, 0.0f, 0.085f * g};
}

Vec3f tongueOut(Point2 p, bool lower) {
  const Mouth mouth(p);
  if (!lower || !(mouth.t < 0.8f)) return {};
  const float c = std::cos((mouth.t / 0.8f) * 3.1415925f * 0.5f);
  const float q = c * mouth.below(p, 0.1f);
  return {0.0f, -0.05f * q, 0.04f * q};
}

template <int Sign>
std::vector<BlendShapeDisplacement> sideEntries() {
  const bool left = Sign > 0;
  return {
      {left ? "mouthSmileLeft" : "mouthSmileRight", mouthSmile<Sign>},
      {left ? "mouthFrownLeft" : "mouthFrownRight", mouthFrown<Sign>},
      {left ? "mouthDimpleLeft" : "mouthDimpleRight", mouthDimple<Sign>},
      {left ? "mouthStretchLeft" : "mouthStretchRight", mouthStretch<Sign>},
      {left ? "mouthPressLeft" : "mouthPressRight", mouthPress<Sign>},
      {left ? "mouthLowerDownLeft" : "mouthLowerDownRight", mouthLowerDown<Sign>},
      {left ? "mouthUpperUpLeft" : "mouthUpperUpRight", mouthUpperUp<Sign>},
      {left ? "jawLeft" : "jawRight", jawSide<Sign>},
      {left ? "mouthLeft" : "mouthRight", mouthSide<Sign>},
      {left ? "browDownLeft" : "browDownRight", browDown<Sign>},
      {left ? "browOuterUpLeft" : "browOuterUpRight", browOuterUp<Sign>},
      {left ? "cheekSquintLeft" : "cheekSquintRight", cheekSquint<Sign>},
      {left ? "noseSneerLeft" : "noseSneerRight", noseSneer<Sign>},
      {left ? "eyeBlinkLeft" : "eyeBlinkRight", eyeBlink<Sign>},
      {left ? "eyeSquintLeft" : "eyeSquintRight", eyeSquint<Sign>},
      {left ? "eyeWideLeft" : "eyeWideRight", eyeWide<Sign>},
  };
}

}  // namespace

const std::vector<BlendShapeDisplacement>& blendShapeDisplacements() {
  static const std::vector<BlendShapeDisplacement> cached =
      characters::sidedTable(sideEntries<1>(), sideEntries<-1>(),
                             {
                                 {"jawOpen", jawOpen},
                                 {"jawForward", jawForward},
                                 {"mouthClose", mouthClose},
                                 {"mouthPucker", mouthPucker},
                                 {"mouthFunnel", mouthFunnel},
                                 {"mouthShrugLower", mouthShrugLower},
                                 {"mouthShrugUpper", mouthShrugUpper},
                                 {"mouthRollLower", mouthRollLower},
                                 {"mouthRollUpper", mouthRollUpper},
                                 {"browInnerUp", browInnerUp},
                                 {"cheekPuff", cheekPuff},
                                 {"tongueOut", tongueOut},
                             });
  return cached;
}

}  // namespace larkspire::GhostGeometry
