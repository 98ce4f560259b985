#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "ShowStateFixture.h"

using namespace larkspire;

namespace {

constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr double frame = 1.0 / 60.0;

class PacketIngestTest : public larkspire::testing::ShowStateTest {
 protected:
  void weights(const TrackingWeights& w) {
    state().ingestPacket(&w, std::nullopt, std::nullopt, "10.0.0.9:5000");
  }
  void rotation(Vec3f r) { state().ingestPacket(nullptr, r, std::nullopt, "10.0.0.9:5000"); }
  float weight(const std::string& name) { return state().blendshapes().at(name); }
  float raw(const std::string& name) { return state().rawBlendshapes().at(name); }
};

bool finite(Vec3f v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

}  // namespace

TEST_F(PacketIngestTest, EveryPacketCountsAndTheRateStartsFromCreation) {
  state();  // created at 100
  now = 105.0;
  state().ingestPacket(nullptr, std::nullopt, std::nullopt, "192.168.1.20:49152");
  EXPECT_EQ(state().totalPacketsReceived(), 1u);
  EXPECT_TRUE(state().isConnected());
  EXPECT_EQ(state().senderIP(), "192.168.1.20:49152");
  EXPECT_DOUBLE_EQ(state().incomingFPS(), 0.2);

  now = 105.5;
  weights({});
  EXPECT_DOUBLE_EQ(state().incomingFPS(), 0.2) << "under a second: unchanged";
  EXPECT_EQ(state().senderIP(), "10.0.0.9:5000");
  now = 106.0;
  weights({});
  EXPECT_DOUBLE_EQ(state().incomingFPS(), 2.0);
  EXPECT_EQ(state().totalPacketsReceived(), 3u);

  // The rate only changes when packets arrive.
  now = 200.0;
  EXPECT_DOUBLE_EQ(state().incomingFPS(), 2.0);
  weights({});
  EXPECT_DOUBLE_EQ(state().incomingFPS(), 1.0 / 94.0) << "one packet in the 94 s since 106";
  for (int i = 1; i < 30; ++i) {
    now = 200.0 + i / 30.0;
    weights({});
  }
  EXPECT_DOUBLE_EQ(state().incomingFPS(), 1.0 / 94.0);
  now = 201.0;
  weights({});
  EXPECT_DOUBLE_EQ(state().incomingFPS(), 30.0);
  EXPECT_EQ(state().totalPacketsReceived(), 34u);
}

TEST_F(PacketIngestTest, RotationIsMirroredUnlessReversedAndScaled) {
  struct Row {
    const char* what;
    bool upDown, leftRight, tilt;
    float scale;
    Vec3f expected;
  };
  const Row rows[] = {
      {"no switches", false, false, false, 1.0f, {-0.1f, -0.2f, -0.3f}},
      {"all reversed", true, true, true, 1.0f, {0.1f, 0.2f, 0.3f}},
      {"up-down only", true, false, false, 1.0f, {0.1f, -0.2f, -0.3f}},
      {"left-right only", false, true, false, 1.0f, {-0.1f, 0.2f, -0.3f}},
      {"tilt only", false, false, true, 1.0f, {-0.1f, -0.2f, 0.3f}},
      {"scale 2", false, false, false, 2.0f, {-(2.0f * 0.1f), -(2.0f * 0.2f), -(2.0f * 0.3f)}},
      {"scale 0.5 reversed", true, true, true, 0.5f, {0.5f * 0.1f, 0.5f * 0.2f, 0.5f * 0.3f}},
  };
  for (const auto& r : rows) {
    Defaults rowStore;
    FaceTrackingState s(
        rowStore, [] { return 1.0; }, [] { return std::string("10.0.0.5"); });
    s.reverseUpDown = r.upDown;
    s.reverseLeftRight = r.leftRight;
    s.reverseTilt = r.tilt;
    s.rotationScale = r.scale;
    s.ingestPacket(nullptr, Vec3f{0.1f, 0.2f, 0.3f}, std::nullopt, "x");
    EXPECT_EQ(s.headRotation(), r.expected) << r.what;
    EXPECT_EQ(s.rawRotation(), (Vec3f{0.1f, 0.2f, 0.3f})) << r.what;
  }
}

TEST_F(PacketIngestTest, RecentreMakesTheRawPoseNeutral) {
  now = 100.1;
  rotation({0.4f, 0.1f, -0.2f});
  now = 100.2;
  rotation({0.1f, 0.2f, 0.3f});
  EXPECT_NE(state().headRotation().x, -0.1f) << "smoothed";

  state().recentreNeutralPose();
  EXPECT_EQ(state().zeroRotationOffset(), (Vec3f{0.1f, 0.2f, 0.3f}));
  EXPECT_TRUE(state().isCalibrated());
  now = 100.3;
  rotation({0.1f, 0.2f, 0.3f});
  EXPECT_EQ(state().headRotation(), Vec3f{});
  now = 100.4;
  rotation({0.2f, 0.2f, 0.3f});
  EXPECT_LT(state().headRotation().x, 0.0f);
  EXPECT_GT(state().headRotation().x, -(0.2f - 0.1f));

  state().resetCalibration();
  EXPECT_EQ(state().zeroRotationOffset(), Vec3f{});
  EXPECT_FALSE(state().isCalibrated());
  const float before = state().headRotation().y;
  now = 100.5;
  rotation({0.2f, 0.2f, 0.3f});
  EXPECT_LT(state().headRotation().y, before) << "uncalibrated again";
  EXPECT_GT(state().headRotation().y, -0.2f) << "the filter was not reset";

  state().recenterNeutralPose();
  EXPECT_TRUE(state().isCalibrated());
  EXPECT_EQ(state().zeroRotationOffset(), (Vec3f{0.2f, 0.2f, 0.3f}));
}

TEST_F(PacketIngestTest, NonFiniteRawRotationIsStoredButNeverReachesTheOffset) {
  now = 101.0;
  rotation({notANumber, 0.2f, infinity});
  EXPECT_TRUE(std::isnan(state().rawRotation().x)) << "raw is stored as received";
  EXPECT_EQ(state().headRotation(), (Vec3f{0.0f, -0.2f, 0.0f})) << "non-finite axes filtered as 0";

  state().recentreNeutralPose();
  EXPECT_EQ(state().zeroRotationOffset(), (Vec3f{0.0f, 0.2f, 0.0f}));
  now = 101.1;
  rotation({0.1f, 0.2f, 0.3f});
  EXPECT_EQ(state().headRotation(), (Vec3f{-0.1f, 0.0f, -0.3f}));
}

TEST_F(PacketIngestTest, LockEasesTheHeadBackToZero) {
  now = 100.0;
  rotation({0.1f, 0.2f, 0.3f});
  state().lockRotation = true;
  Vec3f previous = state().headRotation();
  for (int i = 1; i <= 120; ++i) {
    now = 100.0 + i * frame;
    const Vec3f r{0.1f + 0.01f * i, 0.2f, 0.3f};
    rotation(r);
    EXPECT_EQ(state().rawRotation(), r);
    const Vec3f h = state().headRotation();
    if (i == 1) {
      EXPECT_LT(h.x, 0.0f) << "no jump to zero";
    }
    EXPECT_LE(h.x, 0.0f);
    EXPECT_GT(h.x, previous.x) << i;
    EXPECT_GT(h.z, previous.z) << i;
    previous = h;
  }
  EXPECT_GT(previous.x, -1e-4f);
}

TEST_F(PacketIngestTest, PositionMovesOnlyTheRawValue) {
  int headNotes = 0;
  auto sub = state().headPosition.subscribe([&](const Vec3f&) { ++headNotes; });
  state().ingestPacket(nullptr, std::nullopt, Vec3f{1.0f, -2.0f, 3.5f}, "x");
  EXPECT_EQ(state().rawPosition(), (Vec3f{1.0f, -2.0f, 3.5f}));
  EXPECT_EQ(state().headPosition(), Vec3f{});
  EXPECT_EQ(headNotes, 1);
  EXPECT_EQ(state().headRotation(), Vec3f{});
  EXPECT_EQ(state().rawRotation(), Vec3f{});
}

TEST_F(PacketIngestTest, BlendshapeNormalisationAndGains) {
  struct Row {
    const char* name;
    float value;
    std::optional<BlendshapeRange> range;
    float global;
    float expected;
  };
  const Row rows[] = {
      {"jawOpen", 0.5f, BlendshapeRange{0.2f, 0.6f}, 1.0f, 0.9f},
      {"jawOpen", 0.51f, BlendshapeRange{0.5f, 0.51f}, 1.0f, 0.6f},  // the divisor is 0.02, not the span
      {"jawOpen", 0.55f, BlendshapeRange{0.6f, 0.5f}, 1.0f, 0.0f},   // inverted range: below the floor
      {"jawOpen", 0.1f, BlendshapeRange{0.2f, 0.6f}, 1.0f, 0.0f},
      {"jawOpen", 0.7f, BlendshapeRange{0.2f, 0.6f}, 1.0f, 1.0f},
      {"jawOpen", 0.9f, std::nullopt, 1.0f, 1.0f},
      {"jawOpen", 0.5f, std::nullopt, 1.0f, 0.6f},
      {"jawOpen", -0.5f, std::nullopt, 1.0f, 0.0f},
      {"mouthSmileLeft", 0.5f, std::nullopt, 1.0f, 0.6f},
      {"browInnerUp", 0.5f, std::nullopt, 1.0f, 0.6f},
      {"eyeBlinkLeft", 0.5f, std::nullopt, 1.0f, 0.5f},
      {"cheekPuff", 0.5f, std::nullopt, 1.0f, 0.5f},
      {"cheekPuff", 0.5f, std::nullopt, 0.5f, 0.25f},
      {"cheekPuff", 0.5f, std::nullopt, notANumber, 0.0f},
      {"jawOpen", 0.5f, BlendshapeRange{0.2f, 0.6f}, notANumber, 0.0f},
      {"browFoo", 0.5f, std::nullopt, 1.0f, 0.6f},
      {"jawFoo", 0.5f, std::nullopt, 1.0f, 0.6f},
      {"eyeFoo", 0.5f, std::nullopt, 2.0f, 1.0f},
      {"JawFoo", 0.5f, std::nullopt, 1.0f, 0.5f},  // prefixes are case-sensitive
      {"tongueOut", 0.8f, std::nullopt, 1.0f, 0.8f},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.value));
    Defaults rowStore;
    FaceTrackingState s(
        rowStore, [] { return 1.0; }, [] { return std::string("10.0.0.5"); });
    s.eyeSensitivity = 1.0f;
    if (r.range) s.blendshapeRanges = BlendshapeRanges{{r.name, *r.range}};
    s.globalSensitivity = r.global;
    const BlendshapeWeights packet{{r.name, r.value}};
    s.ingestPacket(&packet, std::nullopt, std::nullopt, "x");
    EXPECT_NEAR(s.blendshapes().at(r.name), r.expected, 1e-5f);
    EXPECT_EQ(s.rawBlendshapes().at(r.name), r.value);
  }
}

