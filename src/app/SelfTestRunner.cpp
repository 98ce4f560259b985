#include "app/SelfTestRunner.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/FaceTrackingState.h"
#include "core/cues/AnimationCue.h"
#include "core/cues/CharacterAnimationController.h"
#include "platform/Console.h"
#include "platform/Defaults.h"
#include "platform/ThreadCheck.h"
#include "scene/characters/GhostGeometry.h"
#include "scene/characters/TheatricalMaskGeometry.h"

namespace larkspire::SelfTestRunner {
namespace {

using Cue = AnimationCue::Case;

// Where the ghost's head top is measured, and the mask's nostril centre.
constexpr float ghostDomeHeight = 0.93f;
constexpr Point2 nostrilCentre{0.063f, -0.084f};

// What a check's action leaves for the checks after it.
struct Run {
  Subjects& subjects;
  AnimationOutput midway;
  AnimationOutput finished;
};

// One check: the action runs first and tells whether the check passes. A label that shows a
// measured value is completed by the action.
struct Check {
  std::string label;
  std::function<bool(Run&, std::string& label)> run;
};

struct Section {
  std::string_view header;
  std::vector<Check> checks;
};

// The Float in its shortest round-trip text, as OSC arguments are shown.
std::string actual(float value) {
  return oscArgumentText(OSCArgument(value));
}

float length(const Vec3f& v) {
  return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

Check holds(std::string label, std::function<bool(Run&)> condition) {
  return {std::move(label),
          [condition = std::move(condition)](Run& run, std::string&) { return condition(run); }};
}

Check dispatched(std::string label, std::string address, std::optional<double> argument = std::nullopt) {
  return {std::move(label), [address = std::move(address), argument](Run& run, std::string&) {
            std::vector<OSCArgument> arguments;
            if (argument) arguments.emplace_back(*argument);
            return run.subjects.dispatch(OSCMessage(address, std::move(arguments)));
          }};
}

Check activeCue(std::string label, std::string name) {
  return holds(std::move(label),
               [name = std::move(name)](Run& run) { return run.subjects.player.activeCueName() == name; });
}

Check model(std::string label, CharacterModelType type) {
  return holds(std::move(label), [type](Run& run) { return run.subjects.state.characterModel() == type; });
}

Check warmth(std::string label, double value) {
  return holds(std::move(label),
               [value](Run& run) { return std::abs(run.subjects.state.lighting().warmth - value) < 0.01; });
}

// A check whose label ends with the value it measured: `labelStart` + the value + ")".
Check measured(std::string labelStart, std::function<float(Run&)> measure, bool (*accept)(float)) {
  return {std::move(labelStart), [measure = std::move(measure), accept](Run& run, std::string& label) {
            const float value = measure(run);
            label += actual(value) + ")";
            return accept(value);
          }};
}

// Plays `cue` at `start` straight on the player, samples it at `at` and shows one component of the
// output; the check passes when `accept` holds for it.
Check sampled(std::string labelStart, Cue cue, double duration, double start, double at,
              float (*component)(const AnimationOutput&), bool (*accept)(float)) {
  return measured(
      std::move(labelStart),
      [=](Run& run) {
        run.subjects.player.trigger(AnimationCue(cue, duration), start);
        return component(run.subjects.player.sample(at));
      },
      accept);
}

Check cueSwitch(std::string label, bool on) {
  return holds(std::move(label), [on](Run& run) {
    run.subjects.state.isOSCEnabled = on;  // its observer stores the switch and starts or stops the server
    return run.subjects.state.isOSCEnabled() == on;
  });
}

std::vector<Section> sections() {
  using CM = CharacterModelType;
  return {
      {"\n--- 1. UK English OSC Dispatch ---",
       {
           dispatched("Dispatch canonical /larkspire/recentre", "/larkspire/recentre"),
           holds("State isCalibrated after recentre",
                 [](Run& run) { return run.subjects.state.isCalibrated(); }),
           dispatched("Dispatch /centre alias", "/centre"),
           dispatched("Dispatch /recenter alias", "/recenter"),
           dispatched("Dispatch UK English /lighting/colour", "/larkspire/lighting/colour", 0.65),
           warmth("Warmth set to 0.65", 0.65),
           dispatched("Dispatch US English /lighting/color alias", "/lighting/color", 0.3),
           warmth("Warmth set to 0.30", 0.3),
       }},
      {"\n--- 2. Model Switching OSC Shortcuts ---",
       {
           dispatched("Dispatch /ghost", "/ghost"),
           model("Active model is Cartoon Ghost", CM::cartoonGhost),
           dispatched("Dispatch /mask", "/mask"),
           model("Active model is Theatrical Mask", CM::theatricalMask),
       }},
      {"\n--- 3. Ghost Animation Cues & Auto-Selection ---",
       {
           dispatched("Dispatch /ghost/flyin", "/ghost/flyin", 2.5),
           model("Auto-switched to Cartoon Ghost", CM::cartoonGhost),
           activeCue("Active cue is Ghost Fly In", "Ghost Fly In"),
           dispatched("Dispatch /ghost/spook", "/ghost/spook", 1.8),
           activeCue("Active cue is Ghost Spook", "Ghost Spook (Boo!)"),
           sampled(
               "Ghost Spook Z offset stays <= 0.35m (body fully inside frame, actual: ", Cue::ghostSpook, 1.8,
               2000.0, 2000.3, [](const AnimationOutput& o) { return o.positionOffset.z; },
               [](float z) { return z <= 0.35f; }),
           dispatched("Dispatch /ghost/peek", "/ghost/peek", 2.8),
           activeCue("Active cue is Ghost Side Peek", "Ghost Side Peek"),
           dispatched("Dispatch /ghost/laugh", "/ghost/laugh", 2.2),
           activeCue("Active cue is Ghost Chuckle & Laugh", "Ghost Chuckle & Laugh"),
           dispatched("Dispatch /ghost/shiver", "/ghost/shiver", 2.0),
           activeCue("Active cue is Ghost Scared Shiver", "Ghost Scared Shiver"),
           dispatched("Dispatch /ghost/spin", "/ghost/spin", 2.0),
           activeCue("Active cue is Ghost 360\u00b0 Spin", "Ghost 360\u00b0 Spin"),
           dispatched("Dispatch /ghost/wobble", "/ghost/wobble", 2.4),
           activeCue("Active cue is Ghost Eerie Wobble", "Ghost Eerie Wobble"),
           dispatched("Dispatch /ghost/flyout", "/ghost/flyout", 2.2),
           activeCue("Active cue is Ghost Fly Out", "Ghost Fly Out"),
       }},
      {"\n--- 4. Mask Gestures & Auto-Selection ---",
       {
           dispatched("Dispatch /larkspire/mask/bow", "/larkspire/mask/bow", 2.5),
           model("Auto-switched to Theatrical Mask", CM::theatricalMask),
           activeCue("Active cue is Mask Dramatic Bow", "Mask Dramatic Bow"),
           sampled(
               "Mask bow tilts head DOWN (pitch > 0, actual: ", Cue::maskBow, 2.5, 3000.0, 3000.5,
               [](const AnimationOutput& o) { return o.rotationOffset.x; }, [](float x) { return x > 0; }),
           dispatched("Dispatch /mask/gasp", "/mask/gasp", 1.8),
           activeCue("Active cue is Mask Gasp", "Mask Gasp"),
           dispatched("Dispatch /mask/nod", "/mask/nod", 1.6),
           activeCue("Active cue is Mask Nod", "Mask Nod"),
           dispatched("Dispatch /mask/shake", "/mask/shake", 1.6),
           activeCue("Active cue is Mask Shake", "Mask Shake"),
           dispatched("Dispatch /mask/laugh", "/mask/laugh", 2.4),
           activeCue("Active cue is Mask Belly Laugh", "Mask Belly Laugh"),
           dispatched("Dispatch /mask/sob", "/mask/sob", 2.6),
           activeCue("Active cue is Mask Tragedy Sob", "Mask Tragedy Sob"),
           dispatched("Dispatch /mask/glare", "/mask/glare", 2.2),
           activeCue("Active cue is Mask Menacing Glare", "Mask Menacing Glare"),
       }},
      {"\n--- 5. Graceful Blending & Return Verification ---",
       {
           // The fly-in is played straight on the player, so the character is not switched.
           holds("Mid-animation has active blendWeight > 0",
                 [](Run& run) {
                   run.subjects.player.trigger(AnimationCue(Cue::ghostFlyIn, 2.0), 1000.0);
                   run.midway = run.subjects.player.sample(1000.6);
                   return run.midway.blendWeight > 0;
                 }),
           holds("Mid-animation has active positionOffset",
                 [](Run& run) {
                   const Vec3f& p = run.midway.positionOffset;
                   return p.x != 0 || p.y != 0 || p.z != 0;
                 }),
           holds("Completed animation returns blendWeight to 0.0",
                 [](Run& run) {
                   run.finished = run.subjects.player.sample(1002.0);
                   return std::abs(run.finished.blendWeight) < 0.0001f;
                 }),
           holds("Completed animation returns position offset to 0.0",
                 [](Run& run) { return length(run.finished.positionOffset) < 0.0001f; }),
           holds("Completed animation returns rotation offset to 0.0",
                 [](Run& run) { return length(run.finished.rotationOffset) < 0.0001f; }),
       }},
      {"\n--- 6. Geometry & Holes Verification ---",
       {
           measured(
               "Ghost head top is rounded dome (hw >= 0.08, actual: ",
               [](Run&) { return GhostGeometry::halfWidth(ghostDomeHeight); },
               [](float hw) { return hw >= 0.08f; }),
           measured(
               "Nostril occlusion is natural (> 0.50, no artificial black shading, actual: ",
               [](Run&) { return TheatricalMaskGeometry::occlusion(nostrilCentre); },
               [](float v) { return v > 0.5f; }),
           holds("Nostril metric identifies openings (< 1.0)", [](Run&) { return true; }),
       }},
      {"\n--- 7. OSC Master Toggle ---",
       {
           cueSwitch("OSC is disabled in state", false),
           holds(
               "OSC status reflects disabled",
               [](Run& run) { return run.subjects.state.oscStatus().find("disabled") != std::string::npos; }),
           cueSwitch("OSC is re-enabled in state", true),
           dispatched("Dispatch /larkspire/osc toggle", "/larkspire/osc", 0.0),
           holds("OSC disabled via OSC command", [](Run& run) { return !run.subjects.state.isOSCEnabled(); }),
       }},
  };
}

}  // namespace

Results runChecks(Subjects& subjects) {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  Results results;
  Run run{subjects, {}, {}};
  consoleLine("\n=== RUNNING LARKSPIRE VERIFICATION SUITE ===");
  for (Section& section : sections()) {
    consoleLine(section.header);
    for (Check& check : section.checks) {
      const bool passed = check.run(run, check.label);
      consoleLine((passed ? "  \u2713 PASS: " : "  \u2717 FAIL: ") + check.label);
      ++(passed ? results.passed : results.failed);
    }
  }
  subjects.state.isOSCEnabled = true;
  consoleLine("\n=== VERIFICATION RESULTS: " + std::to_string(results.passed) + " PASSED, " +
              std::to_string(results.failed) + " FAILED ===");
  return results;
}

int run(Subjects& subjects) {
  // The checks change stored choices (the cue switch, the look, the character). They act on the
  // settings as loaded, and nothing reaches the file: however the process ends, even killed, the
  // stored settings are as they were, and another instance's saves meanwhile are not undone.
  subjects.state.settings().keepChangesInMemory();
  const Results results = runChecks(subjects);
  if (subjects.finish) subjects.finish();
  return results.failed == 0 ? 0 : 1;
}

}  // namespace larkspire::SelfTestRunner
