#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/ARKitBlendShape.h"
#include "core/cues/CueCurves.h"

using namespace larkspire;
using Cue = AnimationCue::Case;
using cuemath::pi;
using cuemath::twoPi;

namespace {

enum class Field { posX, posY, posZ, rotX, rotY, rotZ, scale, opacity, blendWeight, shape };

float read(const AnimationOutput& o, Field f, const std::string& shape = {}) {
  switch (f) {
    case Field::posX:
      return o.positionOffset.x;
    case Field::posY:
      return o.positionOffset.y;
    case Field::posZ:
      return o.positionOffset.z;
    case Field::rotX:
      return o.rotationOffset.x;
    case Field::rotY:
      return o.rotationOffset.y;
    case Field::rotZ:
      return o.rotationOffset.z;
    case Field::scale:
      return o.scaleMultiplier.x;
    case Field::opacity:
      return o.opacityMultiplier;
    case Field::blendWeight:
      return o.blendWeight;
    case Field::shape: {
      auto it = o.blendshapes.find(shape);
      return it == o.blendshapes.end() ? NAN : it->second;
    }
  }
  return NAN;
}

constexpr Field scalarFields[] = {Field::posX, Field::posY,  Field::posZ,    Field::rotX,       Field::rotY,
                                  Field::rotZ, Field::scale, Field::opacity, Field::blendWeight};

const char* name(Field f) {
  static const char* names[] = {"posX", "posY",  "posZ",    "rotX",        "rotY",
                                "rotZ", "scale", "opacity", "blendWeight", "shape"};
  return names[static_cast<int>(f)];
}

std::string cueName(Cue c) {
  return std::string(AnimationCue::displayName(c));
}

}  // namespace

TEST(CueCurves, PiIsOneFloatStepBelowFloatPi) {
  EXPECT_EQ(pi, std::nextafter(static_cast<float>(M_PI), 0.0f));
  EXPECT_EQ(twoPi, std::nextafter(static_cast<float>(2 * M_PI), 0.0f));
}