// VMC-style senders write "JawOpen": an ARKit name in any letter case is that shape, with its
// group's gain, its range and its filter, and the state keeps one entry per shape. Other names
// stay as sent, iFacialMocap's "eyeBlink_L" among them.
TEST_F(PacketIngestTest, ARKitNamesInAnotherLetterCaseAreThatShape) {
  state().blendshapeRanges = BlendshapeRanges{{"cheekPuff", {0.2f, 0.6f}}};
  now = 100.5;
  weights({{"JawOpen", 0.5f}, {"EYEBLINKLEFT", 0.4f}, {"cheekpuff", 0.5f}, {"eyeBlink_L", 0.9f}});
  EXPECT_EQ(raw("jawOpen"), 0.5f);
  EXPECT_FLOAT_EQ(weight("jawOpen"), 0.6f) << "the mouth gain";
  EXPECT_EQ(raw("eyeBlinkLeft"), 0.4f);
  EXPECT_FLOAT_EQ(weight("cheekPuff"), 0.75f) << "the shape's range";
  EXPECT_EQ(raw("eyeBlink_L"), 0.9f);
  for (const char* spelling : {"JawOpen", "EYEBLINKLEFT", "cheekpuff"}) {
    EXPECT_EQ(state().rawBlendshapes().count(spelling), 0u) << spelling;
    EXPECT_EQ(state().blendshapes().count(spelling), 0u) << spelling;
  }
  EXPECT_EQ(state().rawBlendshapes().size(), 53u);
  EXPECT_EQ(state().blendshapeFilter("JawOpen"), state().blendshapeFilter("jawOpen"));

  OneEuroFilter1D twin(1.98f, 0.0165f, 1.0f);
  twin.filter(0.5f, 100.5);
  now += frame;
  weights({{"JAWOPEN", 0.8f}});
  EXPECT_FLOAT_EQ(weight("jawOpen"), std::fmin(1.0f, twin.filter(0.8f, now) * 1.2f)) << "the same filter";
}

