// The command catalogue: its table, look-up, dispatch line and the effect of every handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/FaceTrackingState.h"
#include "core/LightingSettings.h"
#include "core/cues/CharacterAnimationController.h"
#include "core/network/OSCCommandCatalog.h"
#include "platform/Defaults.h"

namespace larkspire {
namespace {

using testing::ConsoleCapture;

// The published address table: group, canonical address, aliases.
struct AddressRow {
  const char* group;
  const char* address;
  std::vector<std::string> aliases;
};

const std::vector<AddressRow>& addressTable() {
  static const std::vector<AddressRow> rows = {
      {"Calibration & Tracking",
       "/larkspire/recentre",
       {"/larkspire/recenter", "/larkspire/centre", "/larkspire/center", "/recentre", "/recenter", "/centre",
        "/center", "/zero"}},
      {"Calibration & Tracking", "/larkspire/reset", {"/reset"}},
      {"Calibration & Tracking", "/larkspire/sensitivity", {"/sensitivity"}},
      {"Calibration & Tracking", "/larkspire/smoothing", {"/smoothing"}},
      {"Calibration & Tracking", "/larkspire/lockrotation", {"/lockrotation"}},
      {"Calibration & Tracking", "/larkspire/model", {"/model", "/larkspire/character", "/character"}},
      {"Calibration & Tracking", "/larkspire/ghost", {"/ghost"}},
      {"Calibration & Tracking",
       "/larkspire/theatricalmask",
       {"/larkspire/mask", "/mask", "/theatricalmask"}},
      {"Output", "/larkspire/opacity", {"/opacity"}},
      {"Output", "/larkspire/syphon", {"/syphon"}},
      {"Output", "/larkspire/ndi", {"/ndi"}},
      {"Output", "/larkspire/osc", {"/osc", "/larkspire/osc/enable", "/osc/enable"}},
      {"Lighting", "/larkspire/lighting", {"/lighting"}},
      {"Lighting", "/larkspire/lighting/preset", {"/lighting/preset"}},
      {"Lighting", "/larkspire/lighting/key", {"/lighting/key"}},
      {"Lighting", "/larkspire/lighting/fill", {"/lighting/fill"}},
      {"Lighting", "/larkspire/lighting/rim", {"/lighting/rim"}},
      {"Lighting", "/larkspire/lighting/ambient", {"/lighting/ambient"}},
      {"Lighting", "/larkspire/lighting/keyheight", {"/lighting/keyheight"}},
      {"Lighting", "/larkspire/lighting/keyside", {"/lighting/keyside"}},
      {"Lighting",
       "/larkspire/lighting/warmth",
       {"/lighting/warmth", "/larkspire/lighting/color", "/lighting/color", "/larkspire/lighting/colour",
        "/lighting/colour"}},
      {"Lighting", "/larkspire/lighting/shadow", {"/lighting/shadow"}},
      {"Lighting", "/larkspire/lighting/reset", {"/lighting/reset"}},
      {"Ghost Animations (Cartoon Ghost)",
       "/larkspire/ghost/flyin",
       {"/ghost/flyin", "/ghost/in", "/larkspire/ghost/in"}},
      {"Ghost Animations (Cartoon Ghost)",
       "/larkspire/ghost/flyout",
       {"/ghost/flyout", "/ghost/out", "/larkspire/ghost/out"}},
      {"Ghost Animations (Cartoon Ghost)",
       "/larkspire/ghost/spook",
       {"/ghost/spook", "/larkspire/ghost/boo", "/ghost/boo"}},
      {"Ghost Animations (Cartoon Ghost)",
       "/larkspire/ghost/spin",
       {"/ghost/spin", "/larkspire/ghost/pirouette", "/ghost/pirouette"}},
      {"Ghost Animations (Cartoon Ghost)",
       "/larkspire/ghost/wobble",
       {"/ghost/wobble", "/ghost/hover", "/larkspire/ghost/hover", "/ghost/float", "/larkspire/ghost/float"}},
      {"Ghost Animations (Cartoon Ghost)", "/larkspire/ghost/peek", {"/ghost/peek"}},
      {"Ghost Animations (Cartoon Ghost)",
       "/larkspire/ghost/laugh",
       {"/ghost/laugh", "/ghost/chuckle", "/larkspire/ghost/chuckle"}},
      {"Ghost Animations (Cartoon Ghost)",
       "/larkspire/ghost/shiver",
       {"/ghost/shiver", "/ghost/scared", "/larkspire/ghost/scared"}},
      {"Ghost Animations (Cartoon Ghost)",
       "/larkspire/ghost/reset",
       {"/ghost/reset", "/ghost/stop", "/larkspire/ghost/stop"}},
      {"Mask Gestures (Theatrical Mask)", "/larkspire/mask/bow", {"/mask/bow", "/larkspire/bow", "/bow"}},
      {"Mask Gestures (Theatrical Mask)", "/larkspire/mask/gasp", {"/mask/gasp", "/larkspire/gasp", "/gasp"}},
      {"Mask Gestures (Theatrical Mask)", "/larkspire/mask/nod", {"/mask/nod", "/larkspire/nod", "/nod"}},
      {"Mask Gestures (Theatrical Mask)",
       "/larkspire/mask/shake",
       {"/mask/shake", "/larkspire/shake", "/shake"}},
      {"Mask Gestures (Theatrical Mask)", "/larkspire/mask/laugh", {"/mask/laugh", "/larkspire/laugh"}},
      {"Mask Gestures (Theatrical Mask)",
       "/larkspire/mask/sob",
       {"/mask/sob", "/mask/weep", "/larkspire/weep"}},
      {"Mask Gestures (Theatrical Mask)",
       "/larkspire/mask/glare",
       {"/mask/glare", "/mask/scowl", "/larkspire/scowl"}},
      {"Mask Gestures (Theatrical Mask)",
       "/larkspire/mask/reset",
       {"/mask/reset", "/mask/stop", "/larkspire/mask/stop"}},
  };
  return rows;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Alternating capitals, so that a look-up that lower-cases only the first letter fails.
std::string mixedCase(std::string s) {
  for (std::size_t i = 0; i < s.size(); i += 2)
    if (s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
  return s;
}

TEST(OSCCommandCatalog, MatchesTheAddressTableInOrderAndGroups) {
  const auto& all = OSCCommandCatalog::all();
  const auto& rows = addressTable();
  ASSERT_EQ(all.size(), 40u);
  ASSERT_EQ(rows.size(), 40u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].address);
    EXPECT_EQ(all[i].group, rows[i].group);
    EXPECT_EQ(all[i].address, rows[i].address);
    EXPECT_EQ(all[i].id(), rows[i].address);
    EXPECT_EQ(all[i].aliases, rows[i].aliases);
    EXPECT_EQ(all[i].address.rfind("/larkspire/", 0), 0u);
    EXPECT_TRUE(all[i].handler);
  }

  const std::array<std::string, 5> groups = {"Calibration & Tracking", "Output", "Lighting",
                                             "Ghost Animations (Cartoon Ghost)",
                                             "Mask Gestures (Theatrical Mask)"};
  EXPECT_EQ(OSCCommandCatalog::groups(), groups);
  const std::size_t sizes[] = {8, 4, 11, 9, 8};
  std::size_t first = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    auto in = OSCCommandCatalog::commands(groups[g]);
    ASSERT_EQ(in.size(), sizes[g]) << groups[g];
    for (std::size_t k = 0; k < in.size(); ++k) EXPECT_EQ(in[k].address, all[first + k].address);
    first += sizes[g];
  }
  EXPECT_TRUE(OSCCommandCatalog::commands("output").empty());
  EXPECT_TRUE(OSCCommandCatalog::commands("Nonsense").empty());
}

TEST(OSCCommandCatalog, EveryAddressAndAliasIsOneUniqueKeyReachableInAnyCase) {
  std::set<std::string> expected;
  std::size_t total = 0;
  for (const auto& row : addressTable()) {
    std::vector<std::string> names = row.aliases;
    names.insert(names.begin(), row.address);
    for (const std::string& name : names) {
      ++total;
      expected.insert(name);
      for (const std::string& spelling : {name, upper(name), mixedCase(name)}) {
        const OSCCommand* command = OSCCommandCatalog::find(spelling);
        ASSERT_NE(command, nullptr) << spelling;
        EXPECT_EQ(command->address, row.address) << spelling;
      }
    }
  }
  EXPECT_EQ(total, 130u);
  EXPECT_EQ(expected.size(), 130u) << "a key belongs to two commands";
  auto keys = OSCCommandCatalog::keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected);
  EXPECT_EQ(keys.size(), 130u);

