#pragma once
// What one frame of the scene renderer needs of the scene, copied when the frame is encoded: the
// camera, the lights, the environment and, per drawn node, its world pose, opacity, materials and
// morph weights. A render lane draws from it while the main thread goes on changing the scene.
// Geometry sources and elements are shared, not copied: they are immutable once made.
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/GPU/GPUDevice.h"
#include "Platform/GPU/RenderItems.h"
#include "Platform/GPU/SceneRenderer.h"

namespace larkspire::scene {

// One node with geometry.
struct NodeSnapshot {
  // Identity of the mesh on the GPU (kept alive); their contents are not read by a lane.
  std::shared_ptr<const Geometry> geometry;
  std::shared_ptr<const Morpher> morpher;
  std::shared_ptr<const GeometrySource> positions, normals, colors;
  std::vector<std::shared_ptr<const GeometryElement>> elements;
  std::vector<std::optional<Material>> materials;  // per element; nullopt: the default material
  std::shared_ptr<const MorphDeltas> morph;        // null when nothing morphs
  std::vector<double> weights;
  Mat4 world;
  Mat3 normalMatrix;
  double opacity = 1;
  bool mirrored = false;
};

struct FrameSnapshot {
  std::shared_ptr<gpu::Texture> target;
  Viewport viewport;
  bool load = false;             // keep the target's pixels (load action Load, no background)
  bool store = true;             // store action Store
  std::array<float, 4> clear{};  // B, G, R, A premultiplied
  int samples = 0;               // 0: no multisampling
  bool perVertexLighting = true;

  bool cameraOk = false;
  Mat4 view, viewProjection;
  Vec3 cameraPosition;

  std::vector<FrameLight> lights;
  Vec3 ambient;
  std::optional<Light> shadowLight;  // the first spot light that casts shadows
  Mat4 shadowLightWorld;

  std::shared_ptr<const Image> environment;
  double environmentIntensity = 0;

  std::vector<NodeSnapshot> nodes;
};

// Captures `scene` seen from `pointOfView` for a render into `attachment` within `viewport`. Same
// thread as the scene's other users.
FrameSnapshot captureFrame(const Scene* scene, const Node* pointOfView, const Viewport& viewport,
                           const gpu::RenderPassColorAttachment& attachment, int samples,
                           bool perVertexLighting);

}  // namespace larkspire::scene
