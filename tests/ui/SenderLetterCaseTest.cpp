// A sender that writes the ARKit names in another letter case ("JawOpen", as VMC-style senders do)
// drives the same shapes as one that writes them exactly: the show state, the mix into both
// characters' morph targets, the wireframe preview, the meters and the calibration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "UITestSupport.h"
#include "core/ARKitBlendShape.h"
#include "core/FaceTrackingState.h"
#include "core/TrackingWeights.h"
#include "platform/ASCII.h"
#include "scene/MaskSceneManager.h"
#include "scene/WireframeTrackerScene.h"
#include "ui/BlendshapeMeters.h"
#include "ui/MeterBar.h"

namespace larkspire {
namespace {

std::string pascalCase(std::string_view name) {
  std::string out(name);
  out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Frame `frame` of a face that gives every ARKit name a weight of its own.
TrackingWeights packet(int frame, bool pascal) {
  TrackingWeights w;
  std::size_t i = 0;
  for (std::string_view name : arkit::rawValues)
    w.set(pascal ? pascalCase(name) : std::string(name),
          0.1f + 0.012f * static_cast<float>(i++) + 0.03f * frame);
  return w;
}

std::string text(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.9g", v);
  return buffer;
}

// What a PascalCase sender's face did to everything that shows it, against a sender of the exact
// names: the faults found, and every target weight as text (the same in every process).
struct Observed {
  std::vector<std::string> faults;
  std::string weights;
};

Observed observe() {
  Observed o;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) o.faults.push_back(what);
  };
  larkspire::testing::TestShow sentShow, exactShow;
  FaceTrackingState& sent = sentShow.state();
  FaceTrackingState& exact = exactShow.state();
  auto nextFrame = [&] { exactShow.now = sentShow.now += 1.0 / 60; };
  for (int frame = 0; frame < 3; ++frame) {
    nextFrame();
    const TrackingWeights pascal = packet(frame, true), exactNames = packet(frame, false);
    sent.ingestPacket(&pascal, std::nullopt, std::nullopt, "10.0.0.9:5000");
    exact.ingestPacket(&exactNames, std::nullopt, std::nullopt, "10.0.0.9:5000");
  }
  check(sent.rawBlendshapes() == exact.rawBlendshapes(), "raw weights differ from the exact names'");
  check(sent.blendshapes() == exact.blendshapes(), "processed weights differ from the exact names'");
  auto expected = [&](std::string_view name) {
    auto it = exact.blendshapes().find(name);
    return it == exact.blendshapes().end() ? -1.0f : it->second;
  };

  MaskSceneManager characters(
      sent, MaskSceneManager::CharacterBuilders::production(),
      [](double) { return AnimationOutput::neutral; }, [] { return 100.0; });
  for (CharacterModelType model : {CharacterModelType::theatricalMask, CharacterModelType::cartoonGhost}) {
    sent.characterModel = model;
    characters.updateTracking(sent);
    const std::string who(charactermodel::rawValue(model));
    int moved = 0;
    for (std::string_view name : arkit::rawValues) {
      auto target = characters.targetNameToIndex.find(asciiLowercase(name));
      if (target == characters.targetNameToIndex.end()) continue;
      const double w = characters.morpher->weight(static_cast<std::size_t>(target->second));
      check(w == static_cast<double>(expected(name)),
            who + " target " + std::string(name) + " at " + text(w));
      moved += w > 0;
      o.weights += who + " " + std::string(name) + " " + text(w) + "\n";
    }
    check(moved == static_cast<int>(characters.targetNameToIndex.size()),
          who + ": " + std::to_string(moved) + " of " + std::to_string(characters.targetNameToIndex.size()) +
              " targets moved");
  }

  WireframeTrackerScene wire;
  wire.update(sent);
  for (std::size_t i = 0; i < wire.wireframeShapeNames.size(); ++i) {
    const std::string& name = wire.wireframeShapeNames[i];
    const double w = wire.wireframeMorpher->weight(i);
    check(w == static_cast<double>(expected(name)) && w > 0, "wireframe " + name + " at " + text(w));
    o.weights += "wireframe " + name + " " + text(w) + "\n";
  }

  ui::BlendshapeMeters meters(sent);
  meters.resize(400, 600);
  meters.show();
  meters.setExpanded(true);
  meters.refreshNow();
  larkspire::testing::settle();
  for (ui::BlendshapeMeterRow* row : meters.fullRows()) {
    const float raw = exact.rawBlendshapes().at(row->key());
    const auto level = row->bar()->geometryNow().level;
    const auto want = ui::MeterBar::layout(row->bar()->barWidth(), raw, 0, 1).level;
    check(level && want && level->width() == want->width(), "meter bar " + row->key());
    check(row->valueLabel()->text().toStdString() == ui::formatNumber("%.2f", expected(row->key())),
          "meter value " + row->key() + " shows " + row->valueLabel()->text().toStdString());
  }

  sent.setFloorsFromCurrentPose();
  exact.setFloorsFromCurrentPose();
  check(sent.blendshapeRanges() == exact.blendshapeRanges(), "floors from the pose differ");
  nextFrame();
  const TrackingWeights pascal = packet(3, true), exactNames = packet(3, false);
  sent.ingestPacket(&pascal, std::nullopt, std::nullopt, "10.0.0.9:5000");
  exact.ingestPacket(&exactNames, std::nullopt, std::nullopt, "10.0.0.9:5000");
  check(sent.blendshapes() == exact.blendshapes(), "calibrated weights differ from the exact names'");
  return o;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace

// The name hash is seeded per process, and the order of the weights with it: twenty fresh
// processes (the test program run again) see the same.
TEST(SenderLetterCase, PascalCaseNamesMoveEveryTargetAndMeterTheyName) {
  const Observed here = observe();
  EXPECT_TRUE(here.faults.empty()) << here.faults.size() << " faults:\n" << joined(here.faults);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 20; ++run)
    EXPECT_EXIT(
        {
          const Observed there = observe();
          std::fputs(("weights:\n" + there.weights + "faults:\n" + joined(there.faults) + "end\n").c_str(),
                     stderr);
          std::fflush(stderr);
          // Without exit handlers: the application object, never destroyed in the child, would
          // count as leaked.
          std::_Exit(there.faults.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), ::testing::HasSubstr("weights:\n" + here.weights + "faults:\nend\n"))
        << "run " << run;
}

}  // namespace larkspire
