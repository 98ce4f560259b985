#include <algorithm>
#include <cmath>

#include "scene/characters/TheatricalMaskShape.h"

namespace larkspire::TheatricalMaskGeometry {

using namespace shape;

float upperLipBand(Point2 p, bool lower) {
  if (lower) return 0.0f;
  float dm = p.y - mouthLine(p.x);
  return lipProfile(std::fabs(p.x), 1.3f) * (dm >= 0.0f ? expf0(-dm / 0.05f) : 1.0f);
}

float lowerLipBand(Point2 p, bool lower) {
  if (!lower) return 0.0f;
  float dm = p.y - mouthLine(p.x);
  return lipProfile(std::fabs(p.x), 1.3f) * (dm <= 0.0f ? expf0(dm / 0.06f) : 1.0f);
}

float jawWeight(Point2 p, bool lower) {
  if (!lower) return 0.0f;
  float ax = std::fabs(p.x);
  float dm = p.y - mouthLine(p.x);
  float t = step(dm / -0.1f);
  return (1.0f - t) * lipProfile(ax, 0.8f) + t * expf0(-std::pow(ax / 0.44f, 4.0f));
}

float upperLidWeight(Point2 p, float s) {
  Frame f = eyeFrameForSide(p, s);
  if (f.v <= -0.005f) return 0.0f;
  float along = lidAlong(f.u);
  float v = f.v;
  float t = std::fabs(f.u) / 0.175f;
  if (t < 1.0f) v -= 0.046f * std::sqrt(1.0f - t * t);
  return along * expf0(-0.5f * sq(std::max(v, 0.0f) / 0.14f));
}

float lowerLidWeight(Point2 p, float s) {
  Frame f = eyeFrameForSide(p, s);
  if (f.v >= 0.005f) return 0.0f;
  float along = lidAlong(f.u);
  float q = std::fabs(f.u) / 0.175f;
  float t = q < 1.0f ? std::max(-f.v - 0.056f * std::sqrt(1.0f - q * q), 0.0f) : std::max(-f.v, 0.0f);
  return along * expf0(-0.5f * sq(t / 0.06f));
}

namespace {

// Per-side values that the side entries share.
struct SideContext {
  float s;
  Frame eye;
  float hu, hl;
  float wU, wL;