TEST(CueCurves, KeyPoints) {
  struct Row {
    Cue cue;
    float p;
    double T;
    Field field;
    float expected;
    float tolerance;  // 0: exact
    std::string shape = {};
  };
  const float sin2 = 0.2f * std::sin(2.0f);
  const std::vector<Row> rows = {
      // Fly-in starts high, behind, small and invisible with full blend weight.
      {Cue::ghostFlyIn, 0.0f, 0, Field::posX, 0.0f, 0},
      {Cue::ghostFlyIn, 0.0f, 0, Field::posY, 3.2f, 0},
      {Cue::ghostFlyIn, 0.0f, 0, Field::posZ, -7.0f, 0},
      {Cue::ghostFlyIn, 0.0f, 0, Field::rotX, -0.35f, 0},
      {Cue::ghostFlyIn, 0.0f, 0, Field::rotY, 0.0f, 0},
      {Cue::ghostFlyIn, 0.0f, 0, Field::rotZ, 0.0f, 0},
      {Cue::ghostFlyIn, 0.0f, 0, Field::scale, 0.3f, 0},
      {Cue::ghostFlyIn, 0.0f, 0, Field::opacity, 0.0f, 0},
      {Cue::ghostFlyIn, 0.0f, 0, Field::blendWeight, 1.0f, 0},
      // The threshold belongs to the bounce phase.
      {Cue::ghostFlyIn, 0.65f, 0, Field::posY, 0.0f, 0},
      {Cue::ghostFlyIn, 0.65f, 0, Field::posZ, 0.0f, 0},
      {Cue::ghostFlyIn, 0.65f, 0, Field::rotX, 0.0f, 0},
      {Cue::ghostFlyIn, 0.65f, 0, Field::scale, 1.0f, 0},
      {Cue::ghostFlyIn, 0.65f, 0, Field::opacity, 1.0f, 0},
      {Cue::ghostFlyIn, 0.65f, 0, Field::blendWeight, 1.0f, 0},
      {Cue::ghostFlyIn, 1.0f, 0, Field::blendWeight, 0.0f, 0},
      {Cue::ghostFlyIn, 1.0f, 0, Field::posY, 0.0f, 0},
      {Cue::ghostFlyIn, 1.0f, 0, Field::posZ, 0.0f, 0},
      {Cue::ghostFlyIn, 1.0f, 0, Field::rotX, 0.0f, 0},
      {Cue::ghostFlyIn, 0.3f, 0, Field::shape, 0.4f, 0, "mouthSmileLeft"},
      // Fly-out ends up, back, quarter size and invisible; the fade has not begun at 0.4.
      {Cue::ghostFlyOut, 1.0f, 0, Field::posX, sin2, 0},
      {Cue::ghostFlyOut, 1.0f, 0, Field::posX, 0.2f * static_cast<float>(std::sin(2.0)), 1e-6f},
      {Cue::ghostFlyOut, 1.0f, 0, Field::posY, 3.8f, 0},
      {Cue::ghostFlyOut, 1.0f, 0, Field::posZ, -8.0f, 0},
      {Cue::ghostFlyOut, 1.0f, 0, Field::scale, 0.25f, 0},
      {Cue::ghostFlyOut, 1.0f, 0, Field::opacity, 0.0f, 0},
      {Cue::ghostFlyOut, 1.0f, 0, Field::blendWeight, 1.0f, 0},
      {Cue::ghostFlyOut, 0.4f, 0, Field::opacity, 1.0f, 0},
      {Cue::ghostFlyOut, 0.95f, 0, Field::opacity, 0.0f, 0},
      {Cue::ghostFlyOut, 0.1f, 0, Field::blendWeight, 0.25f, 0},
      // Spook's hold starts exactly at 0.18, whatever the moment.
      {Cue::ghostSpook, 0.18f, 0, Field::posZ, 0.32f, 0},
      {Cue::ghostSpook, 0.18f, 0, Field::scale, 1.02f, 0},
      {Cue::ghostSpook, 0.18f, 0, Field::blendWeight, 1.0f, 0},
      {Cue::ghostSpook, 0.18f, 12345.678, Field::posZ, 0.32f, 0},
      {Cue::ghostSpook, 0.18f, 12345.678, Field::scale, 1.02f, 0},
      {Cue::ghostSpook, 0.18f, 864000.25, Field::blendWeight, 1.0f, 0},
      {Cue::ghostSpook, 0.3f, 0, Field::posY, -0.03f, 1e-7f},  // cos(50·0) = 1
      {Cue::ghostSpook, 1.0f, 0, Field::shape, 0.95f, 0, "jawOpen"},
      // Spin turns half way at mid-cue and exactly once by the end.
      {Cue::ghostSpin, 0.5f, 0, Field::rotY, 3.1415925f, 0},
      {Cue::ghostSpin, 1.0f, 0, Field::rotY, 6.283185f, 0},
      {Cue::ghostSpin, 0.5f, 0, Field::posY, 0.14f, 0},
      {Cue::ghostPeek, 0.5f, 0, Field::posX, -0.55f, 0},
      {Cue::ghostPeek, 0.5f, 0, Field::shape, 0.8f, 0, "eyeLookInLeft"},
      {Cue::ghostLaugh, 0.5f, 0, Field::shape, 1.0f, 0, "mouthSmileLeft"},
      {Cue::ghostShiver, 0.5f, 0, Field::posZ, -0.15f, 0},
      {Cue::ghostShiver, 0.5f, 0, Field::scale, 0.92f, 0},
      // Bow holds between 0.45 and 0.6.
      {Cue::maskBow, 0.5f, 0, Field::rotX, 0.5f, 0},
      {Cue::maskBow, 0.5f, 0, Field::posY, -0.14f, 0},
      {Cue::maskBow, 0.5f, 0, Field::blendWeight, 1.0f, 0},
      {Cue::maskBow, 0.5f, 0, Field::shape, 0.95f, 0, "eyeBlinkLeft"},
      {Cue::maskBow, 0.45f, 0, Field::rotX, 0.5f, 0},
      {Cue::maskGasp, 0.22f, 0, Field::posZ, -0.28f, 0},
      {Cue::maskGasp, 0.0f, 0, Field::shape, 0.75f, 0, "jawOpen"},
      {Cue::maskLaugh, 0.5f, 0, Field::rotX, -0.22f, 0},
      {Cue::maskSob, 0.5f, 0, Field::posY, -0.1f, 0},  // sin(30·0) = 0
      {Cue::maskSob, 0.5f, 0, Field::rotX, 0.35f, 0},
      {Cue::maskSob, 0.5f, 0, Field::shape, 0.95f, 0, "browInnerUp"},
      {Cue::maskGlare, 0.5f, 0, Field::posZ, 0.16f, 0},
      {Cue::maskGlare, 0.0f, 0, Field::shape, 0.0f, 0, "browInnerUp"},
      {Cue::maskGlare, 0.5f, 0, Field::shape, 0.0f, 0, "browInnerUp"},
      {Cue::maskGlare, 1.0f, 0, Field::shape, 0.0f, 0, "browInnerUp"},
  };
  for (const Row& row : rows) {
    const AnimationOutput o = cueCurve(row.cue, row.p, row.T);
    const float got = read(o, row.field, row.shape);
    SCOPED_TRACE(cueName(row.cue) + " p=" + std::to_string(row.p) + " T=" + std::to_string(row.T) + " " +
                 name(row.field) + " " + row.shape);
    if (row.tolerance == 0)
      EXPECT_EQ(got, row.expected);
    else
      EXPECT_NEAR(got, row.expected, row.tolerance);
  }
}

