#include "scene/characters/TheatricalMaskShape.h"

#include <algorithm>
#include <cmath>

namespace larkspire::TheatricalMaskGeometry {
using namespace shape;
namespace {

// All arithmetic below is single precision in the stated evaluation order: the counts of the mesh
// (holes, snaps, slivers) depend on it to the last bit.

float side(float x) {
  return x >= 0.0f ? 1.0f : -1.0f;
}

// Two Gaussians mirrored at +-cx, summed before the amplitude is applied.
float pairGauss(Point2 p, float cx, float cy, float wx, float wy) {
  float dy = (p.y - cy) / wy;
  float a = (p.x - cx) / wx;
  float b = (p.x + cx) / wx;
  return expf0(-0.5f * (a * a + dy * dy)) + expf0(-0.5f * (b * b + dy * dy));
}

constexpr float eyeTilt = -0.034906585f;

// cos and sin of an angle a * s for s = +1 (index 1) and s = -1 (index 0), computed once with the
// same library calls, so that the frames cost no trigonometry per point.
struct SideTrig {
  float cs[2];
  float sn[2];
  explicit SideTrig(float a) {
    for (int i = 0; i < 2; ++i) {
      float angle = a * (i == 1 ? 1.0f : -1.0f);
      cs[i] = std::cos(angle);
      sn[i] = std::sin(angle);
    }
  }
};

const SideTrig& eyeTrig() {
  static const SideTrig trig(eyeTilt);
  return trig;
}

const SideTrig& nostrilTrig() {
  static const SideTrig trig(0.3f);
  return trig;
}

Frame eyeFrame(Point2 p) {
  return eyeFrameForSide(p, side(p.x));
}

Frame nostrilFrame(Point2 p) {
  float s = side(p.x);
  Frame f{};
  f.cx = 0.063f * s;
  f.cy = -0.084f;
  const int i = s > 0.0f ? 1 : 0;
  f.cs = nostrilTrig().cs[i];
  f.sn = nostrilTrig().sn[i];
  float dx = p.x - f.cx;
  float dy = p.y - f.cy;
  f.u = dx * f.cs + dy * f.sn;
  f.v = dy * f.cs - dx * f.sn;
  return f;
}

float eyeAcross(float v) {
  return v >= 0.0f ? 0.046f : 0.056f;
}

float eyeRadiusLocal(float u, float v) {
  return std::sqrt(sq(std::fabs(u) / 0.175f) + sq(std::fabs(v) / eyeAcross(v)));
}

float nostrilRadiusLocal(float u, float v) {
  return std::sqrt(sq(u / 0.033f) + sq(v / 0.018f));
}

struct EyeDistanceFull {
  float distance;
  float u;
  float v;
};

EyeDistanceFull eyeDistanceFull(Point2 p) {
  Frame f = eyeFrame(p);
  float r = eyeRadiusLocal(f.u, f.v);
  if (r <= 0.0001f) return {0.0f, f.u, f.v};
  constexpr float h = 0.002f;
  float gu = (eyeRadiusLocal(f.u + h, f.v) - eyeRadiusLocal(f.u - h, f.v)) / 0.004f;
  float gv = (eyeRadiusLocal(f.u, f.v + h) - eyeRadiusLocal(f.u, f.v - h)) / 0.004f;
  float g = std::sqrt(gu * gu + gv * gv);
  if (g <= 0.001f) g = 0.001f;
  float d = (r - 1.0f) / g;
  return {d >= 0.0f ? d : 0.0f, f.u, f.v};
}

float lidFoldFrom(const EyeDistanceFull& e) {
  float up = step((e.v + 0.03f) / 0.07f);
  float along = 1.0f - step((std::fabs(e.u) - 0.175f) / 0.13125f);
  return along * up *
         (-0.06f * expf0(-sq((e.distance - 0.062f) / 0.026f)) +
          0.05f * expf0(-sq((e.distance - 0.108f) / 0.035f)));
}

// Distance from (ax, y) to the segment from a to b.
float segmentDistance(Point2 q, Point2 a, Point2 b) {
  float ddx = b.x - a.x;
  float ddy = b.y - a.y;
  float dd = ddx * ddx + ddy * ddy;
  float t = clamp01(((q.x - a.x) * ddx + (q.y - a.y) * ddy) / dd);
  float ex = q.x - (a.x + t * ddx);
  float ey = q.y - (a.y + t * ddy);
  return std::sqrt(ex * ex + ey * ey);
}

struct OutlineCase {
  float a, p, q;
};

OutlineCase outlineCase(float t) {
  if (t >= 0.0f) return {0.9f, 2.8f, 1.0f / 2.8f};
  return {-1.15f, 2.2f, 1.0f / 2.2f};
}

float upperLift(float y0) {
  return step(((y0 - 0.15f) / 0.9f - 0.45f) / 0.55f);
}

float edgeBevel(float ax, float y) {
  float a = ax / 0.93f;
  float lift = a * (a * (a * 0.18f));
  float y0 = y;
  for (int pass = 0; pass < 3; ++pass) y0 = y - lift * upperLift(y0);
  float t = y0 - 0.15f;
  OutlineCase oc = outlineCase(t);
  float u = t / oc.a;
  float hw =
      std::max(0.93f * std::pow(std::max(0.0f, 1.0f - std::pow(std::min(u, 1.0f), oc.p)), oc.q), 0.02f);
  float e1 = step((u - 0.78f) / (1.05f - 0.78f));
  float e2 = step((ax / hw - 0.84f) / 0.18f);
  return e2 + (1.0f - e2) * e1;
}

}  // namespace

namespace shape {

Frame eyeFrameForSide(Point2 p, float s) {
  Frame f{};
  f.cx = 0.40f * s;
  f.cy = 0.33f;
  const int i = s > 0.0f ? 1 : 0;
  f.cs = eyeTrig().cs[i];
  f.sn = eyeTrig().sn[i];
  float dx = p.x - f.cx;
  float dy = p.y - f.cy;
  f.u = dx * f.cs + dy * f.sn;
  f.v = dy * f.cs - dx * f.sn;
  return f;
}

float lipProfile(float ax, float e) {
  float t = ax / 0.33f;
  if (!(t < 1.0f)) return 0.0f;
  return std::pow(1.0f - t * t, e);
}

float lidAlong(float u) {
  return expf0(-std::pow(std::fabs(u) / 0.1925f, 6.0f));
}

}  // namespace shape

float outlineWidth(float y0) {
  float t = y0 - 0.15f;
  OutlineCase oc = outlineCase(t);
  return std::pow(std::max(0.0f, 1.0f - std::pow(std::min(t / oc.a, 1.0f), oc.p)), oc.q);
}

Point2 gridPoint(int row, int column) {
  float v = static_cast<float>(row) / 190.0f;
  float u = static_cast<float>(column) / 160.0f;
  float y0 = v * -2.03975f + 1.0455f;
  float s = (u + u) - 1.0f;
  float x = (0.93f * outlineWidth(y0)) * (s * (s * 0.3f * s + 0.7f));
  float e = expf0(-sq((y0 + 0.4145316f) / 0.15f));
  float g = expf0(-std::pow(std::fabs(x) / 0.6f, 8.0f));
  float lift = upperLift(y0);
  float a = std::fabs(x) / 0.93f;
  float y = (y0 + e * (g * (x * 0.14f * x) + 0.004531592f)) + lift * (a * (a * (a * 0.18f)));
  return {x, y};
}

Point2 gridUV(int row, int column) {
  return {static_cast<float>(column) / 160.0f, static_cast<float>(row) / 190.0f};
}

float eyeRadius(Point2 p) {
  Frame f = eyeFrame(p);
  return eyeRadiusLocal(f.u, f.v);
}

float nostrilRadius(Point2 p) {
  Frame f = nostrilFrame(p);
  return nostrilRadiusLocal(f.u, f.v);
}

EyeDistance eyeRadialDistance(Point2 p) {
  EyeDistanceFull e = eyeDistanceFull(p);
  return {e.distance, e.v};
}

float lidFoldSculpt(Point2 p) {
  return lidFoldFrom(eyeDistanceFull(p));
}

float height(Point2 p) {
  const float x = p.x;
  const float y = p.y;
  const float ax = std::fabs(x);
  const Point2 q{ax, y};

  EyeDistanceFull eye = eyeDistanceFull(p);
  const float d = eye.distance;
  const float k = step((eye.v + 0.03f) / 0.07f);

  const float n = clamp01((0.42f - y) / 0.44f);
  const float band = step((y + 0.2f) / 0.19f) * step((y - 0.52f) / (0.36f - 0.52f));
  const float wn = 0.08f + 0.05f * n;
  const float rn = nostrilRadius(q);

  const float dm = y - mouthLine(x);
  const float prof = std::sqrt(std::max(0.0f, 1.0f - sq(ax / 0.33f)));
  const float fade = expf0(-std::pow((ax / 0.33f) / 1.05f, 6.0f));
  const float tU = std::max(
      0.058f * prof - 0.012f * expf0(-sq(x / 0.035f)) + 0.008f * expf0(-sq((ax - 0.07f) / 0.04f)), 0.012f);
  const float tL = std::max(0.085f * prof, 0.015f);

  float h = 0.62f * std::pow(std::max(0.0f, 1.0f - sq(x / 0.97f)), 0.65f) -
            0.8f * sq(std::max(y - 0.45f, 0.0f)) - 0.3f * sq(std::max(-0.55f - y, 0.0f)) - 0.04f * (y * y);
  h += 0.04f * pairGauss(p, 0.28f, 0.80f, 0.22f, 0.20f);
  h += 0.07f * pairGauss(p, 0.36f, 0.50f, 0.22f, 0.075f);
  h += 0.03f * gauss(x / 0.10f, (y - 0.47f) / 0.07f);
  h -= 0.035f * pairGauss(p, 0.78f, 0.45f, 0.10f, 0.15f);
  h -= 0.22f * pairGauss(p, 0.39f, 0.34f, 0.17f, 0.12f);
  h += 0.12f * pairGauss(p, 0.40f, 0.33f, 0.14f, 0.085f);
  h += 0.018f * ((k + 0.35f * (1.0f - k)) * expf0(-sq((d - 0.016f) / 0.02f)));
  h += lidFoldFrom(eye);
  h += 0.008f * ((1.0f - k) * expf0(-sq((d - 0.03f) / 0.025f)));
  h -= 0.015f * ((1.0f - k) * expf0(-sq((d - 0.085f) / 0.035f)));
  h += 0.06f * pairGauss(p, 0.47f, 0.10f, 0.17f, 0.11f);
  h += 0.045f * pairGauss(p, 0.36f, -0.12f, 0.13f, 0.13f);
  h -= 0.025f * pairGauss(p, 0.62f, -0.20f, 0.12f, 0.15f);
  h -= 0.03f * expf0(-0.5f * sq(segmentDistance(q, {0.17f, -0.06f}, {0.37f, -0.40f}) / 0.035f));
  h -= 0.015f * expf0(-0.5f * sq(segmentDistance(q, {0.36f, -0.45f}, {0.40f, -0.62f}) / 0.04f));
  h += 0.02f * pairGauss(p, 0.48f, -0.55f, 0.12f, 0.12f);
  h += band * (0.04f + 0.085f * std::pow(n, 1.4f)) * expf0(-0.5f * sq(x / wn));
  h += 0.035f * (n * band * expf0(-0.5f * sq(x / (wn + wn))));
  h += 0.065f * gauss(x / 0.10f, (y + 0.035f) / 0.085f);
  h += 0.06f * pairGauss(p, 0.13f, -0.065f, 0.06f, 0.055f);
  {
    float rho = std::sqrt(sq((ax - 0.125f) / 0.075f) + sq((y + 0.06f) / 0.065f));
    h -= 0.012f * (step((y - 0.06f) / -0.08f) * expf0(-sq((rho - 1.0f) / 0.3f)));
  }
  h -= 0.026f * (1.0f - step((rn - 0.15f) / 0.9f));
  h += 0.003f * expf0(-sq((rn - 1.15f) / 0.2f));
  h += 0.09f * gauss(x / 0.3f, (y + 0.33f) / 0.22f);
  h -= 0.012f * gauss(x / 0.035f, (y + 0.21f) / 0.06f);
  h += 0.04f * (fade * step((dm + 0.01f) / 0.014f) * expf0(-sq((dm - 0.55f * tU) / (0.45f * tU))));
  h += 0.008f * (fade * expf0(-sq((dm - tU) / 0.012f)));
  h += 0.065f * (fade * step((dm - 0.01f) / -0.014f) * expf0(-sq((dm + 0.5f * tL) / (0.45f * tL))));
  h -= 0.02f * pairGauss(p, 0.33f, -0.394754f, 0.04f, 0.04f);
  h -= 0.04f * (expf0(-sq((dm + 0.2f) / 0.045f)) * expf0(-std::pow(ax / 0.28f, 4.0f)));
  h += 0.11f * gauss(x / 0.19f, (y + 0.75f) / 0.12f);
  const float e = edgeBevel(ax, y);
  h -= 0.2f * (e * e);
  return h;
}

namespace {
float ringMean(Point2 p, float radius) {
  float sum = 0.0f;
  for (int k = 0; k < 8; ++k) {
    float angle = static_cast<float>(k) * 0.78539819f;
    sum += height({p.x + radius * std::cos(angle), p.y + radius * std::sin(angle)});
  }
  return sum * 0.125f;
}

}  // namespace

float shape::occlusionAt(Point2 p, float centreHeight) {
  float c1 = 9.0f * (ringMean(p, 0.03f) - centreHeight);
  float a = c1 <= 0.0f ? 1.0f : 1.0f - std::min(c1, 0.3f);
  float c2 = 3.0f * (ringMean(p, 0.1f) - centreHeight);
  if (c2 > 0.0f) a -= std::min(c2, 0.3f);
  float l = -4.0f * lidFoldSculpt(p);
  if (l > 0.0f) a += std::min(l, 0.15f) * 0.5f;
  a *= 0.4f + 0.6f * step(eyeRadialDistance(p).distance / 0.02f);
  a *= 1.0f - 0.2f * (gauss((p.x - 0.39f) / 0.2f, (p.y - 0.33f) / 0.12f) +
                      gauss((p.x + 0.39f) / 0.2f, (p.y - 0.33f) / 0.12f));
  float dm = p.y - mouthLine(p.x);
  a *= 1.0f - 0.75f * expf0(-sq(dm / 0.016f)) * expf0(-std::pow(std::fabs(p.x) / 0.3366f, 8.0f));
  return a <= 0.12f ? 0.12f : a;
}

float concavity(Point2 p, float radius) {
  return ringMean(p, radius) - height(p);
}

float occlusion(Point2 p) {
  return occlusionAt(p, height(p));
}

namespace {
Point2 snapOnto(Point2 p, const Frame& f, float r) {
  if (r <= 0.0001f) return p;
  float u = f.u / r;
  float v = f.v / r;
  return {f.cx + (u * f.cs - v * f.sn), f.cy + (u * f.sn + v * f.cs)};
}
}  // namespace

Point2 snapToEye(Point2 p) {
  Frame f = eyeFrame(p);
  return snapOnto(p, f, eyeRadiusLocal(f.u, f.v));
}

Point2 snapToNostril(Point2 p) {
  Frame f = nostrilFrame(p);
  return snapOnto(p, f, nostrilRadiusLocal(f.u, f.v));
}

bool isLowerJaw(Point2 p) {
  return p.y < 0.14f * p.x * p.x + (-0.41f);
}

}  // namespace larkspire::TheatricalMaskGeometry
