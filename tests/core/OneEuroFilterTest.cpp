#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "core/OneEuroFilter.h"

using namespace larkspire;

namespace {

constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// A plain single-precision One Euro filter, written out step by step as the reference.
struct ReferenceFilter {
  float minCutoff, beta, dCutoff;
  bool seeded = false;
  float xPrev = 0, dxPrev = 0;
  double tPrev = 0;

  float step(float x, double t) {
    if (!std::isfinite(x)) return seeded ? xPrev : 0.0f;
    if (!seeded) {
      seeded = true;
      xPrev = x;
      dxPrev = 0;
      tPrev = t;
      return x;
    }
    double dtD = t - tPrev;
    if (dtD <= 0.0001) dtD = 0.0001;
    tPrev = t;
    const float dt = static_cast<float>(dtD);
    float rate = 1.0f / dt;
    const float te = 1.0f / (rate <= 0.0001f ? 0.0001f : rate);
    auto alpha = [te](float c) {
      const float tau = 1.0f / (c * 6.283185f);
      return 1.0f / (1.0f + tau / te);
    };
    const float dx = (x - xPrev) * rate;
    const float aD = alpha(dCutoff);
    dxPrev = aD * dx + (1.0f - aD) * dxPrev;
    const float cutoff = minCutoff + beta * std::fabs(dxPrev);
    const float a = alpha(cutoff);
    xPrev = a * x + (1.0f - a) * xPrev;
    return xPrev;
  }
};

constexpr float tol = 1e-5f;

}  // namespace

TEST(OneEuroFilter, FirstSampleIsReturnedExactlyAtAnyTimestamp) {
  const double stamps[] = {0.0, -12.5, 1e9, 100.25};
  const float samples[] = {0.123456789f, -3e38f, 0.0f, 42.0f};
  for (double t : stamps)
    for (float x : samples) {
      OneEuroFilter1D f(1.65f, 0.011f, 1.0f);
      EXPECT_EQ(f.filter(x, t), x);
      f.filter(x + 1.0f, t + 0.5);
      f.reset();
      EXPECT_FALSE(f.xPrev);
      EXPECT_FALSE(f.tPrev);
      EXPECT_EQ(f.dxPrev, 0.0f);
      EXPECT_EQ(f.minCutoff, 1.65f);
      EXPECT_EQ(f.filter(x, t - 100.0), x) << "after reset";
    }
}

TEST(OneEuroFilter, StepResponseMatchesReference) {
  struct Row {
    float minCutoff, beta;
    std::vector<float> expected;  // outputs for 1 at t = i/60, i = 1, 2, ...
  };
  const Row rows[] = {
      {1.65f, 0.011f, {0.1520675f, 0.2840062f, 0.3972486f, 0.4936540f, 0.5752283f}},
      {1.98f, 0.0165f, {0.1784238f, 0.3289503f, 0.4541209f}},
  };
  for (const auto& r : rows) {
    OneEuroFilter1D f(r.minCutoff, r.beta, 1.0f);
    ReferenceFilter ref{r.minCutoff, r.beta, 1.0f};
    EXPECT_EQ(f.filter(0.0f, 0.0), ref.step(0.0f, 0.0));
    for (std::size_t i = 0; i < r.expected.size(); ++i) {
      const double t = static_cast<double>(i + 1) / 60.0;
      const float want = ref.step(1.0f, t);
      EXPECT_NEAR(want, r.expected[i], tol) << "reference at step " << i + 1;
      EXPECT_NEAR(f.filter(1.0f, t), want, tol) << "step " << i + 1;
    }
  }

  // Without beta the first step is the closed-form low-pass factor.
  const float fc = 2.0f;
  const float dt = 1.0f / 60.0f;
  OneEuroFilter1D plain(fc, 0.0f, 1.0f);
  plain.filter(0.0f, 0.0);
  EXPECT_NEAR(plain.filter(1.0f, 1.0 / 60.0), 1.0 / (1.0 + 1.0 / (2.0 * std::numbers::pi * fc * dt)), tol);
}