TEST(CueCurves, EachCueWritesItsBlendshapesAndOneScaleOnEveryAxis) {
  const std::vector<std::pair<Cue, std::set<std::string>>> table = {
      {Cue::ghostFlyIn, {"mouthSmileLeft", "mouthSmileRight", "jawOpen", "eyeWideLeft", "eyeWideRight"}},
      {Cue::ghostSpook, {"jawOpen", "mouthFunnel", "eyeWideLeft", "eyeWideRight", "browInnerUp"}},
      {Cue::ghostSpin, {"mouthSmileLeft", "mouthSmileRight", "eyeWideLeft", "eyeWideRight"}},
      {Cue::ghostWobble, {"eyeWideLeft", "eyeWideRight", "mouthFunnel"}},
      {Cue::ghostPeek, {"mouthPucker", "eyeWideLeft", "eyeWideRight", "eyeLookInLeft"}},
      {Cue::ghostLaugh,
       {"mouthSmileLeft", "mouthSmileRight", "jawOpen", "cheekSquintLeft", "cheekSquintRight"}},
      {Cue::ghostShiver,
       {"mouthFrownLeft", "mouthFrownRight", "jawOpen", "eyeWideLeft", "eyeWideRight", "browInnerUp"}},
      {Cue::maskBow, {"eyeBlinkLeft", "eyeBlinkRight"}},
      {Cue::maskGasp, {"jawOpen", "mouthFunnel", "eyeWideLeft", "eyeWideRight", "browInnerUp"}},
      {Cue::maskNod, {}},
      {Cue::maskShake, {}},
      {Cue::maskLaugh,
       {"mouthSmileLeft", "mouthSmileRight", "jawOpen", "cheekSquintLeft", "cheekSquintRight"}},
      {Cue::maskSob,
       {"browInnerUp", "browDownLeft", "browDownRight", "mouthFrownLeft", "mouthFrownRight", "mouthPucker"}},
      {Cue::maskGlare,
       {"browDownLeft", "browDownRight", "browInnerUp", "mouthPressLeft", "mouthPressRight", "mouthFrownLeft",
        "mouthFrownRight"}},
  };
  for (const auto& [cue, expected] : table)
    for (float p : {0.0f, 0.1f, 0.3f, 0.5f, 0.7f, 1.0f}) {
      SCOPED_TRACE(cueName(cue) + " p=" + std::to_string(p));
      const AnimationOutput o = cueCurve(cue, p, 3.0);
      std::set<std::string> keys;
      for (const auto& [key, weight] : o.blendshapes) keys.insert(key);
      EXPECT_EQ(keys, expected);
      EXPECT_EQ(o.scaleMultiplier.x, o.scaleMultiplier.y);
      EXPECT_EQ(o.scaleMultiplier.x, o.scaleMultiplier.z);
    }
  // Fly-out switches its set between the dip and the rise.
  auto keysAt = [](float p) {
    std::set<std::string> keys;
    for (const auto& [key, weight] : cueCurve(Cue::ghostFlyOut, p, 0).blendshapes) keys.insert(key);
    return keys;
  };
  EXPECT_EQ(keysAt(0.1f), (std::set<std::string>{"mouthSmileLeft", "mouthSmileRight"}));
  EXPECT_EQ(keysAt(0.2f),
            (std::set<std::string>{"mouthSmileLeft", "mouthSmileRight", "eyeWideLeft", "eyeWideRight"}));
  // Every key is an ARKit name.
  for (Cue cue : AnimationCue::allCases())
    for (const auto& [key, weight] : cueCurve(cue, 0.5f, 0).blendshapes)
      EXPECT_TRUE(arkit::fromRawValue(key).has_value()) << key;
}