  SideContext(Point2 p, float sideSign) : s(sideSign), eye(eyeFrameForSide(p, sideSign)) {
    float t = std::fabs(eye.u) / 0.175f;
    float q = t < 1.0f ? std::sqrt(1.0f - t * t) : 0.0f;
    hu = 0.046f * q;
    hl = 0.056f * q;
    wU = upperLidWeight(p, s);
    wL = lowerLidWeight(p, s);
  }
  // A lid movement across the eye, in the entry's eye frame.
  Vec3f across(float dv, float dz) const { return {-dv * eye.sn, dv * eye.cs, dz}; }
};

float mouthCornerGauss(Point2 p, float s) {
  return gauss((p.x - 0.33f * s) / 0.1f, (p.y + 0.394754f) / 0.09f);
}

float sideMask(Point2 p, float s) {
  return 0.5f * (std::tanh(s * p.x / 0.08f) + 1.0f);
}

template <int Sign>
Vec3f eyeBlink(Point2 p, bool) {
  SideContext c(p, Sign);
  float dv = 0.25f * c.hl * c.wL - (c.hu + 0.75f * c.hl) * c.wU;
  float dist = eyeRadialDistance(p).distance;
  float k = 0.85f * lidFoldSculpt(p) +
            0.6f * (0.018f * step((c.eye.v + 0.03f) / 0.07f) * expf0(-sq((dist - 0.016f) / 0.02f)));
  return c.across(dv, 0.006f * c.wU - c.wU * k);
}

template <int Sign>
Vec3f eyeWide(Point2 p, bool) {
  SideContext c(p, Sign);
  float t = std::fabs(c.eye.u) / 0.175f;
  float m = t < 1.0f ? std::pow(1.0f - t * t, 0.8f) : 0.0f;
  float dv = 0.035f * m * c.wU - 0.012f * m * c.wL;
  return c.across(dv, 0.0f);
}

template <int Sign>
Vec3f eyeSquint(Point2 p, bool) {
  SideContext c(p, Sign);
  float dv = -0.2f * c.hu * c.wU + 0.5f * c.hl * c.wL;
  float k = gauss((p.x - 0.42f * c.s) / 0.15f, (p.y - 0.18f) / 0.10f);
  Vec3f d = c.across(dv, 0.01f * k);
  d.y += 0.02f * k;
  return d;
}

template <int Sign>
Vec3f browDown(Point2 p, bool) {
  float s = Sign;
  float b = gauss((p.x - 0.30f * s) / 0.18f, (p.y - 0.5f) / 0.12f);
  return {-0.02f * s * b, -0.05f * b, 0.012f * b};
}

template <int Sign>
Vec3f browOuterUp(Point2 p, bool) {
  float s = Sign;
  float b = gauss((p.x - 0.52f * s) / 0.15f, (p.y - 0.5f) / 0.12f);
  return {0.0f, 0.06f * b, 0.0f};
}

template <int Sign>
Vec3f cheekSquint(Point2 p, bool) {
  float s = Sign;
  float k = gauss((p.x - 0.44f * s) / 0.16f, (p.y - 0.1f) / 0.12f);
  return {0.0f, 0.035f * k, 0.02f * k};
}

template <int Sign>
Vec3f noseSneer(Point2 p, bool) {
  float s = Sign;
  float n1 = gauss((p.x - 0.12f * s) / 0.07f, (p.y + 0.04f) / 0.08f);
  float n2 = gauss((p.x - 0.15f * s) / 0.10f, (p.y - 0.48f) / 0.08f);
  return {0.0f, 0.03f * n1 - 0.02f * n2, 0.01f * n1};
}

template <int Sign>
Vec3f jawSide(Point2 p, bool lower) {
  float s = Sign;
  return {0.07f * s * jawWeight(p, lower), 0.0f, 0.0f};
}

template <int Sign>
Vec3f mouthSide(Point2 p, bool) {
  float s = Sign;
  float m = gauss(p.x / 0.35f, (p.y + 0.41f) / 0.16f);
  return {0.07f * s * m, 0.0f, 0.0f};
}

template <int Sign>
Vec3f mouthSmile(Point2 p, bool) {
  float s = Sign;
  float gc = mouthCornerGauss(p, s);
  float gk = gauss((p.x - 0.4f * s) / 0.15f, (p.y + 0.1f) / 0.14f);
  return {0.035f * s * gc, 0.065f * gc + 0.03f * gk, 0.01f * gc + 0.02f * gk};
}

template <int Sign>
Vec3f mouthFrown(Point2 p, bool) {
  float s = Sign;
  float gc = mouthCornerGauss(p, s);
  return {0.01f * s * gc, -0.06f * gc, 0.0f};
}

template <int Sign>
Vec3f mouthDimple(Point2 p, bool) {
  float s = Sign;
  float gc = mouthCornerGauss(p, s);
  return {0.03f * s * gc, 0.0f, -0.015f * gc};
}

template <int Sign>
Vec3f mouthStretch(Point2 p, bool) {
  float s = Sign;
  float gc = mouthCornerGauss(p, s);
  return {0.05f * s * gc, -0.02f * gc, 0.0f};
}

template <int Sign>
Vec3f mouthPress(Point2 p, bool lower) {
  float h = sideMask(p, Sign);
  return {0.0f, 0.0f, -0.012f * h * (upperLipBand(p, lower) + lowerLipBand(p, lower))};
}

template <int Sign>
Vec3f mouthLowerDown(Point2 p, bool lower) {
  float w = lowerLipBand(p, lower) * sideMask(p, Sign);
  return {0.0f, -0.05f * w, -0.006f * w};
}

template <int Sign>
Vec3f mouthUpperUp(Point2 p, bool lower) {
  float w = upperLipBand(p, lower) * sideMask(p, Sign);
  return {0.0f, 0.04f * w, 0.0f};
}

Vec3f browInnerUp(Point2 p, bool) {
  float b = gauss((std::fabs(p.x) - 0.15f) / 0.13f, (p.y - 0.52f) / 0.12f);
  return {0.0f, 0.06f * b, 0.01f * b};
}

Vec3f cheekPuff(Point2 p, bool) {
  float pf = gauss((std::fabs(p.x) - 0.4f) / 0.16f, (p.y + 0.3f) / 0.16f);
  return {p.x >= 0.0f ? 0.04f * pf : -0.04f * pf, 0.0f, 0.09f * pf};
}

Vec3f jawOpen(Point2 p, bool lower) {
  float j = jawWeight(p, lower);
  return {0.0f, -0.24f * j, -0.06f * j};
}

Vec3f jawForward(Point2 p, bool lower) {
  return {0.0f, 0.0f, 0.05f * jawWeight(p, lower)};
}

Vec3f mouthClose(Point2 p, bool lower) {
  float dm = p.y - mouthLine(p.x);
  float k = jawWeight(p, lower) * (dm <= 0.0f ? expf0(dm / 0.08f) : 1.0f);
  return {0.0f, 0.2f * k, 0.05f * k};
}

Vec3f mouthFunnel(Point2 p, bool lower) {
  float f = gauss(p.x / 0.4f, (p.y + 0.41f) / 0.2f);
  return {-0.42f * p.x * f, 0.06f * upperLipBand(p, lower) - 0.08f * lowerLipBand(p, lower), 0.06f * f};
}

Vec3f mouthPucker(Point2 p, bool) {
  float pk = gauss(p.x / 0.25f, (p.y + 0.41f) / 0.12f);
  return {-0.4f * p.x * pk, 0.0f, 0.07f * pk};
}

Vec3f mouthRollLower(Point2 p, bool lower) {
  return {0.0f, 0.0f, -0.022f * lowerLipBand(p, lower)};
}

Vec3f mouthRollUpper(Point2 p, bool lower) {
  return {0.0f, 0.0f, -0.018f * upperLipBand(p, lower)};
}

Vec3f mouthShrugLower(Point2 p, bool) {
  float w = gauss(p.x / 0.3f, (p.y + 0.45f) / 0.1f) + 0.5f * gauss(p.x / 0.2f, (p.y + 0.72f) / 0.15f);
  return {0.0f, 0.025f * w, 0.01f * w};
}

Vec3f mouthShrugUpper(Point2 p, bool) {
  float u = gauss(p.x / 0.3f, (p.y + 0.38f) / 0.08f);
  return {0.0f, 0.015f * u, 0.0f};
}

template <int Sign>
std::vector<BlendShapeDisplacement> sideEntries() {
  const bool left = Sign > 0;
  return {
      {left ? "eyeBlinkLeft" : "eyeBlinkRight", eyeBlink<Sign>},
      {left ? "eyeWideLeft" : "eyeWideRight", eyeWide<Sign>},
      {left ? "eyeSquintLeft" : "eyeSquintRight", eyeSquint<Sign>},
      {left ? "browDownLeft" : "browDownRight", browDown<Sign>},
      {left ? "browOuterUpLeft" : "browOuterUpRight", browOuterUp<Sign>},
      {left ? "cheekSquintLeft" : "cheekSquintRight", cheekSquint<Sign>},
      {left ? "noseSneerLeft" : "noseSneerRight", noseSneer<Sign>},
      {left ? "jawLeft" : "jawRight", jawSide<Sign>},
      {left ? "mouthLeft" : "mouthRight", mouthSide<Sign>},
      {left ? "mouthSmileLeft" : "mouthSmileRight", mouthSmile<Sign>},
      {left ? "mouthFrownLeft" : "mouthFrownRight", mouthFrown<Sign>},
      {left ? "mouthDimpleLeft" : "mouthDimpleRight", mouthDimple<Sign>},
      {left ? "mouthStretchLeft" : "mouthStretchRight", mouthStretch<Sign>},
      {left ? "mouthPressLeft" : "mouthPressRight", mouthPress<Sign>},
      {left ? "mouthLowerDownLeft" : "mouthLowerDownRight", mouthLowerDown<Sign>},
      {left ? "mouthUpperUpLeft" : "mouthUpperUpRight", mouthUpperUp<Sign>},
  };
}

}  // namespace

const std::vector<BlendShapeDisplacement>& blendShapeDisplacements() {
  static const std::vector<BlendShapeDisplacement> cached =
      characters::sidedTable(sideEntries<1>(), sideEntries<-1>(),
                             {
                                 {"browInnerUp", browInnerUp},
                                 {"cheekPuff", cheekPuff},
                                 {"jawOpen", jawOpen},
                                 {"jawForward", jawForward},
                                 {"mouthClose", mouthClose},
                                 {"mouthFunnel", mouthFunnel},
                                 {"mouthPucker", mouthPucker},
                                 {"mouthRollLower", mouthRollLower},
                                 {"mouthRollUpper", mouthRollUpper},
                                 {"mouthShrugLower", mouthShrugLower},
                                 {"mouthShrugUpper", mouthShrugUpper},
                             });
  return cached;
}

}  // namespace larkspire::TheatricalMaskGeometry