// A packet that gives a shape under two spellings: the exact name's weight, in either order; of
// two other spellings the first. Either way the shape's filter steps once.
TEST_F(PacketIngestTest, OneWeightPerShapeAndPacket) {
  struct Case {
    const char* what;
    TrackingWeights packet;
    float expected;
  };
  const Case cases[] = {
      {"other spelling first", {{"JawOpen", 0.9f}, {"jawOpen", 0.3f}}, 0.3f},
      {"exact name first", {{"jawOpen", 0.3f}, {"JawOpen", 0.9f}}, 0.3f},
      {"two other spellings", {{"JAWOPEN", 0.2f}, {"JawOpen", 0.7f}}, 0.2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Defaults caseStore;
    double t = 100.5;
    FaceTrackingState s(
        caseStore, [&] { return t; }, [] { return std::string("10.0.0.5"); });
    s.ingestPacket(&c.packet, std::nullopt, std::nullopt, "x");
    EXPECT_EQ(s.rawBlendshapes().at("jawOpen"), c.expected);
    OneEuroFilter1D twin(1.98f, 0.0165f, 1.0f);
    twin.filter(c.expected, t);
    t += frame;
    const TrackingWeights next{{"jawOpen", 0.5f}};
    s.ingestPacket(&next, std::nullopt, std::nullopt, "x");
    EXPECT_FLOAT_EQ(s.blendshapes().at("jawOpen"), twin.filter(0.5f, t) * 1.2f);
  }
  // The same from a dictionary, whatever order its hash gives.
  const BlendshapeWeights both{{"JawOpen", 0.9f}, {"jawOpen", 0.3f}};
  state().ingestPacket(&both, std::nullopt, std::nullopt, "x");
  EXPECT_EQ(raw("jawOpen"), 0.3f);
}

TEST_F(PacketIngestTest, NamesAbsentOrNonFiniteKeepTheirValues) {
  now = 100.1;
  weights({{"jawOpen", 0.4f}, {"cheekPuff", 0.3f}});
  const float jaw = weight("jawOpen");
  for (float bad : {notANumber, infinity, -infinity}) {
    now += frame;
    weights({{"jawOpen", bad}, {"browDownLeft", 0.5f}});
    EXPECT_EQ(raw("jawOpen"), 0.4f);
    EXPECT_EQ(weight("jawOpen"), jaw);
    EXPECT_EQ(raw("cheekPuff"), 0.3f) << "absent from the packet";
    EXPECT_EQ(weight("cheekPuff"), 0.3f);
    EXPECT_EQ(raw("browDownLeft"), 0.5f) << "the other entries are still taken";
  }
  // The filter never saw the bad samples: the next step continues from 0.4.
  OneEuroFilter1D twin(1.98f, 0.0165f, 1.0f);
  twin.filter(0.4f, 100.1);
  now += frame;
  weights({{"jawOpen", 0.6f}});
  EXPECT_FLOAT_EQ(weight("jawOpen"), std::fmin(1.0f, twin.filter(0.6f, now) * 1.2f));
}

TEST_F(PacketIngestTest, EachWriteNotifiesAndSurvivesObserversThatReplaceTheDictionary) {
  int processedNotes = 0, rawNotes = 0;
  auto subRaw = state().rawBlendshapes.subscribe([&](const BlendshapeWeights&) { ++rawNotes; });
  auto subProcessed = state().blendshapes.subscribe([&](const BlendshapeWeights& w) {
    // The first notification rebuilds the dictionary, as an output self-test writing weights would.
    if (processedNotes++ == 0) {
      BlendshapeWeights replaced;
      for (int i = 0; i < 500; ++i) replaced["filler" + std::to_string(i)] = 0.0f;
      for (const auto& [name, v] : w) replaced[name] = v;
      state().blendshapes = std::move(replaced);
    }
  });
  weights({{"jawOpen", 0.5f}, {"cheekPuff", 0.25f}, {"browInnerUp", 0.5f}});
  EXPECT_EQ(rawNotes, 3);
  EXPECT_EQ(processedNotes, 4);  // three writes plus the observer's own assignment
  EXPECT_FLOAT_EQ(weight("jawOpen"), 0.6f);
  EXPECT_FLOAT_EQ(weight("cheekPuff"), 0.25f);
  EXPECT_FLOAT_EQ(weight("browInnerUp"), 0.6f);

  // An outside assignment that drops entries: the next packet writes into the new dictionary.
  state().blendshapes = BlendshapeWeights{};
  state().rawBlendshapes = BlendshapeWeights{};
  now = 101.0;
  weights({{"cheekPuff", 0.25f}});
  EXPECT_EQ(state().blendshapes().size(), 1u);
  EXPECT_EQ(state().rawBlendshapes().size(), 1u);
  EXPECT_EQ(weight("cheekPuff"), 0.25f);
  EXPECT_EQ(raw("cheekPuff"), 0.25f);
}

TEST_F(PacketIngestTest, UnknownNamesGetTheirOwnFilterUntilSmoothingChanges) {
  now = 100.5;
  weights({{"browFoo", 0.5f}});
  const auto* f = state().blendshapeFilter("browFoo");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->minCutoff, 1.5f);
  EXPECT_EQ(f->beta, 0.02f);
  EXPECT_EQ(f->dCutoff, 1.0f);
  EXPECT_FLOAT_EQ(state().blendshapeFilter("jawOpen")->minCutoff, 1.98f);

  // The second sample is smoothed with the creation parameters.
  OneEuroFilter1D twin(1.5f, 0.02f, 1.0f);
  twin.filter(0.5f, 100.5);
  now = 100.5 + frame;
  weights({{"browFoo", 0.1f}});
  EXPECT_FLOAT_EQ(weight("browFoo"), twin.filter(0.1f, now) * 1.2f);

  state().smoothing = 0.45f;
  EXPECT_FLOAT_EQ(f->minCutoff, 1.98f);
  EXPECT_FLOAT_EQ(f->beta, 0.0165f);
  EXPECT_EQ(f->xPrev, twin.xPrev) << "re-deriving parameters resets nothing";
  EXPECT_EQ(f->tPrev, twin.tPrev);
}