TEST(OneEuroFilter, SameOrEarlierTimestampUsesTheShortestStep) {
  for (double second : {5.0, 4.0, -1e6}) {
    OneEuroFilter1D f(1.65f, 0.011f, 1.0f);
    f.filter(0.0f, 5.0);
    EXPECT_NEAR(f.filter(1.0f, second), 0.00107896f, 1e-7f) << second;
    EXPECT_EQ(*f.tPrev, second);
  }
}

TEST(OneEuroFilter, IrregularSequenceMatchesReference) {
  // Interleaved filters with different timings and parameters: no step may borrow another's.
  OneEuroFilter1D a(1.98f, 0.0165f, 1.0f), b(0.2f, 0.001f, 2.5f), c(3.6f, 0.03f, 1.0f),
      d(1.98f, 0.0165f, 0.5f);
  ReferenceFilter ra{1.98f, 0.0165f, 1.0f}, rb{0.2f, 0.001f, 2.5f}, rc{3.6f, 0.03f, 1.0f},
      rd{1.98f, 0.0165f, 0.5f};
  double ta = 100.0, tb = 100.0;
  for (int i = 0; i < 200; ++i) {
    const float x = std::sin(static_cast<float>(i) * 0.37f) + (i % 17 == 0 ? 4.0f : 0.0f);
    ta += (i % 5 == 0) ? 0.0 : 1.0 / 60.0;
    tb += 0.05 + 0.001 * (i % 3);
    ASSERT_NEAR(a.filter(x, ta), ra.step(x, ta), tol) << i;
    ASSERT_NEAR(b.filter(-x, tb), rb.step(-x, tb), tol) << i;
    ASSERT_NEAR(c.filter(x, ta), rc.step(x, ta), tol) << i;
    ASSERT_NEAR(d.filter(x, ta), rd.step(x, ta), tol) << i;
  }
}

TEST(OneEuroFilter, ConstantInputStaysConstant) {
  // a·x + (1 − a)·x may round by one unit in the last place, so "constant" is to within a few of them.
  for (float v : {0.0f, 0.3f, -1.7f, 1e-7f, 250.0f}) {
    OneEuroFilter1D f(1.98f, 0.0165f, 1.0f);
    double t = 10.0;
    for (int i = 0; i < 50; ++i) {
      t += (i % 4 == 0) ? 0.0 : 0.013 * i;
      ASSERT_FLOAT_EQ(f.filter(v, t), v) << v << " at step " << i;
    }
  }
}

TEST(OneEuroFilter, NonFiniteSampleReturnsLastOutputAndKeepsState) {
  for (float bad : {notANumber, infinity, -infinity}) {
    OneEuroFilter1D fresh(1.65f, 0.011f, 1.0f);
    EXPECT_EQ(fresh.filter(bad, 1.0), 0.0f);
    EXPECT_FALSE(fresh.xPrev);
    EXPECT_FALSE(fresh.tPrev);

    OneEuroFilter1D f(1.65f, 0.011f, 1.0f), twin(1.65f, 0.011f, 1.0f);
    for (auto* g : {&f, &twin}) {
      g->filter(0.0f, 0.0);
      g->filter(1.0f, 1.0 / 60.0);
    }
    const float last = *f.xPrev;
    EXPECT_EQ(f.filter(bad, 2.0 / 60.0), last);
    EXPECT_EQ(*f.tPrev, 1.0 / 60.0);
    EXPECT_EQ(f.dxPrev, twin.dxPrev);
    // The next sample is filtered against the last accepted one, as if the bad one never came.
    EXPECT_EQ(f.filter(1.0f, 3.0 / 60.0), twin.filter(1.0f, 3.0 / 60.0));
  }
}

