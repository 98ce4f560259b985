#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "core/FaceTrackingState.h"
#include "core/TrackingWeights.h"
#include "core/network/TrackingWireFormats.h"
#include "platform/Defaults.h"

using namespace larkspire;

namespace {

std::map<std::string, float> asMap(const TrackingWeights& weights) {
  std::map<std::string, float> out;
  for (const auto& [name, value] : weights) EXPECT_TRUE(out.emplace(name, value).second) << "twice: " << name;
  return out;
}

}  // namespace

// A repeated name keeps one entry with the last value, as inserting into a map did; an erased name
// is gone until set again. Checked against std::map over random sequences that outgrow the index.
TEST(TrackingWeights, RepeatedNamesKeepTheLastValueLikeAMap) {
  TrackingWeights weights{{"jawOpen", 0.25f}, {"jawOpen", 0.75f}, {"cheekPuff", 0.5f}};
  EXPECT_EQ(weights.size(), 2u);
  EXPECT_EQ(weights.at("jawOpen"), 0.75f);
  EXPECT_THROW(weights.at("tongueOut"), std::out_of_range);

  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    TrackingWeights decoded;
    std::map<std::string, float> reference;
    if (round % 2) decoded.reserve(4, 8);
    for (int step = rng() % 300; step > 0; --step) {
      const std::string name = std::string(rng() % 20, 'a') + std::to_string(rng() % 120);
      const float value = static_cast<float>(rng() % 1000);
      if (rng() % 6 == 0) {
        EXPECT_EQ(decoded.erase(name), reference.erase(name) == 1);
      } else {
        decoded.set(name, value);
        reference[name] = value;
      }
    }
    ASSERT_EQ(asMap(decoded), reference) << round;
    ASSERT_EQ(decoded.size(), reference.size());
    TrackingWeights moved = std::move(decoded);  // names live in the moved buffer
    ASSERT_EQ(asMap(moved), reference);
  }
}

TEST(TrackingWeights, StaticNamesAndDistinctAppends) {
  static constexpr std::string_view jaw = "jawOpen", brow = "browInnerUp";
  TrackingWeights weights;
  weights.appendDistinctStatic(jaw, StringHash{}(jaw), 0.5f);
  weights.appendDistinctStatic(brow, StringHash{}(brow), 0.25f);
  EXPECT_EQ(weights.at("jawOpen"), 0.5f);
  EXPECT_EQ(weights.nameOf(weights.entries()[0]).data(), jaw.data()) << "not copied";
  weights.set("jawOpen", 0.125f);  // appended names are found by later changes
  weights.setStatic(brow, 1.0f);
  weights.set("cheekPuff", 0.75f);
  EXPECT_EQ(asMap(weights),
            (std::map<std::string, float>{{"jawOpen", 0.125f}, {"browInnerUp", 1.0f}, {"cheekPuff", 0.75f}}));
  EXPECT_EQ(weights, (TrackingWeights{{"cheekPuff", 0.75f}, {"browInnerUp", 1.0f}, {"jawOpen", 0.125f}}));
  EXPECT_NE(weights, (TrackingWeights{{"cheekPuff", 0.75f}, {"browInnerUp", 1.0f}}));
  for (const auto& entry : weights.entries()) EXPECT_EQ(entry.hash, StringHash{}(weights.nameOf(entry)));
}

// Each decoder gives a repeated name once, with its last value; the ingest then writes it once.
TEST(TrackingWeights, DecodersAndIngestSeeARepeatedNameOnce) {
  auto bytes = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  const std::string text = "jawOpen-20|cheekPuff-10|jawOpen-60";
  const std::string json = R"({"blendshapes":{"jawOpen":0.2,"cheekPuff":0.1,"jawOpen":0.6}})";
  for (const auto& datagram : {text, json}) {
    SCOPED_TRACE(datagram);
    const ClassifiedDatagram decoded = classifyTrackingDatagram(bytes(datagram));
    EXPECT_EQ(decoded.packet.blendshapes, (TrackingWeights{{"jawOpen", 0.6f}, {"cheekPuff", 0.1f}}));

    Defaults store;
    FaceTrackingState state(
        store, [] { return 1.0; }, [] { return std::string("10.0.0.5"); });
    int writes = 0;
    auto counter = state.rawBlendshapes.subscribe([&](const BlendshapeWeights&) { ++writes; });
    state.ingestPacket(&decoded.packet.blendshapes, std::nullopt, std::nullopt, "x");
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(state.rawBlendshapes().at("jawOpen"), 0.6f);
  }
}

// Both ingest overloads give the same state, bit for bit, over a run of packets.
TEST(TrackingWeights, MapAndDecodedWeightsIngestAlike) {
  Defaults storeA, storeB;
  double now = 10.0;
  FaceTrackingState a(
      storeA, [&] { return now; }, [] { return std::string("10.0.0.5"); });
  FaceTrackingState b(
      storeB, [&] { return now; }, [] { return std::string("10.0.0.5"); });
  a.blendshapeRanges = BlendshapeRanges{{"jawOpen", {0.1f, 0.8f}}};
  b.blendshapeRanges = BlendshapeRanges{{"jawOpen", {0.1f, 0.8f}}};
  std::mt19937 rng(11);
  for (int frame = 0; frame < 50; ++frame) {
    now += 1.0 / 60.0;
    BlendshapeWeights map;
    TrackingWeights decoded;
    for (const char* name : {"jawOpen", "browInnerUp", "eyeBlinkLeft", "cheekPuff", "extraName"}) {
      const float value = static_cast<float>(rng() % 1000) / 1000.0f;
      map.emplace(name, value);
      decoded.set(name, value);
    }
    a.ingestPacket(&map, Vec3f{0.1f, 0.0f, 0.0f}, std::nullopt, "x");
    b.ingestPacket(&decoded, Vec3f{0.1f, 0.0f, 0.0f}, std::nullopt, "x");
  }
  EXPECT_EQ(a.blendshapes(), b.blendshapes());
  EXPECT_EQ(a.rawBlendshapes(), b.rawBlendshapes());
  EXPECT_EQ(a.headRotation(), b.headRotation());
}
