// The snapshot mode as the program runs it ("--snapshot DIR [--ghost]") with no display: the 26
// images with their names, sizes and lines, what the poses, looks and detail levels show, and the
// stored settings it puts back. Each character is rendered once for all the checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "ChildProcess.h"
#include "PngFile.h"
#include "TestSupport.h"
#include "core/LightingSettings.h"
#include "platform/Defaults.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::PngImage;
using testing::TempDir;

// The scene's background, opaque grey 0.1, in 8 bits.
constexpr uint8_t backgroundGrey = 26;

const std::vector<std::string> poseNames = {"1_neutral",      "2_smile",
                                            "3_jaw_open",     "4_angry_blink",
                                            "5_surprise",     "7_wide_O",
                                            "8_profile",      "9_profile_up",
                                            "6_turned",       "10_arkit_smile",
                                            "11_arkit_laugh", "12_arkit_talk",
                                            "13_back",        "14_back_three_quarter"};
const std::vector<std::string> lookNames = {"light_0_Theatrical", "light_1_SoftFront", "light_2_UnderLight",
                                            "light_3_TopLight",   "light_4_SideLight", "light_5_FlatEven"};
const std::vector<std::pair<std::string, int>> trackerNames = {
    {"tracker_simple", 8}, {"tracker_standard", 23}, {"tracker_detailed", 53}, {"tracker_many", 480}};

// One run of the program in a sandbox of its own, with the settings stored before it.
struct SnapshotRun {
  TempDir sandbox;
  fs::path settings = sandbox.path() / "defaults.json";
  fs::path output = sandbox.path() / "missing" / "parents" / "out";  // made with its parents
  ChildResult result;
  std::map<std::string, DefaultsValue> storedBefore;
  std::map<std::string, PngImage> images;  // by file name

  void run(bool ghost) {
    for (std::string key : {"characterModel", "trackingDetail", "lightingSettings"})
      if (auto value = Defaults(settings).object(key)) storedBefore.emplace(key, *value);
    std::vector<std::string> arguments = {"--snapshot", output.string()};
    if (ghost) arguments.push_back("--ghost");
    // No display and no platform chosen: the interface shots fall back to the offscreen platform.
    result = testing::runChild(LARKSPIRE_BINARY, arguments,
                               {{"LARKSPIRE_DEFAULTS", settings.string()},
                                {"DISPLAY", ""},
                                {"WAYLAND_DISPLAY", ""},
                                {"QT_QPA_PLATFORM", ""},
                                {"HOME", sandbox.path().string()},
                                {"XDG_RUNTIME_DIR", sandbox.path().string()}});
    for (const auto& entry : fs::directory_iterator(output))
      if (auto image = testing::readPng(entry.path().string()))
        images.emplace(entry.path().filename().string(), std::move(*image));
  }

  const PngImage& image(const std::string& name) const {
    static const PngImage none;
    const auto it = images.find(name + ".png");
    return it == images.end() ? none : it->second;
  }
};

bool samePixels(const PngImage& a, const PngImage& b) {
  return a.width == b.width && a.height == b.height && a.rgba == b.rgba;
}