TEST(OneEuroFilter, ExtremeFiniteInputReseedsInsteadOfPoisoning) {
  OneEuroFilter1D f(1.98f, 0.0165f, 1.0f);
  const float seq[] = {0.5f, 3e38f, -3e38f, 0.5f, 0.5f, -3e38f, 3e38f};
  double t = 0;
  for (float x : seq) {
    t += 1.0 / 60.0;
    const float out = f.filter(x, t);
    ASSERT_TRUE(std::isfinite(out)) << x;
    ASSERT_TRUE(std::isfinite(*f.xPrev) && std::isfinite(f.dxPrev)) << x;
  }
  // Healed: ordinary input behaves like a fresh filter seeded at the last sample.
  OneEuroFilter1D g(1.98f, 0.0165f, 1.0f);
  ReferenceFilter ref{1.98f, 0.0165f, 1.0f};
  g.filter(0.25f, t);
  ref.step(0.25f, t);
  f.filter(0.25f, t);
  for (int i = 1; i <= 5; ++i) {
    const double ti = t + i / 60.0;
    const float x = 0.25f + 0.1f * static_cast<float>(i);
    EXPECT_NEAR(f.filter(x, ti), ref.step(x, ti), tol) << i;
  }

  // Non-finite parameters cannot poison the state either.
  OneEuroFilter1D p(1.65f, 0.011f, 1.0f);
  p.filter(0.2f, 0.0);
  p.minCutoff = notANumber;
  EXPECT_TRUE(std::isfinite(p.filter(0.4f, 1.0 / 60.0)));
  p.minCutoff = 1.65f;
  EXPECT_TRUE(std::isfinite(p.filter(0.6f, 2.0 / 60.0)));
  EXPECT_TRUE(std::isfinite(*p.xPrev));
}

TEST(OneEuroFilter, ThreeDimensionalFiltersEachAxisAndZeroesNonFiniteComponents) {
  OneEuroFilter3D f(1.65f, 0.011f, 1.0f);
  OneEuroFilter1D toZero(1.65f, 0.011f, 1.0f);
  EXPECT_EQ(f.filter({1, 1, 1}, 0.0), (Vec3f{1, 1, 1}));
  toZero.filter(1.0f, 0.0);
  const Vec3f out = f.filter({notANumber, 1, infinity}, 1.0 / 60.0);
  const float expected = toZero.filter(0.0f, 1.0 / 60.0);
  EXPECT_LT(expected, 1.0f);
  EXPECT_EQ(out.x, expected);
  EXPECT_EQ(out.y, 1.0f);
  EXPECT_EQ(out.z, expected);

  OneEuroFilter3D axes(1.65f, 0.011f, 1.0f);
  ReferenceFilter rx{1.65f, 0.011f, 1.0f}, ry = rx, rz = rx;
  for (int i = 0; i < 10; ++i) {
    const double t = i / 60.0;
    const Vec3f v{0.1f * i, -0.2f * i, i % 2 ? 0.5f : -0.5f};
    const Vec3f got = axes.filter(v, t);
    EXPECT_NEAR(got.x, rx.step(v.x, t), tol);
    EXPECT_NEAR(got.y, ry.step(v.y, t), tol);
    EXPECT_NEAR(got.z, rz.step(v.z, t), tol);
  }
  axes.reset();
  EXPECT_EQ(axes.filter({7, 8, 9}, 0.0), (Vec3f{7, 8, 9}));
}

TEST(OneEuroFilter, UpdateParametersKeepsStateAndDerivativeCutoff) {
  OneEuroFilter3D f(1.2f, 0.01f, 1.0f);
  f.filter({0, 0, 0}, 0.0);
  f.filter({1, 2, 3}, 1.0 / 60.0);
  const auto before = f.yFilter;
  f.updateParameters(3.0f, 0.02f);
  for (const auto* c : {&f.xFilter, &f.yFilter, &f.zFilter}) {
    EXPECT_EQ(c->minCutoff, 3.0f);
    EXPECT_EQ(c->beta, 0.02f);
    EXPECT_EQ(c->dCutoff, 1.0f);
  }
  EXPECT_EQ(f.yFilter.xPrev, before.xPrev);
  EXPECT_EQ(f.yFilter.dxPrev, before.dxPrev);
  EXPECT_EQ(f.yFilter.tPrev, before.tPrev);

  // The next step continues from the kept state with the new parameters.
  OneEuroFilter1D twin = before;
  twin.minCutoff = 3.0f;
  twin.beta = 0.02f;
  EXPECT_EQ(f.filter({1, 2, 3}, 2.0 / 60.0).y, twin.filter(2.0f, 2.0 / 60.0));
}