// Just below each phase threshold and at it, every field agrees closely; only the jitter of a
// hold (bounded by its amplitude) and the fly-out's dip-to-rise hand-over may differ.
TEST(CueCurves, ContinuousAtEveryPhaseThreshold) {
  struct Row {
    Cue cue;
    float threshold;
    float positionTolerance;
    bool onlyPositionScaleOpacity = false;
  };
  constexpr float tight = 2e-3f;
  const std::vector<Row> rows = {
      {Cue::ghostFlyIn, 0.65f, tight},
      // The dip ends with pitch 0.12 and blend weight 0.5 and the rise starts from 0 and 1.
      {Cue::ghostFlyOut, 0.2f, tight, true},
      {Cue::ghostFlyOut, 0.4f, tight},
      {Cue::ghostFlyOut, 0.95f, tight},
      {Cue::ghostSpook, 0.18f, 0.012f + tight},
      {Cue::ghostSpook, 0.42f, 0.012f + tight},
      {Cue::ghostPeek, 0.4f, tight},
      {Cue::ghostPeek, 0.65f, tight},
      {Cue::maskBow, 0.45f, tight},
      {Cue::maskBow, 0.6f, tight},
      {Cue::maskGasp, 0.22f, tight},
      {Cue::maskSob, 0.4f, 0.008f + tight},
      {Cue::maskSob, 0.65f, 0.008f + tight},
  };
  for (const Row& row : rows)
    for (double T : {0.0, 1.7, 864000.3}) {
      SCOPED_TRACE(cueName(row.cue) + " at " + std::to_string(row.threshold) + " T=" + std::to_string(T));
      const AnimationOutput before = cueCurve(row.cue, row.threshold - 1e-4f, T);
      const AnimationOutput at = cueCurve(row.cue, row.threshold, T);
      for (Field f : scalarFields) {
        const bool isPosition = f == Field::posX || f == Field::posY || f == Field::posZ;
        if (row.onlyPositionScaleOpacity && !isPosition && f != Field::scale && f != Field::opacity) continue;
        EXPECT_NEAR(read(before, f), read(at, f), isPosition ? row.positionTolerance : tight) << name(f);
      }
      if (row.onlyPositionScaleOpacity) continue;
      ASSERT_EQ(before.blendshapes.size(), at.blendshapes.size());
      for (const auto& [key, weight] : at.blendshapes)
        EXPECT_NEAR(read(before, Field::shape, key), weight, tight) << key;
    }
}

TEST(CueCurves, StartAndEndAreRestingExceptFlyInStartAndFlyOutEnd) {
  for (Cue cue : AnimationCue::allCases())
    for (float p : {0.0f, 1.0f}) {
      if ((cue == Cue::ghostFlyIn && p == 0.0f) || (cue == Cue::ghostFlyOut && p == 1.0f)) continue;
      SCOPED_TRACE(cueName(cue) + " p=" + std::to_string(p));
      const AnimationOutput o = cueCurve(cue, p, 5.5);
      const Vec3f pos = o.positionOffset;
      Vec3f rot = o.rotationOffset;
      if (cue == Cue::ghostSpin && p == 1.0f) {
        EXPECT_EQ(rot.y, twoPi);  // one full turn
        rot.y = 0;
      }
      for (float v : {pos.x, pos.y, pos.z, rot.x, rot.y, rot.z, o.blendWeight}) EXPECT_NEAR(v, 0.0f, 1e-6f);
      EXPECT_NEAR(o.scaleMultiplier.x, 1.0f, 1e-6f);
      EXPECT_EQ(o.opacityMultiplier, 1.0f);
    }
}