  for (const char* unknown : {"", "/", "/larkspire", "/larkspire/recentre/", "larkspire/recentre", "/zero ",
                              "/ghost/flyinx", "/larkspire/ghost/"})
    EXPECT_EQ(OSCCommandCatalog::find(unknown), nullptr) << unknown;
}

TEST(OSCCommandCatalog, ArgumentAndSummaryTextsAreExact) {
  const std::map<std::string, std::string> arguments = {
      {"/larkspire/recentre", "none"},
      {"/larkspire/reset", "none"},
      {"/larkspire/sensitivity", "float 0.1 \u2013 5.0"},
      {"/larkspire/smoothing", "float 0.0 \u2013 1.0"},
      {"/larkspire/lockrotation", "1 or 0"},
      {"/larkspire/model", "theatrical_mask or cartoon_ghost (or 0 / 1)"},
      {"/larkspire/ghost", "none"},
      {"/larkspire/theatricalmask", "none"},
      {"/larkspire/opacity", "float 0.0 \u2013 1.0"},
      {"/larkspire/syphon", "1 or 0 (none = toggle)"},
      {"/larkspire/ndi", "1 or 0 (none = toggle)"},
      {"/larkspire/osc", "1 or 0 (none = toggle)"},
      {"/larkspire/lighting", "float 0.0 \u2013 5.0"},
      {"/larkspire/lighting/preset", "int 0 \u2013 5, or name"},
      {"/larkspire/lighting/key", "float 0.0 \u2013 3.0"},
      {"/larkspire/lighting/fill", "float 0.0 \u2013 3.0"},
      {"/larkspire/lighting/rim", "float 0.0 \u2013 3.0"},
      {"/larkspire/lighting/ambient", "float 0.0 \u2013 3.0"},
      {"/larkspire/lighting/keyheight", "float -3.0 \u2013 3.0"},
      {"/larkspire/lighting/keyside", "float -3.0 \u2013 3.0"},
      {"/larkspire/lighting/warmth", "float -1.0 \u2013 1.0"},
      {"/larkspire/lighting/shadow", "float 0.0 \u2013 1.0"},
      {"/larkspire/lighting/reset", "none"},
      {"/larkspire/ghost/flyin", "none or float duration (default 2.5s)"},
      {"/larkspire/ghost/flyout", "none or float duration (default 2.2s)"},
      {"/larkspire/ghost/spook", "none or float duration (default 1.8s)"},
      {"/larkspire/ghost/spin", "none or float duration (default 2.0s)"},
      {"/larkspire/ghost/wobble", "none or float duration (default 2.4s)"},
      {"/larkspire/ghost/peek", "none or float duration (default 2.8s)"},
      {"/larkspire/ghost/laugh", "none or float duration (default 2.2s)"},
      {"/larkspire/ghost/shiver", "none or float duration (default 2.0s)"},
      {"/larkspire/ghost/reset", "none"},
      {"/larkspire/mask/bow", "none or float duration (default 2.5s)"},
      {"/larkspire/mask/gasp", "none or float duration (default 1.8s)"},
      {"/larkspire/mask/nod", "none or float duration (default 1.6s)"},
      {"/larkspire/mask/shake", "none or float duration (default 1.6s)"},
      {"/larkspire/mask/laugh", "none or float duration (default 2.4s)"},
      {"/larkspire/mask/sob", "none or float duration (default 2.6s)"},
      {"/larkspire/mask/glare", "none or float duration (default 2.2s)"},
      {"/larkspire/mask/reset", "none"},
  };
  ASSERT_EQ(arguments.size(), 40u);
  for (const OSCCommand& command : OSCCommandCatalog::all()) {
    ASSERT_TRUE(arguments.count(command.address)) << command.address;
    EXPECT_EQ(command.arguments, arguments.at(command.address)) << command.address;
  }

  // Summaries with built text, apostrophes, the degree sign and hyphens.
  const std::map<std::string, std::string> summaries = {
      {"/larkspire/recentre", "Recalibrate the performer's current pose as neutral."},
      {"/larkspire/model",
       "Switch active 3D character avatar: 'theatrical_mask' (0) or 'cartoon_ghost' (1)."},
      {"/larkspire/lighting/preset",
       "Load a lighting look: 0 Theatrical, 1 Soft Front, 2 Under Light, 3 Top Light, 4 Side Light, 5 Flat "
       "Even."},
      {"/larkspire/lighting/warmth", "Colour temperature of key and fill (-1 cool, 0 neutral, +1 warm)."},
      {"/larkspire/ghost/spin",
       "Ghost performs a 360\u00B0 pirouette spin while floating, smoothly re-aligning with live head "
       "rotation."},
      {"/larkspire/mask/reset",
       "Stop any active mask gesture and smoothly cross-fade back to live tracking."},
  };
  for (const auto& [address, summary] : summaries)
    EXPECT_EQ(OSCCommandCatalog::find(address)->summary, summary);
}

