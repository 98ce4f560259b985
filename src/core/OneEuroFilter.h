#pragma once
#include <optional>

#include "core/Vec3f.h"

namespace larkspire {

// The One Euro adaptive low-pass filter (Casiez, Roussel and Vogel, 2012) over one Float signal.
class OneEuroFilter1D {
 public:
  OneEuroFilter1D(float minCutoffHz, float betaGain, float dCutoffHz)
      : minCutoff(minCutoffHz), beta(betaGain), dCutoff(dCutoffHz) {}

  float filter(float x, double timestamp);
  void reset();

  float minCutoff;
  float beta;
  float dCutoff;
  std::optional<float> xPrev;
  float dxPrev = 0;
  std::optional<double> tPrev;
};

// Three One Euro filters, one per component.
class OneEuroFilter3D {
 public:
  OneEuroFilter3D(float minCutoffHz, float betaGain, float dCutoffHz)
      : xFilter(minCutoffHz, betaGain, dCutoffHz),
        yFilter(minCutoffHz, betaGain, dCutoffHz),
        zFilter(minCutoffHz, betaGain, dCutoffHz) {}

  Vec3f filter(Vec3f v, double timestamp);
  void reset();
  void updateParameters(float minCutoff, float beta);

  OneEuroFilter1D xFilter;
  OneEuroFilter1D yFilter;
  OneEuroFilter1D zFilter;
};

}  // namespace larkspire
