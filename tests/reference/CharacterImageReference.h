#pragma once
// The poses the fast output image is held to the single-lane per-pixel reference at, and the
// comparison itself: shared by the renderer's tests and the frame benchmark.
#include <string>
#include <vector>

#include "gpu/SceneRenderer.h"
#include "scene/MaskSceneManager.h"

namespace larkspire::reference {

struct CharacterPose {
  std::string name;
  double jawOpen = 0;
  double pitch = 0, yaw = 0, roll = 0;  // radians, the character node's Euler angles
};

// Jaw 0 to 1 in steps of 0.1 facing the camera, then a turned and a tilted head.
std::vector<CharacterPose> characterPoses();
// Sets the pose on the manager's character (the morph target "jawopen" and the node's angles).
void applyPose(MaskSceneManager& manager, const CharacterPose& pose);

struct ImageDifference {
  int maxChannel = 0;              // largest difference of any channel, 0…255
  double shareOffByMoreThan2 = 0;  // of the pixels covered in either image
  long covered = 0;
};
// Both frames B,G,R,A of the same size.
ImageDifference compareImages(const gpu::RenderedFrame& reference, const gpu::RenderedFrame& frame);

}  // namespace larkspire::reference