// A scratch show state, cue player and clock; nothing shared is touched.
class Commands : public ::testing::Test {
 protected:
  bool run(const std::string& address, std::vector<OSCArgument> args = {}) {
    return OSCCommandCatalog::dispatch(OSCMessage(address, std::move(args)), target);
  }
  LightingSettings storedLook() const { return LightingSettings::load(store); }

  ConsoleCapture console;
  Defaults store;
  double now = 1000.0;
  FaceTrackingState state{store, [this] { return now; }, [] { return std::string("127.0.0.1"); }};
  CharacterAnimationController player;
  OSCCommandTarget target{state, player, [this] { return now; }};
};

const float notANumber = std::numeric_limits<float>::quiet_NaN();
const float infinity = std::numeric_limits<float>::infinity();

TEST_F(Commands, DispatchFindsAnySpellingAndPrintsTheCanonicalAddress) {
  EXPECT_TRUE(run("/LARKSPIRE/RECENTRE"));
  EXPECT_TRUE(run("/Zero"));
  EXPECT_TRUE(state.isCalibrated());
  EXPECT_TRUE(run("/OPACITY", {0.5f}));
  EXPECT_TRUE(run("/model", {std::string("a\nb\x1b")}));
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"[OSC] /larkspire/recentre []", "[OSC] /larkspire/recentre []",
                                      "[OSC] /larkspire/opacity [0.5]",
                                      "[OSC] /larkspire/model [\"a\\nb\\u{1B}\"]"}));

  const std::size_t lines = console.lines().size();
  const uint64_t writes = store.writeCount();
  EXPECT_FALSE(run("/larkspire/nothing", {1.0f}));
  EXPECT_FALSE(run(""));
  EXPECT_EQ(console.lines().size(), lines);
  EXPECT_EQ(store.writeCount(), writes);
}

