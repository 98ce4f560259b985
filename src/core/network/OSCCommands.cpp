// The 40 remote commands, in catalogue order, with their texts and handlers.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/FaceTrackingState.h"
#include "core/cues/AnimationCue.h"
#include "core/cues/CharacterAnimationController.h"
#include "core/network/OSCCommand.h"
#include "core/network/OSCCommandCatalog.h"
#include "platform/ASCII.h"

namespace larkspire {

namespace {

constexpr std::string_view calibrationGroup = OSCCommandCatalog::calibrationGroup;
constexpr std::string_view outputGroup = OSCCommandCatalog::outputGroup;
constexpr std::string_view lightingGroup = OSCCommandCatalog::lightingGroup;
constexpr std::string_view ghostGroup = OSCCommandCatalog::ghostGroup;
constexpr std::string_view maskGroup = OSCCommandCatalog::maskGroup;

double clampDouble(double v, double lo, double hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

OSCCommand make(std::string_view group, std::string address, std::vector<std::string> aliases,
                std::string arguments, std::string summary, OSCCommand::Handler handler) {
  return OSCCommand{std::string(group), std::move(address), std::move(arguments),
                    std::move(summary), std::move(aliases), std::move(handler)};
}

// A number clamped to lo…hi and assigned to one float field of the show state; nothing without
// a finite float argument.
OSCCommand::Handler clampedFloat(Published<float> FaceTrackingState::*field, double lo, double hi) {
  return [field, lo, hi](const OSCMessage& message, OSCCommandTarget& target) {
    if (auto f = finiteFloatArgument(message))
      (target.state.*field) = static_cast<float>(clampDouble(static_cast<double>(*f), lo, hi));
  };
}

void setModel(FaceTrackingState& state, CharacterModelType model) {
  state.characterModel = model;
}

void model(const OSCMessage& message, OSCCommandTarget& target) {
  if (auto text = message.stringValue()) {
    const std::string lower = asciiLowercase(*text);
    if (lower.find("ghost") != std::string::npos)
      setModel(target.state, CharacterModelType::cartoonGhost);
    else if (lower.find("mask") != std::string::npos || lower.find("theat") != std::string::npos)
      setModel(target.state, CharacterModelType::theatricalMask);
    return;
  }
  auto f = message.floatValue();
  if (!f) return;
  auto n = roundedInteger(*f);
  if (!n) return;
  setModel(target.state, *n == 1 ? CharacterModelType::cartoonGhost : CharacterModelType::theatricalMask);
}

void lightingPreset(const OSCMessage& message, OSCCommandTarget& target) {
  std::string text;
  if (auto s = message.stringValue()) {
    text = *s;
  } else {
    auto f = message.floatValue();
    if (!f) return;
    auto n = roundedInteger(*f);
    if (!n) return;
    text = std::to_string(*n);
  }
  if (auto look = LightingSettings::presetMatching(text)) target.state.lighting = *look;
}

std::string presetArgumentsText() {
  return "int 0 \u2013 " + std::to_string(LightingSettings::presetNames().size() - 1) + ", or name";
}

std::string presetSummaryText() {
  std::string out = "Load a lighting look: ";
  const auto& names = LightingSettings::presetNames();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(i) + " " + names[i];
  }
  return out + ".";
}

// A cue command: switch to the cue's character if another is shown, then play the cue with the
// float argument as its duration (as sent: the player raises it to the cue's floor) or the default.
// A cue's address and default duration come from the cue table.
OSCCommand cueCommand(std::string_view group, AnimationCue::Case kind, std::vector<std::string> aliases,
                      std::string summary, CharacterModelType character) {
  const double defaultDuration = AnimationCue::defaultDuration(kind);
  char defaultText[32];
  std::snprintf(defaultText, sizeof defaultText, "%.1f", defaultDuration);
  std::string arguments = std::string("none or float duration (default ") + defaultText + "s)";
  return make(group, std::string(AnimationCue::remoteAddress(kind)), std::move(aliases), std::move(arguments),
              std::move(summary),
              [kind, defaultDuration, character](const OSCMessage& message, OSCCommandTarget& target) {
                if (target.state.characterModel() != character) target.state.characterModel = character;
                auto f = message.floatValue();
                double duration = f ? static_cast<double>(*f) : defaultDuration;
                target.player.trigger(AnimationCue(kind, duration), target.now());
              });
}

void fadeBackToLive(const OSCMessage&, OSCCommandTarget& target) {
  target.player.reset(true, target.now());
}

}  // namespace

std::vector<OSCCommand> makeRemoteCommands() {
  using S = FaceTrackingState;
  using K = AnimationCue::Case;
  const auto ghost = CharacterModelType::cartoonGhost;
  const auto mask = CharacterModelType::theatricalMask;
  std::vector<OSCCommand> c;
  c.reserve(40);

  // Calibration & Tracking
  c.push_back(make(calibrationGroup, "/larkspire/recentre",
                   {"/larkspire/recenter", "/larkspire/centre", "/larkspire/center", "/recentre", "/recenter",
                    "/centre", "/center", "/zero"},
                   "none", "Recalibrate the performer's current pose as neutral.",
                   [](const OSCMessage&, OSCCommandTarget& t) { t.state.recentreNeutralPose(); }));
  c.push_back(
      make(calibrationGroup, "/larkspire/reset", {"/reset"}, "none",
           "Clear calibration and active animations; reset sensitivity, smoothing and opacity to defaults.",
           [](const OSCMessage&, OSCCommandTarget& t) {
             t.state.resetCalibration();
             t.state.globalSensitivity = 1.0f;
             t.state.smoothing = 0.45f;
             t.state.maskOpacity = 1.0f;
             t.player.reset(false, t.now());
           }));
  c.push_back(make(calibrationGroup, "/larkspire/sensitivity", {"/sensitivity"}, "float 0.1 \u2013 5.0",
                   "Expression sensitivity multiplier (1.0 = normal).",
                   clampedFloat(&S::globalSensitivity, 0.1, 5.0)));
  c.push_back(make(calibrationGroup, "/larkspire/smoothing", {"/smoothing"}, "float 0.0 \u2013 1.0",
                   "Jitter filter strength (higher = smoother but slower).",
                   clampedFloat(&S::smoothing, 0.0, 1.0)));
  c.push_back(make(calibrationGroup, "/larkspire/lockrotation", {"/lockrotation"}, "1 or 0",
                   "Lock (1) or unlock (0) the mask's rotation.",
                   [](const OSCMessage& m, OSCCommandTarget& t) {
                     if (auto on = onOffArgument(m)) t.state.lockRotation = *on;
                   }));
  c.push_back(make(calibrationGroup, "/larkspire/model", {"/model", "/larkspire/character", "/character"},
                   "theatrical_mask or cartoon_ghost (or 0 / 1)",
                   "Switch active 3D character avatar: 'theatrical_mask' (0) or 'cartoon_ghost' (1).",
                   model));
  c.push_back(make(
      calibrationGroup, "/larkspire/ghost", {"/ghost"}, "none",
      "Direct shortcut: switch active 3D character avatar to Cartoon Ghost.",
      [](const OSCMessage&, OSCCommandTarget& t) { setModel(t.state, CharacterModelType::cartoonGhost); }));
  c.push_back(make(
      calibrationGroup, "/larkspire/theatricalmask", {"/larkspire/mask", "/mask", "/theatricalmask"}, "none",
      "Direct shortcut: switch active 3D character avatar to Theatrical Mask.",
      [](const OSCMessage&, OSCCommandTarget& t) { setModel(t.state, CharacterModelType::theatricalMask); }));

  // Output
  c.push_back(make(outputGroup, "/larkspire/opacity", {"/opacity"}, "float 0.0 \u2013 1.0",
                   "Fade the mask in (1.0) or out (0.0).", clampedFloat(&S::maskOpacity, 0.0, 1.0)));
  c.push_back(OSCCommandCatalog::toggleCommand(
      "/larkspire/syphon", "Turn Syphon output on or off.", {"/syphon"},
      [](const S& s) { return s.isSyphonActive(); }, [](S& s, bool v) { s.isSyphonActive = v; }));
  c.push_back(OSCCommandCatalog::toggleCommand(
      "/larkspire/ndi", "Turn NDI output on or off.", {"/ndi"}, [](const S& s) { return s.isNDIActive(); },
      [](S& s, bool v) { s.isNDIActive = v; }));
  c.push_back(OSCCommandCatalog::toggleCommand(
      "/larkspire/osc", "Turn OSC remote cue reception on or off.",
      {"/osc", "/larkspire/osc/enable", "/osc/enable"}, [](const S& s) { return s.isOSCEnabled(); },
      [](S& s, bool v) { s.isOSCEnabled = v; }));

  // Lighting
  c.push_back(make(lightingGroup, "/larkspire/lighting", {"/lighting"}, "float 0.0 \u2013 5.0",
                   "Master light intensity (1.2 = default); scales every light.",
                   clampedFloat(&S::lightIntensity, 0.0, 5.0)));
  c.push_back(make(lightingGroup, "/larkspire/lighting/preset", {"/lighting/preset"}, presetArgumentsText(),
                   presetSummaryText(), lightingPreset));
  using L = LightingSettings;
  c.push_back(OSCCommandCatalog::lightCommand("/larkspire/lighting/key", "float 0.0 \u2013 3.0",
                                              "Key light level (front spotlight, casts the nose shadow).",
                                              0.0, 3.0, {"/lighting/key"}, &L::key));
  c.push_back(OSCCommandCatalog::lightCommand("/larkspire/lighting/fill", "float 0.0 \u2013 3.0",
                                              "Fill light level (soft light from above-left).", 0.0, 3.0,
                                              {"/lighting/fill"}, &L::fill));
  c.push_back(OSCCommandCatalog::lightCommand("/larkspire/lighting/rim", "float 0.0 \u2013 3.0",
                                              "Rim light level (top/back accent on the mask's edge).", 0.0,
                                              3.0, {"/lighting/rim"}, &L::rim));
  c.push_back(OSCCommandCatalog::lightCommand("/larkspire/lighting/ambient", "float 0.0 \u2013 3.0",
                                              "Ambient light level (soft all-round light).", 0.0, 3.0,
                                              {"/lighting/ambient"}, &L::ambient));
  c.push_back(
      OSCCommandCatalog::lightCommand("/larkspire/lighting/keyheight", "float -3.0 \u2013 3.0",
                                      "Key light height (negative = below the face, positive = above).", -3.0,
                                      3.0, {"/lighting/keyheight"}, &L::keyHeight));
  c.push_back(
      OSCCommandCatalog::lightCommand("/larkspire/lighting/keyside", "float -3.0 \u2013 3.0",
                                      "Key light sideways position (negative = left, positive = right).",
                                      -3.0, 3.0, {"/lighting/keyside"}, &L::keySide));
  c.push_back(OSCCommandCatalog::lightCommand(
      "/larkspire/lighting/warmth", "float -1.0 \u2013 1.0",
      "Colour temperature of key and fill (-1 cool, 0 neutral, +1 warm).", -1.0, 1.0,
      {"/lighting/warmth", "/larkspire/lighting/color", "/lighting/color", "/larkspire/lighting/colour",
       "/lighting/colour"},
      &L::warmth));
  c.push_back(OSCCommandCatalog::lightCommand("/larkspire/lighting/shadow", "float 0.0 \u2013 1.0",
                                              "Cast shadow darkness (0 = none, 1 = very dark).", 0.0, 1.0,
                                              {"/lighting/shadow"}, &L::shadow));
  c.push_back(make(lightingGroup, "/larkspire/lighting/reset", {"/lighting/reset"}, "none",
                   "Back to the Theatrical look at default master intensity.",
                   [](const OSCMessage&, OSCCommandTarget& t) {
                     t.state.lighting = LightingSettings::theatrical();
                     t.state.lightIntensity = 1.2f;
                   }));

  // Ghost Animations (Cartoon Ghost)
  c.push_back(
      cueCommand(ghostGroup, K::ghostFlyIn, {"/ghost/flyin", "/ghost/in", "/larkspire/ghost/in"},
                 "Ghost swoops in from the sky/background with eerie wobble and gracefully settles onto live "
                 "performer tracking.",
                 ghost));
  c.push_back(
      cueCommand(ghostGroup, K::ghostFlyOut, {"/ghost/flyout", "/ghost/out", "/larkspire/ghost/out"},
                 "Ghost swoops upwards and into the distance, fading out to black (remains offstage until "
                 "fly-in or reset).",
                 ghost));
  c.push_back(
      cueCommand(ghostGroup, K::ghostSpook, {"/ghost/spook", "/larkspire/ghost/boo", "/ghost/boo"},
                 "Sudden theatrical spook / boo jump towards camera with wide eyes and open jaw, then "
                 "gracefully relaxes back to live tracking.",
                 ghost));
  c.push_back(
      cueCommand(ghostGroup, K::ghostSpin, {"/ghost/spin", "/larkspire/ghost/pirouette", "/ghost/pirouette"},
                 "Ghost performs a 360\u00B0 pirouette spin while floating, smoothly re-aligning with live "
                 "head rotation.",
                 ghost));
  c.push_back(cueCommand(
      ghostGroup, K::ghostWobble,
      {"/ghost/wobble", "/ghost/hover", "/larkspire/ghost/hover", "/ghost/float", "/larkspire/ghost/float"},
      "Eerie undulating ghostly hover wave with wide curious eyes, smoothly settling back to live "
      "capture.",
      ghost));
  c.push_back(
      cueCommand(ghostGroup, K::ghostPeek, {"/ghost/peek"},
                 "Ghost glides to stage-left and peeks in curiously with tilted head, then glides back to "
                 "center tracking.",
                 ghost));
  c.push_back(
      cueCommand(ghostGroup, K::ghostLaugh, {"/ghost/laugh", "/ghost/chuckle", "/larkspire/ghost/chuckle"},
                 "Joyful ghost chuckle: bobs up and down with squinty eyes and wide laughing grin, then "
                 "relaxes back to live tracking.",
                 ghost));
  c.push_back(
      cueCommand(ghostGroup, K::ghostShiver, {"/ghost/shiver", "/ghost/scared", "/larkspire/ghost/scared"},
                 "Ghost gets the chills / spooked: trembles with rapid fright shiver and wide startled eyes, "
                 "then calms down.",
                 ghost));
  c.push_back(make(
      ghostGroup, "/larkspire/ghost/reset", {"/ghost/reset", "/ghost/stop", "/larkspire/ghost/stop"}, "none",
      "Stop any active ghost animation and smoothly cross-fade back to live tracking.", fadeBackToLive));

  // Mask Gestures (Theatrical Mask)
  c.push_back(cueCommand(
      maskGroup, K::maskBow, {"/mask/bow", "/larkspire/bow", "/bow"},
      "Dramatic respectful bow forward with closed eyes, smoothly rising back to live tracking.", mask));
  c.push_back(
      cueCommand(maskGroup, K::maskGasp, {"/mask/gasp", "/larkspire/gasp", "/gasp"},
                 "Theatrical gasp: head recoils back with wide eyes and dropped jaw, then relaxes back to "
                 "live tracking.",
                 mask));
  c.push_back(cueCommand(maskGroup, K::maskNod, {"/mask/nod", "/larkspire/nod", "/nod"},
                         "Theatrical double-nod of assent, smoothly returning to live performer tracking.",
                         mask));
  c.push_back(cueCommand(
      maskGroup, K::maskShake, {"/mask/shake", "/larkspire/shake", "/shake"},
      "Theatrical double head-shake side-to-side, smoothly returning to live performer tracking.", mask));
  c.push_back(
      cueCommand(maskGroup, K::maskLaugh, {"/mask/laugh", "/larkspire/laugh"},
                 "Theatrical comedy mask belly laugh: head tilts back with rhythmic pulses and wide grinning "
                 "mouth.",
                 mask));
  c.push_back(
      cueCommand(maskGroup, K::maskSob, {"/mask/sob", "/mask/weep", "/larkspire/weep"},
                 "Theatrical tragedy mask weeping: head drops in despair with deep sorrowful mouth and "
                 "furrowed brow.",
                 mask));
  c.push_back(
      cueCommand(maskGroup, K::maskGlare, {"/mask/glare", "/mask/scowl", "/larkspire/scowl"},
                 "Theatrical menacing scowl: head tilts forward in stern glare with intensely furrowed brow "
                 "and tight mouth.",
                 mask));
  c.push_back(make(maskGroup, "/larkspire/mask/reset", {"/mask/reset", "/mask/stop", "/larkspire/mask/stop"},
                   "none", "Stop any active mask gesture and smoothly cross-fade back to live tracking.",
                   fadeBackToLive));
  return c;
}

}  // namespace larkspire
