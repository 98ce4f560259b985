#include "core/OneEuroFilter.h"

#include <cmath>

namespace larkspire {
namespace {

float alphaUncached(float cutoff, float te) {
  const float tau = 1.0f / (cutoff * 6.283185f);
  return 1.0f / (1.0f + tau / te);
}

// The ingest steps every blendshape filter with one timestamp, so consecutive steps usually share
// dt and the speed cutoff. A one-entry memo per thread saves their divisions; the results are
// bit-identical to computing them.
// Kept for BM_IngestPacket (bench/ingest_packet.cpp).
struct StepMemo {
  float dt = -1, rate = 0, te = 0;
  float cutoff = -1, teForAlpha = -1, alpha = 0;
};
thread_local StepMemo memo;

float alpha(float cutoff, float te) {
  if (cutoff == memo.cutoff && te == memo.teForAlpha) return memo.alpha;
  memo.cutoff = cutoff;
  memo.teForAlpha = te;
  memo.alpha = alphaUncached(cutoff, te);
  return memo.alpha;
}

}  // namespace

float OneEuroFilter1D::filter(float x, double timestamp) {
  if (!std::isfinite(x)) return xPrev.value_or(0.0f);
  if (!xPrev || !tPrev || !std::isfinite(*xPrev) || !std::isfinite(dxPrev)) {
    // First sample, or a state that went non-finite (e.g. extreme parameters): start again here.
    tPrev = timestamp;
    xPrev = x;
    dxPrev = 0;
    return x;
  }
  double dtD = timestamp - *tPrev;
  if (!(dtD > 0.0001)) dtD = 0.0001;  // also catches a NaN timestamp
  tPrev = timestamp;
  const float dt = static_cast<float>(dtD);
  if (dt != memo.dt) {
    memo.dt = dt;
    memo.rate = 1.0f / dt;
    memo.te = 1.0f / (memo.rate <= 0.0001f ? 0.0001f : memo.rate);
  }
  const float rate = memo.rate;
  const float te = memo.te;
  const float dx = (x - *xPrev) * rate;
  const float aD = alpha(dCutoff, te);
  const float dxHat = aD * dx + (1.0f - aD) * dxPrev;
  const float cutoff = minCutoff + beta * std::fabs(dxHat);
  const float a = alphaUncached(cutoff, te);
  const float xHat = a * x + (1.0f - a) * *xPrev;
  if (!std::isfinite(xHat) || !std::isfinite(dxHat)) {
    tPrev = timestamp;
    xPrev = x;
    dxPrev = 0;
    return x;
  }
  dxPrev = dxHat;
  xPrev = xHat;
  return xHat;
}

void OneEuroFilter1D::reset() {
  xPrev.reset();
  dxPrev = 0;
  tPrev.reset();
}

Vec3f OneEuroFilter3D::filter(Vec3f v, double timestamp) {
  auto finite = [](float c) { return std::isfinite(c) ? c : 0.0f; };
  const float x = xFilter.filter(finite(v.x), timestamp);
  const float y = yFilter.filter(finite(v.y), timestamp);
  const float z = zFilter.filter(finite(v.z), timestamp);
  return {x, y, z};
}

void OneEuroFilter3D::reset() {
  xFilter.reset();
  yFilter.reset();
  zFilter.reset();
}

void OneEuroFilter3D::updateParameters(float minCutoff, float beta) {
  for (auto* f : {&xFilter, &yFilter, &zFilter}) {
    f->minCutoff = minCutoff;
    f->beta = beta;
  }
}

}  // namespace larkspire
