#include "CharacterImageReference.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace larkspire::reference {

std::vector<CharacterPose> characterPoses() {
  std::vector<CharacterPose> poses;
  for (int i = 0; i <= 10; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "jaw %.1f", i / 10.0);
    poses.push_back({name, i / 10.0});
  }
  poses.push_back({"turned", 0.4, 0, 0.45, 0});
  poses.push_back({"tilted", 0.4, 0.3, 0.1, 0.2});
  return poses;
}

void applyPose(MaskSceneManager& manager, const CharacterPose& pose) {
  if (!manager.maskNode) return;
  manager.maskNode->setEulerAngles({pose.pitch, pose.yaw, pose.roll});
  const auto jaw = manager.targetNameToIndex.find("jawopen");
  if (manager.morpher && jaw != manager.targetNameToIndex.end() && jaw->second >= 0)
    manager.morpher->setWeight(pose.jawOpen, static_cast<std::size_t>(jaw->second));
}

ImageDifference compareImages(const gpu::RenderedFrame& reference, const gpu::RenderedFrame& frame) {
  ImageDifference d;
  if (reference.bgra.size() != frame.bgra.size()) {
    d.maxChannel = 255;
    d.shareOffByMoreThan2 = 1;
    return d;
  }
  long off = 0;
  for (std::size_t i = 0; i + 3 < frame.bgra.size(); i += 4) {
    if (reference.bgra[i + 3] == 0 && frame.bgra[i + 3] == 0) continue;
    ++d.covered;
    int worst = 0;
    for (std::size_t c = 0; c < 4; ++c)
      worst = std::max(worst, std::abs(int(frame.bgra[i + c]) - int(reference.bgra[i + c])));
    d.maxChannel = std::max(d.maxChannel, worst);
    if (worst > 2) ++off;
  }
  d.shareOffByMoreThan2 = d.covered ? static_cast<double>(off) / static_cast<double>(d.covered) : 0;
  return d;
}

}  // namespace larkspire::reference