void expectEveryImageWithItsLine(SnapshotRun* mask, SnapshotRun* ghost) {
  for (SnapshotRun* run : {mask, ghost}) {
    SCOPED_TRACE(run == mask ? "mask" : "ghost");
    EXPECT_EQ(run->result.exitStatus, 0) << run->result.errors;
    const std::string dir = run->output.string() + "/";
    std::vector<std::string> expected;
    std::map<std::string, std::pair<int, int>> sizes;
    for (const auto& name : poseNames) expected.push_back("[MaskSnapshot] Wrote " + dir + name + ".png");
    for (const auto& name : lookNames) expected.push_back("[MaskSnapshot] Wrote " + dir + name + ".png");
    for (const auto& name : poseNames) sizes[name + ".png"] = {900, 1000};
    for (const auto& name : lookNames) sizes[name + ".png"] = {900, 1000};
    expected.push_back("[MaskSnapshot] Wrote " + dir + "ui_lighting.png");
    expected.push_back("[MaskSnapshot] Wrote " + dir + "ui_osc_commands.png");
    sizes["ui_lighting.png"] = {400, 480};
    sizes["ui_osc_commands.png"] = {720, 600};
    for (const auto& [name, points] : trackerNames) {
      expected.push_back("[MaskSnapshot] Wrote " + dir + name + ".png (" + std::to_string(points) +
                         " points)");
      sizes[name + ".png"] = {900, 1000};
    }
    // Neither character lacks a morph target that a pose names: no "Unknown blendshape" line.
    EXPECT_EQ(testing::splitLines(run->result.output), expected);

    std::set<std::string> written;
    for (const auto& entry : fs::directory_iterator(run->output)) written.insert(entry.path().filename());
    std::set<std::string> names;
    for (const auto& [name, size] : sizes) names.insert(name);
    EXPECT_EQ(written, names);
    for (const auto& [name, size] : sizes) {
      const auto it = run->images.find(name);
      ASSERT_NE(it, run->images.end()) << name;
      EXPECT_EQ(std::pair(it->second.width, it->second.height), size) << name;
    }
  }
}

void expectPosesAndLooksShowWhatTheyName(SnapshotRun* mask, SnapshotRun* ghost) {
  for (SnapshotRun* run : {mask, ghost}) {
    SCOPED_TRACE(run == mask ? "mask" : "ghost");
    const PngImage& neutral = run->image("1_neutral");
    ASSERT_EQ(neutral.width, 900);
    // Opaque grey 0.1 around the character, the character in the middle.
    for (auto [x, y] : {std::pair{0, 0}, {899, 0}, {0, 999}, {899, 999}})
      EXPECT_EQ(std::vector<uint8_t>(neutral.pixel(x, y), neutral.pixel(x, y) + 4),
                (std::vector<uint8_t>{backgroundGrey, backgroundGrey, backgroundGrey, 255}));
    EXPECT_GT(coveredWidth(neutral, 500, backgroundGrey), 300);
    // Every other pose has weights or a turn of its own.
    for (std::size_t i = 1; i < poseNames.size(); ++i)
      EXPECT_FALSE(samePixels(run->image(poseNames[i]), neutral)) << poseNames[i];
    for (std::size_t i = 0; i < lookNames.size(); ++i)
      for (std::size_t j = i + 1; j < lookNames.size(); ++j)
        EXPECT_FALSE(samePixels(run->image(lookNames[i]), run->image(lookNames[j])))
            << lookNames[i] << " vs " << lookNames[j];
  }
  // Turned 1.3 radians about the vertical axis, the mask shows its narrow side.
  EXPECT_LT(coveredWidth(mask->image("8_profile"), 500, backgroundGrey),
            coveredWidth(mask->image("1_neutral"), 500, backgroundGrey) * 4 / 5);
  // The looks show the neutral front view with nothing left of the poses before them: under the
  // stored look of the poses (the mask's run) the first look is the neutral pose exactly; under a
  // look of the operator's own it is not.
  EXPECT_TRUE(samePixels(mask->image("light_0_Theatrical"), mask->image("1_neutral")));
  EXPECT_FALSE(samePixels(ghost->image("light_0_Theatrical"), ghost->image("1_neutral")));
  EXPECT_FALSE(samePixels(ghost->image("1_neutral"), mask->image("1_neutral")));
}

