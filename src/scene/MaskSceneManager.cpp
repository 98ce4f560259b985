#include "scene/MaskSceneManager.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/cues/CharacterAnimationController.h"
#include "platform/ASCII.h"
#include "platform/Dispatch.h"
#include "platform/ThreadCheck.h"
#include "scene/characters/GhostGeometry.h"
#include "scene/characters/TheatricalMaskGeometry.h"

namespace larkspire {
namespace {

scene::Color tinted(double r, double g, double b, double w) {
  if (w < 0) return scene::Color::rgb(r * (1 + 0.28 * w), g * (1 + 0.1 * w), b);
  return scene::Color::rgb(r, g * (1 - 0.18 * w), b * (1 - 0.4 * w));
}

const scene::Vec3 keyTarget{0, 0.1, 0};

}  // namespace

MaskSceneManager::CharacterBuilders MaskSceneManager::CharacterBuilders::production() {
  return {&TheatricalMaskGeometry::createTheatricalMaskNode, &GhostGeometry::createGhostNode};
}

AnimationOutput MaskSceneManager::sampleSharedCuePlayer(double time) {
  return CharacterAnimationController::shared().sample(time);
}

MaskSceneManager& MaskSceneManager::shared() {
  static MaskSceneManager* instance = new MaskSceneManager(FaceTrackingState::shared());
  return *instance;
}

MaskSceneManager::MaskSceneManager(const LightingSettings& lighting, float master, CharacterModelType model,
                                   CharacterBuilders builders, CueSampler sampler, Clock clock)
    : builders_(std::move(builders)), sampler_(std::move(sampler)), clock_(std::move(clock)) {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  setupScene();
  setupLighting();
  applyLighting(lighting, master);
  switchModel(model);
}

MaskSceneManager::MaskSceneManager(const FaceTrackingState& state, CharacterBuilders builders,
                                   CueSampler sampler, Clock clock)
    : MaskSceneManager(state.lighting.get(), state.lightIntensity.get(), state.characterModel.get(),
                       std::move(builders), std::move(sampler), std::move(clock)) {}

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
  LARKSPIRE_ASSERT_MAIN_THREAD();
  if (appliedLighting && *appliedLighting == look && appliedMaster && *appliedMaster == master) return;
  appliedLighting = look;
  appliedMaster = master;

  const double m = static_cast<double>(master);
  scene::Light* key = keyLightNode->light.get();
  scene::Light* fill = fillLightNode->light.get();
  scene::Light* rim = rimLightNode->light.get();
  if (key) key->intensity = m * 26 * look.key;
  if (fill) fill->intensity = m * 75 * look.fill;
  if (rim) rim->intensity = m * 135 * look.rim;
  scene->lightingEnvironment.intensity = m * 0.08333 * look.ambient;

  if (key) key->color = tinted(1, 1, 1, look.warmth);
  if (fill) fill->color = tinted(0.9, 0.95, 1.0, look.warmth);

  keyLightNode->position = {look.keySide, look.keyHeight, 3};
  keyLightNode->lookAt(keyTarget);

  if (key) {
    key->shadowColor = scene::Color{0, 0, 0, look.shadow};
    key->castsShadow = look.shadow > 0.01;
  }
}

void MaskSceneManager::switchModel(CharacterModelType type) {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  if (currentModelType == type && maskNode) return;

  if (maskNode) maskNode->removeFromParentNode();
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
  maskNode = build.node;
  morpher = build.morpher;
  targetNameToIndex = std::move(build.targetMap);

  if (maskNode) scene->rootNode()->addChildNode(maskNode);
  currentModelType = type;
}

