#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <regex>

#include "ShowStateFixture.h"
#include "TestSupport.h"
#include "core/ARKitBlendShape.h"

using namespace larkspire;
using larkspire::testing::ShowStateTest;
using Dict = DefaultsValue::Dictionary;
using Array = DefaultsValue::Array;

namespace {

constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

std::unique_ptr<FaceTrackingState> makeState(Defaults& store) {
  return std::make_unique<FaceTrackingState>(
      store, [] { return 0.0; }, [] { return std::string("10.0.0.5"); });
}

std::optional<Dict> storedRanges(const Defaults& store) {
  auto v = store.object("blendshapeRanges");
  if (!v || !v->as<Dict>()) return std::nullopt;
  return *v->as<Dict>();
}

Dict rangesDict(std::initializer_list<std::pair<const char*, BlendshapeRange>> entries) {
  Dict d;
  for (const auto& [name, r] : entries) d.emplace(name, Array{double{r.floor}, double{r.ceiling}});
  return d;
}

void expectFilterParameters(const FaceTrackingState& s, float rotMin, float rotBeta, float shapeMin,
                            float shapeBeta, const std::string& where) {
  for (const auto* f :
       {&s.rotationFilter().xFilter, &s.rotationFilter().yFilter, &s.rotationFilter().zFilter}) {
    EXPECT_FLOAT_EQ(f->minCutoff, rotMin) << where;
    EXPECT_FLOAT_EQ(f->beta, rotBeta) << where;
    EXPECT_EQ(f->dCutoff, 1.0f) << where;
  }
  for (auto b : arkit::allCases()) {
    const auto* f = s.blendshapeFilter(arkit::rawValue(b));
    ASSERT_NE(f, nullptr) << arkit::rawValue(b);
    EXPECT_FLOAT_EQ(f->minCutoff, shapeMin) << where << " " << arkit::rawValue(b);
    EXPECT_FLOAT_EQ(f->beta, shapeBeta) << where << " " << arkit::rawValue(b);
    EXPECT_EQ(f->dCutoff, 1.0f) << where;
  }
}

}  // namespace

TEST_F(ShowStateTest, DefaultsWithAnEmptyStore) {
  auto& s = state();
  EXPECT_EQ(store.writeCount(), 0u) << "creation stores nothing";
  EXPECT_TRUE(cue().calls.empty());

  ASSERT_EQ(s.blendshapes().size(), 52u);
  ASSERT_EQ(s.rawBlendshapes().size(), 52u);
  for (auto b : arkit::allCases()) {
    const std::string name(arkit::rawValue(b));
    EXPECT_EQ(s.blendshapes().at(name), 0.0f) << name;
    EXPECT_EQ(s.rawBlendshapes().at(name), 0.0f) << name;
  }
  for (const Vec3f* v :
       {&s.headRotation(), &s.headPosition(), &s.rawRotation(), &s.rawPosition(), &s.zeroRotationOffset()})
    EXPECT_EQ(*v, Vec3f{});
  EXPECT_FALSE(s.isCalibrated());
  EXPECT_EQ(s.smoothing(), 0.45f);
  EXPECT_EQ(s.globalSensitivity(), 1.0f);
  EXPECT_EQ(s.mouthSensitivity(), 1.2f);
  EXPECT_EQ(s.browSensitivity(), 1.2f);
  EXPECT_EQ(s.eyeSensitivity(), 1.0f);
  EXPECT_TRUE(s.blendshapeRanges().empty());
  EXPECT_EQ(s.characterModel(), CharacterModelType::theatricalMask);
  EXPECT_EQ(s.trackingDetail(), TrackingDetail::detailed);
  EXPECT_FALSE(s.lockRotation());
  EXPECT_EQ(s.rotationScale(), 1.0f);
  EXPECT_FALSE(s.reverseUpDown());
  EXPECT_FALSE(s.reverseLeftRight());
  EXPECT_FALSE(s.reverseTilt());
  EXPECT_EQ(s.maskOpacity(), 1.0f);
  EXPECT_EQ(s.lightIntensity(), 1.2f);
  EXPECT_EQ(s.lighting(), LightingSettings::theatrical());
  EXPECT_TRUE(s.isSyphonActive());
  EXPECT_FALSE(s.isNDIActive());
  EXPECT_EQ(s.syphonStatus(), "Syphon: starting\xE2\x80\xA6");
  EXPECT_EQ(s.ndiStatus(), "NDI: off");
  EXPECT_FALSE(s.isProjectorFullscreen());
  EXPECT_EQ(s.localIP(), "10.0.0.5");
  EXPECT_FALSE(s.isConnected());
  EXPECT_EQ(s.senderIP(), "Waiting for iPhone...");
  EXPECT_EQ(s.incomingFPS(), 0.0);
  EXPECT_EQ(s.totalPacketsReceived(), 0u);
  EXPECT_EQ(s.lastQLabCommand(), "None");
  EXPECT_EQ(s.oscPort(), 53100);
  EXPECT_TRUE(s.isOSCEnabled());
  EXPECT_TRUE(s.oscEnabledMirror);
  EXPECT_EQ(s.oscStatus(), "OSC cues: starting\xE2\x80\xA6");
  EXPECT_EQ(FaceTrackingState::minRangeGap, 0.02f);
  EXPECT_EQ(FaceTrackingState::defaultOSCPort, 53100);
  expectFilterParameters(s, 1.65f, 0.011f, 1.98f, 0.0165f, "initial");
}