// Numbers that are clamped into a float field; a non-finite or missing number changes nothing.
TEST_F(Commands, ClampedNumbers) {
  struct Case {
    const char* address;
    std::vector<OSCArgument> args;
    Published<float> FaceTrackingState::*field;
    float expected;  // NaN: unchanged
  };
  using S = FaceTrackingState;
  const Case cases[] = {
      {"/larkspire/sensitivity", {9.0f}, &S::globalSensitivity, 5.0f},
      {"/sensitivity", {0.05f}, &S::globalSensitivity, 0.1f},
      {"/sensitivity", {int32_t{3}}, &S::globalSensitivity, 3.0f},
      {"/sensitivity", {2.5}, &S::globalSensitivity, 2.5f},
      {"/sensitivity", {}, &S::globalSensitivity, notANumber},
      {"/sensitivity", {std::string("2")}, &S::globalSensitivity, notANumber},
      {"/sensitivity", {true}, &S::globalSensitivity, notANumber},
      {"/sensitivity", {notANumber}, &S::globalSensitivity, notANumber},
      {"/sensitivity", {infinity}, &S::globalSensitivity, notANumber},
      {"/sensitivity", {1e300}, &S::globalSensitivity, notANumber},  // narrows to +inf
      {"/smoothing", {-1.0f}, &S::smoothing, 0.0f},
      {"/smoothing", {1.5f, 0.2f}, &S::smoothing, 1.0f},
      {"/smoothing", {-infinity}, &S::smoothing, notANumber},
      {"/opacity", {2.0f}, &S::maskOpacity, 1.0f},
      {"/opacity", {-0.5f}, &S::maskOpacity, 0.0f},
      {"/opacity", {notANumber}, &S::maskOpacity, notANumber},
      {"/lighting", {7.0f}, &S::lightIntensity, 5.0f},
      {"/lighting", {0.3f}, &S::lightIntensity, 0.3f},
      {"/lighting", {notANumber}, &S::lightIntensity, notANumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + (" " + oscArgumentsText(c.args)));
    (state.*c.field) = 0.77f;
    run(c.address, c.args);
    EXPECT_EQ((state.*c.field)(), std::isnan(c.expected) ? 0.77f : c.expected);
  }

  // Smoothing re-derives the filters: 0 gives the rotation filter a minimum cut-off of 3.
  run("/larkspire/smoothing", {-1.0f});
  EXPECT_EQ(state.rotationFilter().xFilter.minCutoff, 3.0f);
}