namespace {

float weightOf(const BlendshapeWeights& weights, std::string_view name) {
  auto it = weights.find(name);
  return it == weights.end() ? 0.0f : it->second;
}

// Opacity clamped to 0...1; a product that is not a number shows the character fully.
double clampedOpacity(float product) {
  if (std::isnan(product) || product >= 1) return 1;
  if (product < 0) return 0;
  return product;
}

// What is left of an eye's height at a blink weight: never below 0.08, also for a weight that is
// not a number (std::max would pass the NaN on).
double eyeHeight(float blink) {
  const double height = 1 - 0.92 * static_cast<double>(blink);
  return std::isnan(height) || height < 0.08 ? 0.08 : height;
}

}  // namespace

void MaskSceneManager::updateTracking(FaceTrackingState& state) {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  const CharacterModelType chosen = state.characterModel.get();
  if (!currentModelType || *currentModelType != chosen) switchModel(chosen);
  if (!maskNode) return;

  const double t = clock_();
  const AnimationOutput cue = sampler_(t);

  double bob = 0, sway = 0;
  if (currentModelType == CharacterModelType::cartoonGhost) {
    bob = 0.025 * std::sin(1.8 * t);
    sway = 0.015 * std::sin(1.2 * t);
  }

  const Vec3f r = state.headRotation.get();
  const Vec3f& o = cue.rotationOffset;
  maskNode->setEulerAngles({r.x + o.x, r.y + o.y, static_cast<double>(r.z + o.z) + sway});

  const Vec3f p = state.headPosition.get();
  const Vec3f& q = cue.positionOffset;
  maskNode->position = {1.5f * p.x + q.x, static_cast<double>(1.5f * p.y + q.y) + bob, 1.5f * p.z + q.z};

  maskNode->scale = {cue.scaleMultiplier.x, cue.scaleMultiplier.y, cue.scaleMultiplier.z};

  const BlendshapeWeights& tracked = state.blendshapes.get();
  mixed_ = tracked;
  const float bw = cue.blendWeight;
  if (bw > 0) {
    for (const auto& [name, v] : cue.blendshapes) mixed_[name] = bw * v + (1 - bw) * weightOf(tracked, name);
  }

  if (morpher) {
    for (const auto& [name, w] : mixed_) {
      asciiLowercase(name, lowerName_);
      auto target = targetNameToIndex.find(lowerName_);
      if (target != targetNameToIndex.end() && target->second >= 0)
        morpher->setWeight(static_cast<double>(w), static_cast<std::size_t>(target->second));
    }
  }

  if (ghostLeftEyeNode && ghostRightEyeNode) updateGhostEyes(*ghostLeftEyeNode, *ghostRightEyeNode, mixed_);

  maskNode->opacity = clampedOpacity(state.maskOpacity.get() * cue.opacityMultiplier);

  applyLighting(state.lighting.get(), state.lightIntensity.get());
}

void MaskSceneManager::updateGhostEyes(scene::Node& leftEye, scene::Node& rightEye,
                                       const BlendshapeWeights& blendshapes) {
  auto w = [&](std::string_view name) { return weightOf(blendshapes, name); };
  constexpr float gaze = 0.35f;
  // Yaw runs out-minus-in on the left eye and in-minus-out on the right, so both eyes turn the
  // same way when the performer looks to one side.
  leftEye.setEulerAngles({gaze * (w("eyeLookDownLeft") - w("eyeLookUpLeft")),
                          gaze * (w("eyeLookOutLeft") - w("eyeLookInLeft")), 0});
  leftEye.scale = {1, eyeHeight(w("eyeBlinkLeft")), 1};
  rightEye.setEulerAngles({gaze * (w("eyeLookDownRight") - w("eyeLookUpRight")),
                           gaze * (w("eyeLookInRight") - w("eyeLookOutRight")), 0});
  rightEye.scale = {1, eyeHeight(w("eyeBlinkRight")), 1};
}

void MaskSceneManager::renderOffscreenFrame() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  if (outputHook_) outputHook_->renderOffscreenFrame();
}

void MaskSceneManager::shutdownOutputs() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  if (outputHook_) outputHook_->shutdownOutputs();
}

}  // namespace larkspire