TEST(ShowStateReadRules, StoredSettingsAreReadStrictly) {
  struct Row {
    const char* what;
    const char* key;
    std::optional<DefaultsValue> stored;
    std::function<void(const FaceTrackingState&)> expect;
  };
  auto port = [](int64_t p) { return [p](const FaceTrackingState& s) { EXPECT_EQ(s.oscPort(), p); }; };
  auto character = [](CharacterModelType c) {
    return [c](const FaceTrackingState& s) { EXPECT_EQ(s.characterModel(), c); };
  };
  auto detail = [](TrackingDetail d) {
    return [d](const FaceTrackingState& s) { EXPECT_EQ(s.trackingDetail(), d); };
  };
  auto osc = [](bool on) {
    return [on](const FaceTrackingState& s) {
      EXPECT_EQ(s.isOSCEnabled(), on);
      EXPECT_EQ(s.oscEnabledMirror, on);
    };
  };
  auto ndi = [](bool on) { return [on](const FaceTrackingState& s) { EXPECT_EQ(s.isNDIActive(), on); }; };
  auto ranges = [](BlendshapeRanges r) {
    return [r](const FaceTrackingState& s) { EXPECT_EQ(s.blendshapeRanges(), r); };
  };
  const BlendshapeRanges none;
  const Row rows[] = {
      {"port 1023", "oscCuePort", DefaultsValue(int64_t{1023}), port(53100)},
      {"port 1024", "oscCuePort", DefaultsValue(int64_t{1024}), port(1024)},
      {"port 65535", "oscCuePort", DefaultsValue(int64_t{65535}), port(65535)},
      {"port 65536", "oscCuePort", DefaultsValue(int64_t{65536}), port(53100)},
      {"port -1", "oscCuePort", DefaultsValue(int64_t{-1}), port(53100)},
      {"port absent", "oscCuePort", std::nullopt, port(53100)},
      {"port as text", "oscCuePort", DefaultsValue("2000"), port(53100)},
      {"port as double", "oscCuePort", DefaultsValue(2000.0), port(53100)},
      {"port as bool", "oscCuePort", DefaultsValue(true), port(53100)},
      {"ghost", "characterModel", DefaultsValue("cartoon_ghost"),
       character(CharacterModelType::cartoonGhost)},
      {"mask", "characterModel", DefaultsValue("theatrical_mask"),
       character(CharacterModelType::theatricalMask)},
      {"ghost capitalised", "characterModel", DefaultsValue("Cartoon_ghost"),
       character(CharacterModelType::theatricalMask)},
      {"ghost with blank", "characterModel", DefaultsValue("cartoon_ghost "),
       character(CharacterModelType::theatricalMask)},
      {"character as bytes", "characterModel", DefaultsValue(DefaultsValue::Bytes{'c', 'a'}),
       character(CharacterModelType::theatricalMask)},
      {"detail 3", "trackingDetail", DefaultsValue(int64_t{3}), detail(TrackingDetail::many)},
      {"detail 0", "trackingDetail", DefaultsValue(int64_t{0}), detail(TrackingDetail::simple)},
      {"detail 7", "trackingDetail", DefaultsValue(int64_t{7}), detail(TrackingDetail::detailed)},
      {"detail -1", "trackingDetail", DefaultsValue(int64_t{-1}), detail(TrackingDetail::detailed)},
      {"detail as text", "trackingDetail", DefaultsValue("2"), detail(TrackingDetail::detailed)},
      {"detail as double", "trackingDetail", DefaultsValue(3.0), detail(TrackingDetail::detailed)},
      {"osc absent", "isOSCEnabled", std::nullopt, osc(true)},
      {"osc false", "isOSCEnabled", DefaultsValue(false), osc(false)},
      {"osc as text", "isOSCEnabled", DefaultsValue("false"), osc(true)},
      {"osc as integer", "isOSCEnabled", DefaultsValue(int64_t{0}), osc(true)},
      {"ndi true", "ndiOutputEnabled", DefaultsValue(true), ndi(true)},
      {"ndi absent", "ndiOutputEnabled", std::nullopt, ndi(false)},
      {"ndi as integer", "ndiOutputEnabled", DefaultsValue(int64_t{1}), ndi(false)},
      {"ranges: only pairs are taken", "blendshapeRanges",
       DefaultsValue(Dict{{"a", Array{0.1, 0.2, 0.3}}, {"b", Array{0.1, 0.2}}, {"c", Array{}}}),
       ranges({{"b", {0.1f, 0.2f}}})},
      {"ranges: inverted and out-of-range pairs as stored", "blendshapeRanges",
       DefaultsValue(
           Dict{{"jawOpen", Array{0.8, 0.2}}, {"x", Array{-2.0, 7.5}}, {"y", Array{int64_t{0}, 0.5}}}),
       ranges({{"jawOpen", {0.8f, 0.2f}}, {"x", {-2.0f, 7.5f}}, {"y", {0.0f, 0.5f}}})},
      {"ranges: one text element loads none", "blendshapeRanges",
       DefaultsValue(Dict{{"a", Array{DefaultsValue("x"), 1.0}}, {"b", Array{0.1, 0.2}}}), ranges(none)},
      {"ranges: one Bool element loads none", "blendshapeRanges",
       DefaultsValue(Dict{{"a", Array{true, 1.0}}, {"b", Array{0.1, 0.2}}}), ranges(none)},
      {"ranges: one non-array value loads none", "blendshapeRanges",
       DefaultsValue(Dict{{"a", DefaultsValue(0.5)}, {"b", Array{0.1, 0.2}}}), ranges(none)},
      {"ranges: not a dictionary", "blendshapeRanges", DefaultsValue(Array{Array{0.1, 0.2}}), ranges(none)},
      {"ranges: text", "blendshapeRanges", DefaultsValue("{}"), ranges(none)},
      {"look", "lightingSettings", DefaultsValue([] {
         const std::string j = *LightingSettings::presets()[4].encodeJSON();
         return DefaultsValue::Bytes(j.begin(), j.end());
       }()),
       [](const FaceTrackingState& s) { EXPECT_EQ(s.lighting(), LightingSettings::presets()[4]); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Defaults store;
    if (r.stored) store.set(r.key, *r.stored);
    const auto writes = store.writeCount();
    auto s = makeState(store);
    r.expect(*s);
    EXPECT_EQ(store.writeCount(), writes) << "reading never repairs the store";
    EXPECT_EQ(store.object(r.key), r.stored);
  }
}

// A settings file with a value the store cannot hold and one of the wrong kind: those two settings
// get their defaults, every other one its stored value.
TEST(ShowStateSettingsFile, OneBadValueCostsOnlyItsOwnSetting) {
  larkspire::testing::TempDir dir;
  const auto file = dir.path() / "defaults.json";
  const std::string look = *LightingSettings::presets()[2].encodeJSON();
  {
    Defaults store(file);
    store.set("lightingSettings", DefaultsValue::Bytes(look.begin(), look.end()));
  }
  std::string text;
  {
    std::ifstream in(file);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  text.insert(text.find('{') + 1,
              "\"unrelated\": null, \"huge\": 123456789012345678901234567890, \"far\": 1e400, "
              "\"characterModel\": \"cartoon_ghost\", \"isOSCEnabled\": false, \"oscCuePort\": 2000, "
              "\"trackingDetail\": \"3\", \"ndiOutputEnabled\": true,");
  std::ofstream(file) << text;

  Defaults store(file);
  auto s = makeState(store);
  EXPECT_EQ(s->characterModel(), CharacterModelType::cartoonGhost);
  EXPECT_FALSE(s->isOSCEnabled());
  EXPECT_EQ(s->oscPort(), 2000);
  EXPECT_TRUE(s->isNDIActive());
  EXPECT_EQ(s->lighting(), LightingSettings::presets()[2]);
  EXPECT_EQ(s->trackingDetail(), TrackingDetail::detailed);  // stored as text
}

// Two instances of the program on one settings file: a key light set on one survives the other
// switching NDI on, and the other way round.
TEST(ShowStateSettingsFile, TwoInstancesKeepEachOthersSettings) {
  larkspire::testing::TempDir dir;
  const auto file = dir.path() / "defaults.json";
  Defaults firstStore(file), secondStore(file);
  auto first = makeState(firstStore);
  auto second = makeState(secondStore);
  LightingSettings look = first->lighting();
  look.key = 2.5;
  look.preset = LightingSettings::customName;
  first->lighting = look;
  second->isNDIActive = true;
  second->characterModel = CharacterModelType::cartoonGhost;
  first->isOSCEnabled = false;

  Defaults reloaded(file);
  auto third = makeState(reloaded);
  EXPECT_EQ(third->lighting(), look);
  EXPECT_TRUE(third->isNDIActive());
  EXPECT_EQ(third->characterModel(), CharacterModelType::cartoonGhost);
  EXPECT_FALSE(third->isOSCEnabled());
}

// A stored bound beyond the Float range would enter the state as infinity, and then no range
// write could be stored any more (infinity has no stored form): that entry is skipped.
TEST_F(ShowStateTest, StoredBoundBeyondTheFloatRangeIsSkipped) {
  store.set("blendshapeRanges", Dict{{"jawOpen", Array{0.1, 1e39}},
                                     {"browInnerUp", Array{-1e300, 0.5}},
                                     {"mouthClose", Array{0.2, 0.8}}});
  auto& s = state();
  EXPECT_EQ(s.blendshapeRanges(), (BlendshapeRanges{{"mouthClose", {0.2f, 0.8f}}}));
  s.setRange("cheekPuff", 0.3f, std::nullopt);
  EXPECT_EQ(storedRanges(store), rangesDict({{"cheekPuff", {0.3f, 1.0f}}, {"mouthClose", {0.2f, 0.8f}}}));
}

// A range stored under another spelling of an ARKit name (as a sender spelt it) is that shape's,
// unless one is stored under the exact name; reading or setting by another spelling is the shape's.
TEST_F(ShowStateTest, RangesOfAnotherSpellingAreTheShapes) {
  store.set("blendshapeRanges", Dict{{"JawOpen", Array{0.2, 0.6}},
                                     {"MouthClose", Array{0.1, 0.5}},
                                     {"mouthClose", Array{0.3, 0.7}},
                                     {"eyeBlink_L", Array{0.1, 0.9}}});
  auto& s = state();
  EXPECT_EQ(s.blendshapeRanges(),
            (BlendshapeRanges{
                {"jawOpen", {0.2f, 0.6f}}, {"mouthClose", {0.3f, 0.7f}}, {"eyeBlink_L", {0.1f, 0.9f}}}));
  EXPECT_EQ(s.range("JAWOPEN"), (BlendshapeRange{0.2f, 0.6f}));
  s.setRange("CheekPuff", 0.3f, std::nullopt);
  EXPECT_EQ(s.blendshapeRanges().count("CheekPuff"), 0u);
  EXPECT_EQ(s.range("cheekPuff"), (BlendshapeRange{0.3f, 1.0f}));
}

TEST_F(ShowStateTest, RangeSequenceInFloatArithmetic) {
  auto& s = state();
  int notified = 0;
  auto sub = s.blendshapeRanges.subscribe([&](const BlendshapeRanges&) { ++notified; });

  struct Step {
    std::optional<float> floor, ceiling;
    BlendshapeRange expected;
  };
  const Step steps[] = {
      {0.5f, std::nullopt, {0.5f, 1.0f}},
      {std::nullopt, 0.4f, {0.5f, 0.52f}},
      {0.9f, std::nullopt, {0.49999997f, 0.52f}},
  };
  int step = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(step++);
    const auto writes = store.writeCount();
    s.setRange("jawOpen", st.floor, st.ceiling);
    EXPECT_EQ(s.range("jawOpen"), st.expected);
    EXPECT_EQ(storedRanges(store), rangesDict({{"jawOpen", st.expected}}));
    EXPECT_EQ(store.writeCount(), writes + 1);
    EXPECT_EQ(notified, step);
  }
  EXPECT_NE(s.range("jawOpen").floor, 0.5f);

  // A full range is never stored: the entry goes, and the empty dictionary is written.
  s.setRange("jawOpen", -1.0f, 2.0f);
  EXPECT_EQ(s.range("jawOpen"), (BlendshapeRange{0, 1}));
  EXPECT_TRUE(s.blendshapeRanges().empty());
  EXPECT_EQ(storedRanges(store), Dict{});
  EXPECT_EQ(notified, 4);
}

TEST_F(ShowStateTest, SetRangeRows) {
  struct Row {
    const char* what;
    std::optional<BlendshapeRange> before;
    std::optional<float> floor, ceiling;
    std::optional<BlendshapeRange> after;  // none: no entry
  };
  const Row rows[] = {
      {"floor 0 on no range", std::nullopt, 0.0f, std::nullopt, std::nullopt},
      {"ceiling above 1 on no range", std::nullopt, std::nullopt, 1.5f, std::nullopt},
      {"ceiling below the gap", std::nullopt, std::nullopt, 0.01f, BlendshapeRange{0, 0.02f}},
      {"both bounds: floor clamps against the old ceiling", BlendshapeRange{0, 0.3f}, 0.5f, 0.9f,
       BlendshapeRange{0.3f - 0.02f, 0.9f}},
      {"floor on a narrow stored range", BlendshapeRange{0.2f, 0.5f}, 0.95f, std::nullopt,
       BlendshapeRange{0.5f - 0.02f, 0.5f}},
      {"NaN floor changes nothing", BlendshapeRange{0.2f, 0.5f}, notANumber, std::nullopt,
       BlendshapeRange{0.2f, 0.5f}},
      {"NaN ceiling changes nothing", BlendshapeRange{0.2f, 0.5f}, std::nullopt, notANumber,
       BlendshapeRange{0.2f, 0.5f}},
      {"infinite floor changes nothing", std::nullopt, infinity, std::nullopt, std::nullopt},
      {"-inf ceiling changes nothing", BlendshapeRange{0.2f, 0.5f}, std::nullopt, -infinity,
       BlendshapeRange{0.2f, 0.5f}},
      {"NaN floor is ignored, the ceiling still applies", BlendshapeRange{0.2f, 0.5f}, notANumber, 0.7f,
       BlendshapeRange{0.2f, 0.7f}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    BlendshapeRanges start;
    if (r.before) start["eyeBlinkLeft"] = *r.before;
    state().blendshapeRanges = start;
    state().setRange("eyeBlinkLeft", r.floor, r.ceiling);
    if (r.after) {
      EXPECT_EQ(state().range("eyeBlinkLeft"), *r.after);
      EXPECT_EQ(storedRanges(store), rangesDict({{"eyeBlinkLeft", *r.after}}));
    } else {
      EXPECT_EQ(state().blendshapeRanges().count("eyeBlinkLeft"), 0u);
      EXPECT_EQ(storedRanges(store), Dict{});
    }
  }
}

TEST_F(ShowStateTest, FloorsFromCurrentPoseAndResetAllRanges) {
  auto& s = state();
  s.blendshapeRanges = BlendshapeRanges{{"mouthClose", {0.0f, 0.5f}}, {"cheekPuff", {0.1f, 1.0f}}};
  s.rawBlendshapes.modify([](BlendshapeWeights& w) {
    w["jawOpen"] = 0.95f;
    w["browInnerUp"] = 0.3f;
    w["mouthClose"] = 0.95f;
    w["cheekPuff"] = 0.0f;
  });
  const auto writes = store.writeCount();
  s.setFloorsFromCurrentPose();
  EXPECT_EQ(store.writeCount(), writes + 52) << "one store per name";
  const BlendshapeRanges expected{
      {"jawOpen", {0.9f, 1.0f}}, {"browInnerUp", {0.3f, 1.0f}}, {"mouthClose", {0.5f - 0.02f, 0.5f}}};
  EXPECT_EQ(s.blendshapeRanges(), expected);
  EXPECT_EQ(storedRanges(store), rangesDict({{"browInnerUp", {0.3f, 1.0f}},
                                             {"jawOpen", {0.9f, 1.0f}},
                                             {"mouthClose", {0.5f - 0.02f, 0.5f}}}));

  int notified = 0;
  auto sub = s.blendshapeRanges.subscribe([&](const BlendshapeRanges&) { ++notified; });
  s.resetAllRanges();
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(s.blendshapeRanges().empty());
  EXPECT_EQ(storedRanges(store), Dict{}) << "the empty dictionary is stored, the key is not removed";
}

TEST_F(ShowStateTest, SmoothingDerivesFilterParameters) {
  struct Row {
    float smoothing;
    float rotMin, rotBeta, shapeMin, shapeBeta;
  };
  const Row rows[] = {
      {0.0f, 3.0f, 0.02f, 3.6f, 0.03f},
      {1.0f, 0.2f, 0.001f, 0.24f, 0.0015f},
      {2.0f, 0.2f, 0.001f, 0.24f, 0.0015f},
      {0.45f, 1.65f, 0.011f, 1.98f, 0.0165f},
      // Non-finite smoothing keeps the previous parameters.
      {notANumber, 1.65f, 0.011f, 1.98f, 0.0165f},
      {infinity, 1.65f, 0.011f, 1.98f, 0.0165f},
      {-infinity, 1.65f, 0.011f, 1.98f, 0.0165f},
  };
  for (const auto& r : rows) {
    state().smoothing = r.smoothing;
    expectFilterParameters(state(), r.rotMin, r.rotBeta, r.shapeMin, r.shapeBeta,
                           "smoothing " + std::to_string(r.smoothing));
  }
  EXPECT_EQ(store.writeCount(), 0u) << "smoothing is not stored";
}

TEST_F(ShowStateTest, CueSwitchDrivesTheCueServer) {
  auto& s = state();
  std::vector<std::string> statuses;
  auto sub = s.oscStatus.subscribe([&](const std::string& t) { statuses.push_back(t); });

  s.isOSCEnabled = false;
  EXPECT_EQ(store.object("isOSCEnabled"), DefaultsValue(false));
  EXPECT_EQ(cue().calls, (std::vector<std::string>{"stop:off", "disabled-status"}));
  EXPECT_EQ(s.oscStatus(), "OSC cues: disabled");
  EXPECT_FALSE(s.oscEnabledMirror);

  cue().calls.clear();
  s.isOSCEnabled = true;
  EXPECT_EQ(store.object("isOSCEnabled"), DefaultsValue(true));
  EXPECT_EQ(cue().calls, (std::vector<std::string>{"start:on"}));
  EXPECT_TRUE(s.oscEnabledMirror);

  // Storing the port restarts nothing.
  cue().calls.clear();
  s.oscPort = 70000;
  EXPECT_EQ(store.object("oscCuePort"), DefaultsValue(int64_t{70000})) << "stored as assigned";
  EXPECT_TRUE(cue().calls.empty());
  EXPECT_EQ(statuses, (std::vector<std::string>{"OSC cues: disabled"}));
}

TEST(ShowStateCueSwitch, WithoutACueServerTheSwitchStillSetsTheDisabledStatus) {
  Defaults store;
  auto s = makeState(store);
  s->isOSCEnabled = false;
  EXPECT_EQ(s->oscStatus(), "OSC cues: disabled");
  EXPECT_EQ(store.object("isOSCEnabled"), DefaultsValue(false));
  s->isOSCEnabled = true;  // nothing to start; must not crash
  EXPECT_EQ(store.object("isOSCEnabled"), DefaultsValue(true));
}

TEST_F(ShowStateTest, StoredChoicesAreWrittenOnEveryAssignment) {
  auto& s = state();
  int characterNotes = 0;
  auto sub = s.characterModel.subscribe([&](const CharacterModelType&) { ++characterNotes; });
  const auto start = store.writeCount();
  s.characterModel = CharacterModelType::cartoonGhost;
  s.characterModel = CharacterModelType::cartoonGhost;
  EXPECT_EQ(characterNotes, 2);
  EXPECT_EQ(store.writeCount(), start + 2);
  EXPECT_EQ(store.object("characterModel"), DefaultsValue("cartoon_ghost"));

  s.trackingDetail = TrackingDetail::many;
  EXPECT_EQ(store.object("trackingDetail"), DefaultsValue(int64_t{3}));
  s.isNDIActive = true;
  EXPECT_EQ(store.object("ndiOutputEnabled"), DefaultsValue(true));

  s.lighting = LightingSettings::presets()[3];
  const auto lookWrites = store.writeCount();
  EXPECT_EQ(LightingSettings::load(store), LightingSettings::presets()[3]);
  LightingSettings broken = LightingSettings::presets()[1];
  broken.rim = std::numeric_limits<double>::quiet_NaN();
  s.lighting = broken;
  EXPECT_EQ(store.writeCount(), lookWrites) << "a non-finite look is not stored";
  EXPECT_EQ(LightingSettings::load(store), LightingSettings::presets()[3]);

  // Fields that are not persisted store nothing.
  const auto before = store.writeCount();
  s.maskOpacity = 0.5f;
  s.lightIntensity = 2.0f;
  s.isSyphonActive = false;
  s.lockRotation = true;
  s.globalSensitivity = 0.7f;
  EXPECT_EQ(store.writeCount(), before);

  // A fresh state reads back what was stored.
  auto reread = makeState(store);
  EXPECT_EQ(reread->characterModel(), CharacterModelType::cartoonGhost);
  EXPECT_EQ(reread->trackingDetail(), TrackingDetail::many);
  EXPECT_TRUE(reread->isNDIActive());
  EXPECT_EQ(reread->oscPort(), 53100);  // nothing stored yet: default
  EXPECT_EQ(reread->lighting(), LightingSettings::presets()[3]);
}

namespace {

// A synthetic interface list with stable addresses.
class InterfaceList {
 public:
  struct Entry {
    const char* name;
    int family;  // AF_INET, AF_INET6 or 0 for no address
    const char* address;
    unsigned flags;
  };
  explicit InterfaceList(std::vector<Entry> entries) : entries_(std::move(entries)) {
    addrs_.resize(entries_.size());
    list_.resize(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      ifaddrs& node = list_[i];
      node = {};
      node.ifa_name = const_cast<char*>(e.name);
      node.ifa_flags = e.flags;
      node.ifa_next = i + 1 < entries_.size() ? &list_[i + 1] : nullptr;
      sockaddr_storage& ss = addrs_[i];
      ss = {};
      if (e.family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, e.address, &sin->sin_addr), 1);
        node.ifa_addr = reinterpret_cast<sockaddr*>(&ss);
      } else if (e.family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, e.address, &sin6->sin6_addr), 1);
        node.ifa_addr = reinterpret_cast<sockaddr*>(&ss);
      }
    }
  }
  const ifaddrs* head() const { return list_.empty() ? nullptr : &list_[0]; }

 private:
  std::vector<Entry> entries_;
  std::vector<sockaddr_storage> addrs_;
  std::vector<ifaddrs> list_;
};

}  // namespace