TEST_F(Commands, LockRotationReadsOnOffAndNeverToggles) {
  run("/lockrotation", {int32_t{1}});
  EXPECT_TRUE(state.lockRotation());
  run("/lockrotation");
  run("/lockrotation", {std::string("0")});
  EXPECT_TRUE(state.lockRotation());
  run("/lockrotation", {0.5f});
  EXPECT_FALSE(state.lockRotation());
}

TEST_F(Commands, Model) {
  const auto ghost = CharacterModelType::cartoonGhost;
  const auto mask = CharacterModelType::theatricalMask;
  struct Case {
    std::vector<OSCArgument> args;
    std::optional<CharacterModelType> expected;  // none: unchanged
  };
  const Case cases[] = {
      {{std::string("CaRtOoN_GhOsT")}, ghost},
      {{std::string("THEATRICAL_MASK")}, mask},
      {{std::string("Theatre")}, mask},
      {{std::string("1")}, std::nullopt},
      {{std::string("foo")}, std::nullopt},
      {{1.4f}, ghost},
      {{1.5f}, mask},
      {{0.0f}, mask},
      {{-1.0f}, mask},
      {{0.5f}, ghost},
      {{int32_t{1}}, ghost},
      {{1.0}, ghost},
      {{1e30f}, std::nullopt},
      {{-1e19f}, std::nullopt},
      {{notANumber}, std::nullopt},
      {{infinity}, std::nullopt},
      {{}, std::nullopt},
      {{true}, std::nullopt},
  };
  for (const Case& c : cases) {
    for (auto start : {ghost, mask}) {
      SCOPED_TRACE(oscArgumentsText(c.args));
      state.characterModel = start;
      int notified = 0;
      auto sub = state.characterModel.subscribe([&](const CharacterModelType&) { ++notified; });
      run("/larkspire/model", c.args);
      EXPECT_EQ(state.characterModel(), c.expected.value_or(start));
      EXPECT_EQ(notified, c.expected ? 1 : 0) << "the model is set even when unchanged";
    }
  }
  run("/ghost");
  EXPECT_EQ(state.characterModel(), ghost);
  run("/larkspire/mask");
  EXPECT_EQ(state.characterModel(), mask);
  EXPECT_EQ(store.object("characterModel"), DefaultsValue("theatrical_mask"));
}

