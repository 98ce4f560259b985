#include <algorithm>
#include <cmath>

#include "scene/characters/GeometryMath.h"
#include "scene/characters/GhostGeometry.h"

namespace larkspire::GhostGeometry {

// All arithmetic is single precision in the stated evaluation order: the hole, snap and boundary
// counts of the mesh depend on it to the last bit.

using characters::expf0;
using characters::smoothstep;
using characters::sq;

namespace {

// The two cheek Gaussians mirrored at ±cx, summed.
float cheekPair(Point2 p, float cx, float cy, float sx, float sy) {
  const float dy = sq((p.y - cy) / sy);
  return expf0(-0.5f * (sq((p.x - cx) / sx) + dy)) + expf0(-0.5f * (sq((p.x + cx) / sx) + dy));
}

}  // namespace

float halfWidth(float y) {
  if (y > 0.35f) {
    const float t = std::min((y - 0.35f) / 0.6f, 1.0f);
    return 0.58f * std::sqrt(std::max(0.0f, 1.0f - t * t));
  }
  return 0.58f + 0.5f * std::pow((0.35f - y) / 1.15f, 1.6f);
}

float mouthCenterCurve(float x) {
  const float t = std::fabs(x) / mouthHalfWidth;
  if (t <= 1.0f) return mouthBend * (t * t) + mouthCenterY;
  // Beyond the corners the same value and slope, fading back to the centre height.
  const float s = t - 1.0f;
  return (2.0f * s + 1.0f) * mouthBend * std::exp(s * s / -0.03f) + mouthCenterY;
}

float eyeMetric(Point2 p) {
  const Point2 eye = eyeCenterFor(p);
  const float dx = p.x - eye.x;
  const float dy = p.y - eye.y;
  return std::sqrt(dx * dx + dy * dy) / eyeHoleRadius;
}

float height(Point2 p) {
  const float x = p.x;
  const float y = p.y;
  const float hw = halfWidth(y);
  const float u = std::fabs(x) / std::max(hw, 0.05f);
  const float k = std::min(hw / 0.58f, 1.0f);
  const float m = eyeMetric(p);

  float h = 0.52f * k * std::sqrt(std::max(0.0f, 1.0f - sq(std::min(u, 1.0f))));
  h += -0.28f * expf0(-sq((m - 0.2f) / 0.45f));
  h += 0.045f * expf0(-sq((m - 1.0f) / 0.22f));
  h += 0.05f * cheekPair(p, 0.36f, 0.14f, 0.18f, 0.14f);
  h += (0.045f * std::cos(12.0f * x) + 0.03f * std::cos(6.0f * x)) * smoothstep(0.1f, -0.6f, y);
  h += -0.15f * k * sq(smoothstep(0.85f, 1.02f, u));
  return h;
}

float occlusion(Point2 p) {
  float base = 0.35f + 0.65f * smoothstep(0.8f, 1.5f, eyeMetric(p));
  const float t = std::fabs(p.x) / mouthHalfWidth;
  if (t < 1.0f) {
    const float d = p.y - mouthCenterCurve(p.x);
    if (std::fabs(d) < 0.015f) base = base * (1.0f - 0.4f * (1.0f - 0.5f * (t * t)) * expf0(-sq(d / 0.006f)));
  }
  base = base - 0.15f * cheekPair(p, 0.32f, -0.05f, 0.12f, 0.08f);
  return std::max(base, 0.05f);
}

float gridRowY0(int row) {
  const float v = static_cast<float>(row) / 180.0f;
  return v * -1.745f + 0.945f;
}

Point2 gridPoint(int row, int column) {
  const float y0 = gridRowY0(row);
  const float u = static_cast<float>(column) / 160.0f;
  const float x = halfWidth(y0) * ((u + u) - 1.0f);
  if (row == mouthRow) return {x, mouthCenterCurve(x)};
  // The hem waves, zero above y0 = -0.2.
  const float a = (u * 3.1415925f) * 2.0f;
  const float wave = 0.08f * std::sin(5.0f * a) + 0.03f * std::sin(9.0f * a);
  return {x, y0 + smoothstep(-0.2f, -0.8f, y0) * wave};
}

Point2 gridUV(int row, int column) {
  return {static_cast<float>(column) / 160.0f, static_cast<float>(row) / 180.0f};
}

float rimShade(Point2 p) {
  if (std::fabs(p.y + 0.1f) < 0.05f && std::fabs(p.x) < mouthHalfWidth + 0.02f) return 0.02f;
  if (eyeMetric(p) < 1.05f) return 0.05f;
  return 0.8f;
}

}  // namespace larkspire::GhostGeometry
