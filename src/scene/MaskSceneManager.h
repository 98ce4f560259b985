#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/CharacterModelType.h"
#include "core/FaceTrackingState.h"
#include "core/LightingSettings.h"
#include "core/cues/AnimationOutput.h"
#include "platform/Clock.h"
#include "scene/characters/CharacterBuild.h"
#include "scene/graph/Scene.h"

namespace larkspire {

// Owns the one character scene: transparent background, camera, key/fill/rim lights, the
// generated environment image and the current character with its morpher, and poses the character
// at every tick. Main thread only.
class MaskSceneManager {
 public:
  using CharacterBuilder = std::function<CharacterBuild()>;
  // The cue output for a moment (production: the shared cue player's sample).
  using CueSampler = std::function<AnimationOutput(double time)>;
  static AnimationOutput sampleSharedCuePlayer(double time);

  // What renders the scene offscreen and feeds the video outputs. It lives in a library above this
  // one; the composition root installs it right after building the manager.
  class OutputHook {
   public:
    virtual ~OutputHook() = default;
    virtual void renderOffscreenFrame() = 0;
    virtual void shutdownOutputs() = 0;
  };

  // Where each character comes from; tests replace them to count or stub builds.
  struct CharacterBuilders {
    CharacterBuilder mask;
    CharacterBuilder ghost;
    static CharacterBuilders production();
  };

  static constexpr int outputWidth = 1920;
  static constexpr int outputHeight = 1080;

  // The production instance, built on first use from FaceTrackingState::shared(); never destroyed.
  static MaskSceneManager& shared();

  // Builds the scene and lights, applies `lighting` at `master` and shows `model`.
  // `sampler` and `clock` serve the per-tick update.
  MaskSceneManager(const LightingSettings& lighting, float master, CharacterModelType model,
                   CharacterBuilders builders = CharacterBuilders::production(),
                   CueSampler sampler = &MaskSceneManager::sampleSharedCuePlayer,
                   Clock clock = monotonicSeconds);
  // Takes the look, the master level and the character from the show state.
  explicit MaskSceneManager(const FaceTrackingState& state,
                            CharacterBuilders builders = CharacterBuilders::production(),
                            CueSampler sampler = &MaskSceneManager::sampleSharedCuePlayer,
                            Clock clock = monotonicSeconds);
  MaskSceneManager(const MaskSceneManager&) = delete;
  MaskSceneManager& operator=(const MaskSceneManager&) = delete;

  // Maps a look and the master level onto the lights. Writes nothing when both equal the last
  // applied ones exactly. No value is clamped.
  void applyLighting(const LightingSettings& look, float master);
  // Shows `type`, building it anew unless it is already shown.
  void switchModel(CharacterModelType type);

  // One tick: switches the character if the state chose another, samples the cue player, poses,
  // scales and fades the character, mixes the cue's weights over the tracked ones into the morph
  // targets, turns the ghost's eyes and re-applies the lighting look.
  void updateTracking(FaceTrackingState& state);

  // Forwarded to the installed output hook; without one they do nothing.
  void renderOffscreenFrame();
  void shutdownOutputs();
  void setOutputHook(std::shared_ptr<OutputHook> hook) { outputHook_ = std::move(hook); }

  // 256 x 128 vertical gradient (grey 0.06 at the bottom, 0.30 in the middle, 0.75 at the top),
  // taken by the renderer as a latitude-longitude map: bright sky, dark floor.
  static std::shared_ptr<scene::Image> makeEnvironmentImage();

  std::shared_ptr<scene::Scene> scene = scene::Scene::make();
  std::shared_ptr<scene::Node> maskNode;
  std::shared_ptr<scene::Morpher> morpher;
  std::shared_ptr<scene::Node> ghostRootNode;
  std::shared_ptr<scene::Node> ghostLeftEyeNode;
  std::shared_ptr<scene::Node> ghostRightEyeNode;
  std::optional<CharacterModelType> currentModelType;
  std::shared_ptr<scene::Node> cameraNode = scene::Node::make();
  std::shared_ptr<scene::Node> keyLightNode = scene::Node::make();
  std::shared_ptr<scene::Node> fillLightNode = scene::Node::make();
  std::shared_ptr<scene::Node> rimLightNode = scene::Node::make();
  std::unordered_map<std::string, int> targetNameToIndex;
  std::optional<LightingSettings> appliedLighting;
  std::optional<float> appliedMaster;

 private:
  void setupScene();
  void setupLighting();
  void updateGhostEyes(scene::Node& leftEye, scene::Node& rightEye, const BlendshapeWeights& blendshapes);

  CharacterBuilders builders_;
  CueSampler sampler_;
  Clock clock_;
  std::shared_ptr<OutputHook> outputHook_;
  // Reused at every tick, so that a steady stream of the same names allocates nothing.
  BlendshapeWeights mixed_;
  std::string lowerName_;
};

}  // namespace larkspire