TEST(CueCurves, OnlyJitterAndWobbleTermsReadTheMoment) {
  const std::set<Cue> readsMoment = {Cue::ghostSpook, Cue::ghostWobble, Cue::ghostShiver, Cue::maskSob};
  for (Cue cue : AnimationCue::allCases())
    for (float p : {0.05f, 0.3f, 0.5f, 0.55f, 0.9f}) {
      const AnimationOutput a = cueCurve(cue, p, 10.0);
      const AnimationOutput b = cueCurve(cue, p, 10.37);
      // Spook and sob read the moment only in their hold.
      const bool inHold = (cue == Cue::ghostSpook && p >= 0.18f && p < 0.42f) ||
                          (cue == Cue::maskSob && p >= 0.4f && p < 0.65f);
      const bool expectDifferent =
          readsMoment.count(cue) && (inHold || cue == Cue::ghostWobble || cue == Cue::ghostShiver);
      EXPECT_EQ(a != b, expectDifferent) << cueName(cue) << " p=" << p;
    }
  for (Cue cue : {Cue::maskNod, Cue::maskShake})
    for (float p = 0.0f; p <= 1.0f; p += 0.05f) {
      const AnimationOutput o = cueCurve(cue, p, 1.0);
      EXPECT_TRUE(o.blendshapes.empty());
      EXPECT_EQ(o.blendWeight, 0.0f);
      EXPECT_EQ(o.positionOffset, (Vec3f{0, 0, 0}));
    }
}

// At a small moment the terms agree with the plain single-precision formula sin(f·T).
TEST(CueCurves, MomentTermsMatchSinglePrecisionFormulaAtSmallMoments) {
  struct Row {
    Cue cue;
    float p;
    Field field;
    float (*expected)(float T, float s);
  };
  const std::vector<Row> rows = {
      {Cue::ghostSpook, 0.3f, Field::posX, [](float T, float) { return 0.012f * std::sin(45.0f * T); }},
      {Cue::ghostSpook, 0.3f, Field::posY,
       [](float T, float) { return -0.04f + 0.01f * std::cos(50.0f * T); }},
      {Cue::ghostWobble, 0.3f, Field::posX, [](float T, float s) { return 0.08f * std::sin(3.5f * T) * s; }},
      {Cue::ghostWobble, 0.3f, Field::posY, [](float T, float s) { return 0.12f * std::sin(6.5f * T) * s; }},
      {Cue::ghostWobble, 0.3f, Field::rotZ, [](float T, float s) { return 0.15f * std::cos(4.8f * T) * s; }},
      {Cue::ghostShiver, 0.3f, Field::posX,
       [](float T, float s) { return 0.014f * std::sin(50.0f * T) * s; }},
      {Cue::ghostShiver, 0.3f, Field::posY, [](float T, float s) { return 0.01f * std::cos(45.0f * T) * s; }},
      {Cue::maskSob, 0.5f, Field::posY, [](float T, float) { return -0.1f + 0.008f * std::sin(30.0f * T); }},
  };
  for (const Row& row : rows)
    for (float T : {0.25f, 1.5f, 7.125f, 33.0f}) {
      const float s = std::sin(pi * row.p);
      EXPECT_NEAR(read(cueCurve(row.cue, row.p, T), row.field), row.expected(T, s), 2e-6f)
          << cueName(row.cue) << " " << name(row.field) << " T=" << T;
    }
}

// After days of uptime the moment terms still move a little from one 60 Hz tick to the next
// instead of jumping (a Float moment is 0.0625 s apart there).
TEST(CueCurves, MomentTermsStaySmoothAfterDaysOfUptime) {
  struct Row {
    Cue cue;
    float p;
    float maxStep;  // amplitude × frequency × 1/60 s, with a margin
  };
  const std::vector<Row> rows = {
      {Cue::ghostSpook, 0.3f, 0.0095f},
      {Cue::ghostWobble, 0.5f, 0.014f},
      {Cue::ghostShiver, 0.5f, 0.012f},
      {Cue::maskSob, 0.5f, 0.0045f},
  };
  for (const Row& row : rows)
    for (double start : {864000.0, 864000.0 * 30, 1e8}) {
      SCOPED_TRACE(cueName(row.cue) + " from " + std::to_string(start));
      AnimationOutput previous = cueCurve(row.cue, row.p, start);
      float lowest = 1e9f, highest = -1e9f;
      for (int tick = 1; tick <= 120; ++tick) {
        const AnimationOutput o = cueCurve(row.cue, row.p, start + tick / 60.0);
        for (Field f : scalarFields)
          EXPECT_LE(std::fabs(read(o, f) - read(previous, f)), row.maxStep) << name(f);
        const float moving = row.cue == Cue::ghostWobble ? o.rotationOffset.z : o.positionOffset.y;
        lowest = std::min(lowest, moving);
        highest = std::max(highest, moving);
        previous = o;
      }
      EXPECT_GT(highest - lowest, 0.01f);
    }
}