TEST(ShowStateLocalIP, ChoosesTheFirstRunningNonLoopbackIPv4Address) {
  constexpr unsigned up = IFF_UP | IFF_RUNNING;
  struct Row {
    const char* what;
    std::vector<InterfaceList::Entry> entries;
    const char* expected;
  };
  const Row rows[] = {
      {"empty list", {}, "127.0.0.1"},
      {"loopback only", {{"lo", AF_INET, "127.0.0.1", up | IFF_LOOPBACK}}, "127.0.0.1"},
      {"loopback flag on another address", {{"lo", AF_INET, "192.168.1.9", up | IFF_LOOPBACK}}, "127.0.0.1"},
      {"down interface skipped",
       {{"eth0", AF_INET, "192.168.1.5", IFF_RUNNING}, {"eth1", AF_INET, "10.1.2.3", up}},
       "10.1.2.3"},
      {"up but not running skipped",
       {{"eth0", AF_INET, "192.168.1.5", IFF_UP}, {"eth1", AF_INET, "10.1.2.3", up}},
       "10.1.2.3"},
      {"IPv6 skipped",
       {{"eth0", AF_INET6, "fe80::1", up},
        {"eth0", AF_INET6, "2001:db8::5", up},
        {"eth0", AF_INET, "172.16.0.4", up}},
       "172.16.0.4"},
      {"IPv6 only", {{"eth0", AF_INET6, "2001:db8::5", up}}, "127.0.0.1"},
      {"127.x on a non-loopback interface skipped",
       {{"tun0", AF_INET, "127.0.1.1", up}, {"wlan0", AF_INET, "192.168.0.20", up}},
       "192.168.0.20"},
      {"no address skipped", {{"ppp0", 0, nullptr, up}, {"eth0", AF_INET, "10.9.8.7", up}}, "10.9.8.7"},
      {"first qualifying wins",
       {{"lo", AF_INET, "127.0.0.1", up | IFF_LOOPBACK},
        {"eth0", AF_INET, "192.168.1.10", up},
        {"eth1", AF_INET, "10.0.0.7", up}},
       "192.168.1.10"},
  };
  for (const auto& r : rows) {
    InterfaceList list(r.entries);
    EXPECT_EQ(FaceTrackingState::chooseLocalIP(list.head()), r.expected) << r.what;
  }
}

TEST(ShowStateLocalIP, DetectsADottedQuadOnThisMachine) {
  const std::string ip = FaceTrackingState::detectLocalIP();
  EXPECT_TRUE(std::regex_match(ip, std::regex(R"((\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}))"))) << ip;
}
