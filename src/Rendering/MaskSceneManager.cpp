/*
 * Builds one scene with its camera, lights, environment image and character, and then changes it
 * in place. Every constructor path ends in the same sequence: nodes are created and attached, the
 * look is applied, and a character is shown. After that applyLighting and switchModel may be
 * called again in any order. Both remember what they last applied, so a repeated call with
 * unchanged values normally returns early.
 */
#include "Rendering/MaskSceneManager.h"

#include <algorithm>
#include <cmath>

#include "Model/FaceTrackingState.h"
#include "Model/GhostGeometry.h"
#include "Model/TheatricalMaskGeometry.h"

namespace larkspire {
namespace {

// Shifts a colour by warmth without clamping. Negative w lowers red strongly and green slightly,
// positive w lowers blue strongly and green slightly, and 0 leaves the colour as it is. White at w
// = 0.5 becomes (1, 0.91, 0.8), and at w = -0.5 it becomes (0.86, 0.95, 1).
scene::Color tinted(double r, double g, double b, double w) {
  if (w < 0) return scene::Color::rgb(r * (1 + 0.28 * w), g * (1 + 0.1 * w), b);
  return scene::Color::rgb(r, g * (1 - 0.18 * w), b * (1 - 0.4 * w));
}

const scene::Vec3 keyTarget{0, 0.1, 0};

}  // namespace

MaskSceneManager::CharacterBuilders MaskSceneManager::CharacterBuilders::production() {
  return {&TheatricalMaskGeometry::createTheatricalMaskNode, &GhostGeometry::createGhostNode};
}

MaskSceneManager& MaskSceneManager::shared() {
  // Initialised once, on the first call. The heap object is never deleted, so no scene teardown
  // runs while other statics are being destroyed at exit.
  static MaskSceneManager* instance = new MaskSceneManager(FaceTrackingState::shared());
  return *instance;
}

MaskSceneManager::MaskSceneManager(const LightingSettings& lighting, float master, CharacterModelType model,
                                   CharacterBuilders builders)
    : builders_(std::move(builders)) {
  // The lights must exist before the look is applied: applyLighting skips a missing light but
  // still records the look, so a later call with the same values would not reach it.
  setupScene();
  setupLighting();
  applyLighting(lighting, master);
  switchModel(model);
}

MaskSceneManager::MaskSceneManager(const FaceTrackingState& state, CharacterBuilders builders)
    : MaskSceneManager(state.lighting.get(), state.lightIntensity.get(), state.characterModel.get(),
                       std::move(builders)) {}

void MaskSceneManager::setupScene() {
  scene->background = scene::Color::clear();
  auto camera = scene::Camera::make();
  camera->zNear = 0.1;
  camera->zFar = 100;
  camera->fieldOfView = 45;
  cameraNode->camera = camera;
  cameraNode->position = {0, 0, 3.2};
  scene->rootNode()->addChildNode(cameraNode);
}

// The intensities, key position, key and fill colours and shadow colour set here are starting
// values that applyLighting overwrites. The cone angles, shadow map settings, fill and rim
// positions and the rim colour stay as set here.
void MaskSceneManager::setupLighting() {
  scene->lightingEnvironment.image = makeEnvironmentImage();
  scene->lightingEnvironment.intensity = 0.1;

  auto key = scene::Light::make(scene::LightType::Spot);
  key->color = scene::Color::white(1);
  key->intensity = 31;
  key->spotInnerAngle = 18;
  key->spotOuterAngle = 62;
  key->castsShadow = true;
  key->shadowMapSize = 2048;
  key->shadowSampleCount = 16;
  key->shadowRadius = 4;
  key->shadowColor = scene::Color{0, 0, 0, 0.7};
  key->zNear = 0.5;
  key->zFar = 20;
  keyLightNode->light = key;
  keyLightNode->position = {0.3, -1.25, 3};
  keyLightNode->lookAt(keyTarget);
  scene->rootNode()->addChildNode(keyLightNode);

  auto fill = scene::Light::make(scene::LightType::Directional);
  fill->color = scene::Color::rgb(0.9, 0.95, 1.0);
  fill->intensity = 90;
  fillLightNode->light = fill;
  fillLightNode->position = {-1.5, 2, 2};
  fillLightNode->lookAt({0, 0, 0});
  scene->rootNode()->addChildNode(fillLightNode);

  auto rim = scene::Light::make(scene::LightType::Directional);
  rim->color = scene::Color::rgb(0.9, 1.0, 0.95);
  rim->intensity = 160;
  rimLightNode->light = rim;
  rimLightNode->position = {0, 3, -1};
  rimLightNode->lookAt({0, 0, 0});
  scene->rootNode()->addChildNode(rimLightNode);
}

std::shared_ptr<scene::Image> MaskSceneManager::makeEnvironmentImage() {
  constexpr int width = 256;
  constexpr int height = 128;
  auto image = scene::Image::make(width, height);
  // Stops in encoded (device) values; interpolation happens in that space, as a gradient does.
  constexpr double bottomGrey = 0.06, middleGrey = 0.30, topGrey = 0.75;
  for (int row = 0; row < height; ++row) {
    // Row 0 is the top of the image, and the 0.5 samples each row at its centre. Row 0 gives t =
    // 127.5 / 128 and a byte of 190; row 127 gives t = 0.5 / 128 and a byte of 16.
    double t = (height - 1 - row + 0.5) / height;  // 0 at the bottom edge, 1 at the top edge
    double grey = t < 0.5 ? bottomGrey + (middleGrey - bottomGrey) * (t / 0.5)
                          : middleGrey + (topGrey - middleGrey) * ((t - 0.5) / 0.5);
    auto byte = static_cast<uint8_t>(std::lround(std::clamp(grey, 0.0, 1.0) * 255));
    for (int col = 0; col < width; ++col) {
      uint8_t* px = &image->rgba[(static_cast<size_t>(row) * width + col) * 4];
      px[0] = px[1] = px[2] = byte;
      px[3] = 255;
    }
  }
  return image;
}

void MaskSceneManager::applyLighting(const LightingSettings& look, float master) {
  if (appliedLighting && *appliedLighting == look && appliedMaster && *appliedMaster == master) return;
  appliedLighting = look;
  appliedMaster = master;

  const double m = static_cast<double>(master);
  scene::Light* key = keyLightNode->light.get();
  scene::Light* fill = fillLightNode->light.get();
  scene::Light* rim = rimLightNode->light.get();
  // Master scales all three lights and the environment alike, so 0 turns everything dark and the
  // balance between them is kept.
  if (key) key->intensity = m * 26 * look.key;
  if (fill) fill->intensity = m * 75 * look.fill;
  if (rim) rim->intensity = m * 135 * look.rim;
  scene->lightingEnvironment.intensity = m * 0.08333 * look.ambient;

  // The tint starts from fixed base colours, not from the light's current colour, so repeated
  // calls do not add up. The rim is left untinted.
  if (key) key->color = tinted(1, 1, 1, look.warmth);
  if (fill) fill->color = tinted(0.9, 0.95, 1.0, look.warmth);

  // Move first, then aim: the direction to the target depends on where the node stands.
  keyLightNode->position = {look.keySide, look.keyHeight, 3};
  keyLightNode->lookAt(keyTarget);

  if (key) {
    key->shadowColor = scene::Color{0, 0, 0, look.shadow};
    key->castsShadow = look.shadow > 0.01;
  }
}

void MaskSceneManager::switchModel(CharacterModelType type) {
  // The node is checked as well as the type, so a build that returned no node is tried again on
  // the next call for the same type.
  if (currentModelType == type && maskNode) return;

  if (maskNode) maskNode->removeFromParentNode();
  // Dropped for either type, so that after a change to the mask these pointers neither refer to
  // the old ghost nor keep it alive.
  ghostRootNode.reset();
  ghostLeftEyeNode.reset();
  ghostRightEyeNode.reset();

  CharacterBuild build;
  if (type == CharacterModelType::cartoonGhost) {
    build = builders_.ghost();
    ghostRootNode = build.node;
    if (build.node) {
      ghostLeftEyeNode = build.node->childNode("LeftEye", true);
      ghostRightEyeNode = build.node->childNode("RightEye", true);
    }
  } else {
    build = builders_.mask();
  }
  // For the ghost this is the same node as ghostRootNode, which is why removing maskNode above
  // detaches either character. The morpher and the index map are replaced together, so indices of
  // the previous character are not used on the new one.
  maskNode = build.node;
  morpher = build.morpher;
  targetNameToIndex = std::move(build.targetMap);

  if (maskNode) scene->rootNode()->addChildNode(maskNode);
  currentModelType = type;
}

}  // namespace larkspire