void expectInterfaceShotsAndWireframe(SnapshotRun* mask, SnapshotRun* ghost) {
  for (SnapshotRun* run : {mask, ghost}) {
    SCOPED_TRACE(run == mask ? "mask" : "ghost");
    // The panels stand on opaque sRGB white 0.17.
    for (const char* name : {"ui_lighting", "ui_osc_commands"}) {
      const PngImage& shot = run->image(name);
      ASSERT_GT(shot.width, 0) << name;
      const uint8_t* corner = shot.pixel(0, shot.height - 1);
      EXPECT_EQ(std::vector<uint8_t>(corner, corner + 4), (std::vector<uint8_t>{43, 43, 43, 255})) << name;
    }
    // More landmarks at each level.
    for (std::size_t i = 0; i + 1 < trackerNames.size(); ++i)
      EXPECT_FALSE(samePixels(run->image(trackerNames[i].first), run->image(trackerNames[i + 1].first)));
  }
  // The wireframe follows the show state, not the rendered character; the lighting panel shows the
  // stored look.
  for (const auto& [name, points] : trackerNames)
    EXPECT_TRUE(samePixels(mask->image(name), ghost->image(name))) << name;
  EXPECT_FALSE(samePixels(mask->image("ui_lighting"), ghost->image("ui_lighting")));
}

// Rendered on an opaque background, every pixel is opaque, the silhouette's edges included.
void expectRenderedImagesOpaque(SnapshotRun* mask, SnapshotRun* ghost) {
  for (SnapshotRun* run : {mask, ghost}) {
    SCOPED_TRACE(run == mask ? "mask" : "ghost");
    std::vector<std::string> names = poseNames;
    names.insert(names.end(), lookNames.begin(), lookNames.end());
    for (const auto& [name, points] : trackerNames) names.push_back(name);
    for (const std::string& name : names) {
      const PngImage& image = run->image(name);
      ASSERT_GT(image.width, 0) << name;
      int translucent = 0, lowest = 255;
      for (std::size_t i = 3; i < image.rgba.size(); i += 4) {
        translucent += image.rgba[i] < 255 ? 1 : 0;
        lowest = std::min<int>(lowest, image.rgba[i]);
      }
      EXPECT_EQ(translucent, 0) << name << ": lowest alpha " << lowest;
    }
  }
}

void expectStoredSettingsPutBack(SnapshotRun* mask, SnapshotRun* ghost) {
  for (SnapshotRun* run : {mask, ghost}) {
    SCOPED_TRACE(run == mask ? "mask" : "ghost");
    Defaults after(run->settings);
    for (const auto& [key, value] : run->storedBefore) EXPECT_EQ(after.object(key), value) << key;
    // Nothing stored the character: "--ghost" renders the ghost without choosing it.
    if (!run->storedBefore.contains("characterModel")) {
      EXPECT_FALSE(after.object("characterModel"));
    }
  }
  EXPECT_EQ(mask->storedBefore.size(), 2u);
  EXPECT_EQ(ghost->storedBefore.size(), 3u);
}

// One run of each character for all the checks: the mask, stored as the character, with the
// default look stored and the simplest detail; the ghost by option while the mask is stored, under
// a look of the operator's own.
TEST(SnapshotProgram, MaskAndGhost) {
  SnapshotRun mask;
  {
    Defaults store(mask.settings);
    LightingSettings::theatrical().save(store);
    store.set("trackingDetail", int64_t{0});
  }
  mask.run(false);
  SnapshotRun ghost;
  {
    Defaults store(ghost.settings);
    store.set("characterModel", std::string("theatrical_mask"));
    LightingSettings custom;
    custom.preset = "Custom";
    custom.warmth = 0.3;
    custom.keySide = -1.5;
    custom.save(store);
    store.set("trackingDetail", int64_t{1});
  }
  ghost.run(true);

  expectEveryImageWithItsLine(&mask, &ghost);
  expectPosesAndLooksShowWhatTheyName(&mask, &ghost);
  expectInterfaceShotsAndWireframe(&mask, &ghost);
  expectRenderedImagesOpaque(&mask, &ghost);
  expectStoredSettingsPutBack(&mask, &ghost);
}

}  // namespace
}  // namespace larkspire