TEST_F(Commands, LightingPreset) {
  struct Case {
    std::vector<OSCArgument> args;
    const char* expected;  // null: unchanged
  };
  const Case cases[] = {
      {{std::string("soft front")}, "Soft Front"},
      {{std::string("SIDELIGHT")}, "Side Light"},
      {{2.6f}, "Top Light"},
      {{-0.4f}, "Theatrical"},
      {{int32_t{5}}, "Flat Even"},
      {{4.5f}, "Flat Even"},
      {{6.0f}, nullptr},
      {{std::string("custom")}, nullptr},
      {{std::string("2.6")}, nullptr},
      {{notANumber}, nullptr},
      {{1e30f}, nullptr},
      {{}, nullptr},
      {{false}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(oscArgumentsText(c.args));
    LightingSettings custom = LightingSettings::theatrical();
    custom.preset = "Custom";
    custom.key = 2.0;
    state.lighting = custom;
    run("/lighting/preset", c.args);
    if (!c.expected) {
      EXPECT_EQ(state.lighting(), custom);
      continue;
    }
    EXPECT_EQ(state.lighting(), *LightingSettings::presetMatching(c.expected));
    EXPECT_EQ(state.lighting().preset, c.expected);
    EXPECT_EQ(storedLook(), state.lighting());
  }
}

TEST_F(Commands, LightValuesAreClampedNamedCustomAndStored) {
  using L = LightingSettings;
  struct Case {
    const char* address;
    double L::*field;
    double lo, hi;
  };
  const Case cases[] = {
      {"/larkspire/lighting/key", &L::key, 0, 3},
      {"/lighting/fill", &L::fill, 0, 3},
      {"/lighting/rim", &L::rim, 0, 3},
      {"/lighting/ambient", &L::ambient, 0, 3},
      {"/lighting/keyheight", &L::keyHeight, -3, 3},
      {"/lighting/keyside", &L::keySide, -3, 3},
      {"/larkspire/lighting/colour", &L::warmth, -1, 1},
      {"/lighting/shadow", &L::shadow, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    state.lighting = L::theatrical();
    run(c.address, {7.0f});
    L expected = L::theatrical();
    expected.*c.field = c.hi;
    expected.preset = "Custom";
    EXPECT_EQ(state.lighting(), expected);
    EXPECT_EQ(storedLook(), expected);
    run(c.address, {-7.0});
    expected.*c.field = c.lo;
    EXPECT_EQ(state.lighting(), expected);
    run(c.address, {0.25f});
    expected.*c.field = 0.25;
    EXPECT_EQ(state.lighting(), expected);

    // Nothing without a finite number: the look and the store stay as they were.
    const uint64_t writes = store.writeCount();
    for (std::vector<OSCArgument> args :
         {std::vector<OSCArgument>{}, {notANumber}, {-infinity}, {std::string("1")}, {true}})
      run(c.address, args);
    EXPECT_EQ(state.lighting(), expected);
    EXPECT_EQ(store.writeCount(), writes);
  }

  state.lightIntensity = 3.0f;
  run("/lighting/reset");
  EXPECT_EQ(state.lighting(), L::theatrical());
  EXPECT_EQ(state.lightIntensity(), 1.2f);
  EXPECT_EQ(storedLook(), L::theatrical());
}

TEST_F(Commands, Toggles) {
  state.isSyphonActive = false;
  run("/syphon");
  EXPECT_TRUE(state.isSyphonActive());
  run("/syphon");
  EXPECT_FALSE(state.isSyphonActive());
  run("/syphon", {true});
  EXPECT_TRUE(state.isSyphonActive());
  run("/syphon", {true});
  EXPECT_TRUE(state.isSyphonActive());
  run("/syphon", {int32_t{0}});
  EXPECT_FALSE(state.isSyphonActive());
  run("/syphon", {std::string("1")});  // a text toggles
  EXPECT_TRUE(state.isSyphonActive());
  run("/syphon", {0.51f});
  EXPECT_TRUE(state.isSyphonActive());
  run("/syphon", {0.5f});
  EXPECT_FALSE(state.isSyphonActive());

  run("/NDI", {1.0f});
  EXPECT_TRUE(state.isNDIActive());
  EXPECT_EQ(store.object("ndiOutputEnabled"), DefaultsValue(true));

  // The cue switch goes through the show state's setter: stored, and the status follows.
  run("/osc/enable", {false});
  EXPECT_FALSE(state.isOSCEnabled());
  EXPECT_FALSE(state.oscEnabledMirror.load());
  EXPECT_EQ(store.object("isOSCEnabled"), DefaultsValue(false));
  EXPECT_EQ(state.oscStatus(), "OSC cues: disabled");
}

// A non-finite number is no number: the switches toggle and the rotation lock stays as it is.
TEST_F(Commands, NonFiniteOnOffArgumentsCountAsNone) {
  using S = FaceTrackingState;
  const std::pair<const char*, Published<bool> S::*> toggles[] = {
      {"/larkspire/syphon", &S::isSyphonActive},
      {"/larkspire/ndi", &S::isNDIActive},
      {"/larkspire/osc", &S::isOSCEnabled},
  };
  for (const OSCArgument& argument :
       {OSCArgument(notANumber), OSCArgument(infinity), OSCArgument(-infinity), OSCArgument(1e300)}) {
    SCOPED_TRACE(oscArgumentText(argument));
    for (const auto& [address, field] : toggles) {
      SCOPED_TRACE(address);
      for (const bool before : {false, true}) {
        state.*field = before;
        run(address, {argument});
        EXPECT_EQ((state.*field)(), !before);
      }
    }
    for (const bool before : {false, true}) {
      state.lockRotation = before;
      run("/lockrotation", {argument});
      EXPECT_EQ(state.lockRotation(), before);
    }
  }
}

TEST_F(Commands, CuesSwitchCharacterFirstAndUseDefaultOrGivenDuration) {
  state.characterModel = CharacterModelType::theatricalMask;
  run("/larkspire/ghost/spin");
  EXPECT_EQ(state.characterModel(), CharacterModelType::cartoonGhost);
  ASSERT_TRUE(player.activeCue().has_value());
  EXPECT_EQ(*player.activeCue(), AnimationCue(AnimationCue::Case::ghostSpin, 2.0));
  player.sample(now + 1.99);
  EXPECT_TRUE(player.activeCue().has_value());
  player.sample(now + 2.0);
  EXPECT_FALSE(player.activeCue().has_value());

  // Below the floor: carried as sent, played for the floor.
  run("/ghost/pirouette", {0.1f});
  EXPECT_EQ(player.activeCue()->carriedDuration(), static_cast<double>(0.1f));
  player.sample(now + 0.49);
  EXPECT_TRUE(player.activeCue().has_value());
  player.sample(now + 0.5);
  EXPECT_FALSE(player.activeCue().has_value());

  // A NaN duration passes to the player, which plays the floor; a text gives the default.
  run("/ghost/spin", {notANumber});
  EXPECT_EQ(player.activeCue()->duration(), 0.5);
  run("/ghost/spin", {std::string("3")});
  EXPECT_EQ(player.activeCue()->carriedDuration(), 2.0);

  // Already the ghost: the character is not assigned again.
  int notified = 0;
  auto sub = state.characterModel.subscribe([&](const CharacterModelType&) { ++notified; });
  run("/ghost/boo");
  EXPECT_EQ(notified, 0);
  run("/nod");
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(state.characterModel(), CharacterModelType::theatricalMask);
  EXPECT_EQ(player.activeCueName(), "Mask Nod");

  // Every cue command plays its own cue with the default duration of the cue table.
  for (AnimationCue::Case c : AnimationCue::allCases()) {
    const OSCCommand* command = OSCCommandCatalog::find(AnimationCue::remoteAddress(c));
    ASSERT_NE(command, nullptr) << AnimationCue::remoteAddress(c);
    run(std::string(AnimationCue::remoteAddress(c)));
    ASSERT_TRUE(player.activeCue().has_value());
    EXPECT_EQ(*player.activeCue(), AnimationCue(c, AnimationCue::defaultDuration(c)));
    const bool ghostCue = command->group == "Ghost Animations (Cartoon Ghost)";
    EXPECT_EQ(state.characterModel(),
              ghostCue ? CharacterModelType::cartoonGhost : CharacterModelType::theatricalMask);
  }
}

TEST_F(Commands, ResetsStopCues) {
  state.globalSensitivity = 3.0f;
  state.smoothing = 0.9f;
  state.maskOpacity = 0.2f;
  state.lightIntensity = 2.0f;
  state.isCalibrated = true;
  run("/ghost/flyin");
  run("/reset");
  EXPECT_FALSE(player.activeCue().has_value());
  EXPECT_EQ(player.sample(now + 0.01), AnimationOutput::neutral) << "no fade";
  EXPECT_EQ(state.globalSensitivity(), 1.0f);
  EXPECT_EQ(state.smoothing(), 0.45f);
  EXPECT_EQ(state.maskOpacity(), 1.0f);
  EXPECT_FALSE(state.isCalibrated());
  EXPECT_EQ(state.lightIntensity(), 2.0f);
  EXPECT_EQ(state.characterModel(), CharacterModelType::cartoonGhost);

  // The ghost's reset fades a mask cue too, and leaves the character alone.
  run("/mask/bow");
  now += 1.0;
  run("/ghost/stop");
  EXPECT_FALSE(player.activeCue().has_value());
  EXPECT_EQ(player.activeCueName(), "Idle");
  EXPECT_EQ(state.characterModel(), CharacterModelType::theatricalMask);
  EXPECT_NE(player.sample(now + 0.1), AnimationOutput::neutral);
  EXPECT_EQ(player.sample(now + 0.35), AnimationOutput::neutral);

  // After the fly-out the ghost is offstage until a reset brings it back at once.
  run("/ghost/out");
  player.sample(now + 10);
  EXPECT_EQ(player.activeCueName(), "Offstage");
  EXPECT_EQ(player.sample(now + 10).opacityMultiplier, 0.0f);
  now += 10;
  run("/larkspire/mask/stop");
  EXPECT_EQ(player.sample(now).opacityMultiplier, 1.0f);
  EXPECT_EQ(player.activeCueName(), "Idle");
}

}  // namespace
}  // namespace larkspire
