#pragma once
#include <functional>
#include <map>
#include <string>

#include "core/Vec3f.h"

namespace larkspire {

// A cue's own blendshape weights, keyed by ARKit name (at most seven per frame).
using CueBlendshapes = std::map<std::string, float, std::less<>>;

// One frame of cue output that the scene lays over the tracked pose.
struct AnimationOutput {
  Vec3f positionOffset{0, 0, 0};   // scene units
  Vec3f rotationOffset{0, 0, 0};   // radians: x pitch, y yaw, z roll
  Vec3f scaleMultiplier{1, 1, 1};  // per axis
  float opacityMultiplier = 1;
  CueBlendshapes blendshapes;
  float blendWeight = 0;  // 0: tracked blendshapes only, 1: the cue's replace them

  static const AnimationOutput neutral;

  bool operator==(const AnimationOutput&) const = default;
};

inline const AnimationOutput AnimationOutput::neutral{};

}  // namespace larkspire
