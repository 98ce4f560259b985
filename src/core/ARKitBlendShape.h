#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace larkspire {

// The 52 ARKit blendshapes in byte-wise alphabetical order; the raw value is the case name.
enum class ARKitBlendShape {
  browDownLeft,
  browDownRight,
  browInnerUp,
  browOuterUpLeft,
  browOuterUpRight,
  cheekPuff,
  cheekSquintLeft,
  cheekSquintRight,
  eyeBlinkLeft,
  eyeBlinkRight,
  eyeLookDownLeft,
  eyeLookDownRight,
  eyeLookInLeft,
  eyeLookInRight,
  eyeLookOutLeft,
  eyeLookOutRight,
  eyeLookUpLeft,
  eyeLookUpRight,
  eyeSquintLeft,
  eyeSquintRight,
  eyeWideLeft,
  eyeWideRight,
  jawForward,
  jawLeft,
  jawOpen,
  jawRight,
  mouthClose,
  mouthDimpleLeft,
  mouthDimpleRight,
  mouthFrownLeft,
  mouthFrownRight,
  mouthFunnel,
  mouthLeft,
  mouthLowerDownLeft,
  mouthLowerDownRight,
  mouthPressLeft,
  mouthPressRight,
  mouthPucker,
  mouthRight,
  mouthRollLower,
  mouthRollUpper,
  mouthShrugLower,
  mouthShrugUpper,
  mouthSmileLeft,
  mouthSmileRight,
  mouthStretchLeft,
  mouthStretchRight,
  mouthUpperUpLeft,
  mouthUpperUpRight,
  noseSneerLeft,
  noseSneerRight,
  tongueOut
};

inline constexpr std::size_t arkitBlendShapeCount = 52;

namespace arkit {

inline constexpr std::array<std::string_view, arkitBlendShapeCount> rawValues = {
    "browDownLeft",      "browDownRight",      "browInnerUp",         "browOuterUpLeft",
    "browOuterUpRight",  "cheekPuff",          "cheekSquintLeft",     "cheekSquintRight",
    "eyeBlinkLeft",      "eyeBlinkRight",      "eyeLookDownLeft",     "eyeLookDownRight",
    "eyeLookInLeft",     "eyeLookInRight",     "eyeLookOutLeft",      "eyeLookOutRight",
    "eyeLookUpLeft",     "eyeLookUpRight",     "eyeSquintLeft",       "eyeSquintRight",
    "eyeWideLeft",       "eyeWideRight",       "jawForward",          "jawLeft",
    "jawOpen",           "jawRight",           "mouthClose",          "mouthDimpleLeft",
    "mouthDimpleRight",  "mouthFrownLeft",     "mouthFrownRight",     "mouthFunnel",
    "mouthLeft",         "mouthLowerDownLeft", "mouthLowerDownRight", "mouthPressLeft",
    "mouthPressRight",   "mouthPucker",        "mouthRight",          "mouthRollLower",
    "mouthRollUpper",    "mouthShrugLower",    "mouthShrugUpper",     "mouthSmileLeft",
    "mouthSmileRight",   "mouthStretchLeft",   "mouthStretchRight",   "mouthUpperUpLeft",
    "mouthUpperUpRight", "noseSneerLeft",      "noseSneerRight",      "tongueOut"};

// Every case in declaration order.
const std::array<ARKitBlendShape, arkitBlendShapeCount>& allCases();

constexpr std::string_view rawValue(ARKitBlendShape b) {
  return rawValues[static_cast<std::size_t>(b)];
}

// Exact, case-sensitive match of the name; no trimming.
std::optional<ARKitBlendShape> fromRawValue(std::string_view name);
// The case whose name equals `name` when the letter case of A–Z is ignored ("JawOpen", "JAWOPEN");
// no trimming. Senders that spell the names another way still mean these shapes.
std::optional<ARKitBlendShape> fromRawValueIgnoringCase(std::string_view name);

}  // namespace arkit
}  // namespace larkspire
