#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "Model/CharacterBuild.h"
#include "Model/CharacterModelType.h"
#include "Model/LightingSettings.h"
#include "Platform/Scene/Scene.h"

namespace larkspire {

class FaceTrackingState;

// Owns the one character scene: transparent background, camera, key/fill/rim lights, the
// generated environment image and the current character with its morpher. Main thread only.
class MaskSceneManager {
 public:
  using CharacterBuilder = std::function<CharacterBuild()>;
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
  MaskSceneManager(const LightingSettings& lighting, float master, CharacterModelType model,
                   CharacterBuilders builders = CharacterBuilders::production());
  // Takes the look, the master level and the character from the show state.
  explicit MaskSceneManager(const FaceTrackingState& state,
                            CharacterBuilders builders = CharacterBuilders::production());
  MaskSceneManager(const MaskSceneManager&) = delete;
  MaskSceneManager& operator=(const MaskSceneManager&) = delete;

  // Maps a look and the master level onto the lights. Writes nothing when both equal the last
  // applied ones exactly. No value is clamped.
  void applyLighting(const LightingSettings& look, float master);
  // Shows `type`, building it anew unless it is already shown.
  void switchModel(CharacterModelType type);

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

  CharacterBuilders builders_;
};

}  // namespace larkspire
