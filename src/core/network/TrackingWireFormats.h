#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/TrackingWeights.h"
#include "core/Vec3f.h"
#include "core/network/OSCMessage.h"

namespace larkspire {

// What one tracking datagram decodes to. The axes are kept one by one because an OSC datagram may
// set some of them only; the hand-off fills the others from the show state (main thread).
struct DecodedTrackingPacket {
  TrackingWeights blendshapes;                   // empty: no weights
  std::array<std::optional<float>, 3> rotation;  // x pitch, y yaw, z roll, radians
  std::array<std::optional<float>, 3> position;

  // The rotation for the ingest: none when no axis is set, else the unset axes from `current`.
  std::optional<Vec3f> rotationFilledFrom(const Vec3f& current) const;
  std::optional<Vec3f> positionFilledFrom(const Vec3f& current) const;
};

// The formats in the order they are tried.
enum class TrackingFormat { osc, iFacialMocap, json, liveLink, unrecognised };

struct ClassifiedDatagram {
  TrackingFormat format = TrackingFormat::unrecognised;
  DecodedTrackingPacket packet;  // empty for an unrecognised datagram
};

inline constexpr float degreesToRadians = 0.017453292f;
inline constexpr std::size_t liveLinkTrailerSize = 244;  // 61 big-endian Floats

// Blendshape names by position in a Live Link packet (not the alphabetical ARKit order).
inline constexpr std::array<std::string_view, 52> liveLinkCurveNames = {
    "eyeBlinkLeft",      "eyeLookDownLeft",    "eyeLookInLeft",
    "eyeLookOutLeft",    "eyeLookUpLeft",      "eyeSquintLeft",
    "eyeWideLeft",       "eyeBlinkRight",      "eyeLookDownRight",
    "eyeLookInRight",    "eyeLookOutRight",    "eyeLookUpRight",
    "eyeSquintRight",    "eyeWideRight",       "jawForward",
    "jawLeft",           "jawRight",           "jawOpen",
    "mouthClose",        "mouthFunnel",        "mouthPucker",
    "mouthLeft",         "mouthRight",         "mouthSmileLeft",
    "mouthSmileRight",   "mouthFrownLeft",     "mouthFrownRight",
    "mouthDimpleLeft",   "mouthDimpleRight",   "mouthStretchLeft",
    "mouthStretchRight", "mouthRollLower",     "mouthRollUpper",
    "mouthShrugLower",   "mouthShrugUpper",    "mouthPressLeft",
    "mouthPressRight",   "mouthLowerDownLeft", "mouthLowerDownRight",
    "mouthUpperUpLeft",  "mouthUpperUpRight",  "browDownLeft",
    "browDownRight",     "browInnerUp",        "browOuterUpLeft",
    "browOuterUpRight",  "cheekPuff",          "cheekSquintLeft",
    "cheekSquintRight",  "noseSneerLeft",      "noseSneerRight",
    "tongueOut"};

// The four decoders. Pure: no state between datagrams, nothing shared touched, never fail.

// Plain OSC tracking addresses and the VMC blend value; later messages overwrite earlier ones.
DecodedTrackingPacket decodeOSCMessages(const std::vector<OSCMessage>& messages);
// "name-value|name-value…=pitch,yaw,roll,x,y,z": weights and position ÷ 100, angles in degrees.
DecodedTrackingPacket decodeIFacialMocap(std::string_view text);
// The last 244 bytes as 61 big-endian Floats; none (not accepted) below 244 bytes.
std::optional<DecodedTrackingPacket> decodeUnrealLiveLinkBinary(std::span<const uint8_t> bytes);

// Recognises the format by content (OSC, iFacialMocap text, JSON object, Live Link, in that order)
// and decodes the datagram with the matching decoder.
ClassifiedDatagram classifyTrackingDatagram(std::span<const uint8_t> bytes);

// Deeper JSON nesting than this is not a tracking object; the cap keeps the parse bounded.
inline constexpr int maxJSONDepth = 512;

// The JSON form, {"blendshapes":{name:number…}, "rotation":[x,y,z], "position":[x,y,z]}, decoded
// in one pass without building a document; none when the datagram is not strictly a JSON object
// (UTF-8, no zero byte, nesting within the cap).
std::optional<DecodedTrackingPacket> decodeJSONObjectBytes(std::span<const uint8_t> bytes);

// A Float written as [+-]digits[.digits][(e|E)[+-]digits] (also "5." and ".5"), nothing else:
// no blanks, no "nan", "inf" or hexadecimal. Out of the Float range gives ±inf (or ±0 below it).
std::optional<float> parseStrictFloat(std::string_view text);

}  // namespace larkspire
