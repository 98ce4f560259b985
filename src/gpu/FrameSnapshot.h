#pragma once
// What one frame of the scene renderer needs of the scene, copied when the frame is encoded: the
// camera, the lights, the environment and, per drawn node, its world pose, opacity, materials and
// morph weights. A render lane draws from it while the main thread goes on changing the scene.
// Geometry sources and elements are shared, not copied: they are immutable once made.
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "gpu/GPUDevice.h"
#include "gpu/RenderItems.h"
#include "gpu/SceneRenderer.h"

namespace larkspire::gpu {

// One node with geometry.
struct NodeSnapshot {
  // Identity of the mesh on the GPU (kept alive); their contents are not read by a lane.
  std::shared_ptr<const scene::Geometry> geometry;
  std::shared_ptr<const scene::Morpher> morpher;
  std::shared_ptr<const scene::GeometrySource> positions, normals, colors;
  std::vector<std::shared_ptr<const scene::GeometryElement>> elements;
  std::vector<std::optional<scene::Material>> materials;  // per element; nullopt: the default material
  std::shared_ptr<const scene::MorphDeltas> morph;        // null when nothing morphs
  std::vector<double> weights;
  scene::Mat4 world;
  scene::Mat3 normalMatrix;
  double opacity = 1;
  bool mirrored = false;
};

struct FrameSnapshot {
  std::shared_ptr<Texture> target;
  Viewport viewport;
  bool load = false;             // keep the target's pixels (load action Load, no background)
  bool store = true;             // store action Store
  std::array<float, 4> clear{};  // B, G, R, A premultiplied
  int samples = 0;               // 0: no multisampling
  bool perVertexLighting = true;

  bool cameraOk = false;
  scene::Mat4 view, viewProjection;
  scene::Vec3 cameraPosition;

  std::vector<FrameLight> lights;
  scene::Vec3 ambient;
  std::optional<scene::Light> shadowLight;  // the first spot light that casts shadows
  scene::Mat4 shadowLightWorld;

  std::shared_ptr<const scene::Image> environment;
  double environmentIntensity = 0;

  std::vector<NodeSnapshot> nodes;
};

// Captures `scene` seen from `pointOfView` for a render into `attachment` within `viewport`. Same
// thread as the scene's other users.
FrameSnapshot captureFrame(const scene::Scene* scene, const scene::Node* pointOfView,
                           const Viewport& viewport, const RenderPassColorAttachment& attachment, int samples,
                           bool perVertexLighting);

}  // namespace larkspire::gpu