TEST_F(PacketIngestTest, UnknownNamesAreCappedInLengthAndNumber) {
  const std::string longest(64, 'n');
  const std::string tooLong(65, 'n');
  weights({{longest, 0.5f}, {tooLong, 0.5f}});
  EXPECT_EQ(state().rawBlendshapes().count(longest), 1u);
  EXPECT_EQ(state().rawBlendshapes().count(tooLong), 0u);
  EXPECT_EQ(state().blendshapes().count(tooLong), 0u);
  EXPECT_EQ(state().blendshapeFilter(tooLong), nullptr);

  TrackingWeights many;
  for (int i = 1; i < 256; ++i) many.set("extra" + std::to_string(i), 0.25f);  // 255 more: 256 extra in all
  now = 101.0;
  weights(many);
  EXPECT_EQ(state().rawBlendshapes().size(), 52u + 256u);

  now = 102.0;
  weights({{"extra256", 0.5f}, {"jawOpen", 0.5f}, {"extra7", 0.75f}, {longest, 0.125f}});
  EXPECT_EQ(state().rawBlendshapes().count("extra256"), 0u) << "the 257th new name is ignored";
  EXPECT_EQ(state().blendshapeFilter("extra256"), nullptr);
  EXPECT_EQ(state().rawBlendshapes().size(), 52u + 256u);
  EXPECT_EQ(raw("jawOpen"), 0.5f);
  EXPECT_EQ(raw("extra7"), 0.75f);
  EXPECT_EQ(raw(longest), 0.125f);
  EXPECT_GT(weight("extra7"), 0.25f);

  now = 103.0;
  weights({{"MouthClose", 0.5f}});
  EXPECT_EQ(raw("mouthClose"), 0.5f) << "another spelling reaches its shape beyond the cap";
  EXPECT_EQ(state().rawBlendshapes().size(), 52u + 256u);
}

TEST_F(PacketIngestTest, ExtremeValuesNeverLeaveTheStateNonFinite) {
  const float seq[] = {0.5f, 3e38f, -3e38f, 3e38f, 0.5f};
  for (std::size_t i = 0; i < std::size(seq); ++i) {
    SCOPED_TRACE(i);
    now = 100.0 + static_cast<double>(i) * frame;
    const TrackingWeights packet{{"jawOpen", seq[i]}, {"cheekPuff", -seq[i]}};
    state().ingestPacket(&packet, Vec3f{seq[i], -seq[i], seq[i]}, std::nullopt, "x");
    EXPECT_TRUE(finite(state().headRotation()));
    for (const char* name : {"jawOpen", "cheekPuff"}) {
      EXPECT_TRUE(std::isfinite(weight(name))) << name;
      EXPECT_GE(weight(name), 0.0f) << name;
      EXPECT_LE(weight(name), 1.0f) << name;
    }
  }
  // Healed: the last ordinary sample is taken as a fresh start.
  EXPECT_FLOAT_EQ(weight("jawOpen"), 0.6f);
  EXPECT_EQ(state().headRotation(), (Vec3f{-0.5f, 0.5f, -0.5f}));
  now += frame;
  weights({{"jawOpen", 0.5f}});
  EXPECT_FLOAT_EQ(weight("jawOpen"), 0.6f);
}
