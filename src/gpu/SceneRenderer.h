#pragma once
// Draws a Scene with OpenGL 3.3 core into a GPU-layer texture (SceneKit's offscreen renderer).
//
// - Physically based materials: Cook–Torrance (GGX, Smith, Schlick) with metalness/roughness,
//   Lambert diffuse; lights: ambient, omni, directional, spot (no distance attenuation);
//   a shadow map for the first shadow-casting spot light (a 4-tap bilinear filter over
//   shadowRadius texels); image-based lighting from the scene's lighting environment, reduced to
//   order-2 spherical harmonics (cosine-convolved irradiance for diffuse; for specular, a mix of
//   the band-limited radiance and the irradiance by roughness, with an analytic split-sum
//   term). Constant materials are unlit: diffuse × vertex colour + emission.
// - Output: 4× multisampled by default and resolved; sRGB-encoded, premultiplied alpha; node
//   opacity multiplies down the tree; translucent nodes are blended back to front after the
//   opaque ones. Rows top-first in the texture (and so in getBytes).
// - Robustness: a light with a non-finite number is off for that frame; material numbers that
//   are not finite fall back to defaults; colours are clamped to 0…1 at the end; no frame ever
//   holds NaN.
// - Threading: render() may be called from any thread that owns the scene (the main thread); it
//   takes a snapshot of what the frame needs of the scene (poses, morph weights, lights, materials,
//   opacity) and queues the drawing on the command buffer's lane, so the caller may change the
//   scene as soon as it returns. Each lane keeps its own GL objects (programs, meshes, targets).
// - Lighting per vertex: the opaque, lit, dense items of a frame are shaded at their vertices first
//   (and at the centres of their triangles); the triangles where interpolating those colours
//   matches the per-pixel shading are drawn with them, the rest shaded per pixel (ShadingSplit.h),
//   a fraction of the fragment work on a software rasteriser. perVertexLighting = false shades
//   every pixel (the reference image).
#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/GPUDevice.h"
#include "scene/graph/Scene.h"

namespace larkspire::gpu {

class LaneRenderer;

// A rectangle of the target texture in pixels, origin at the top-left corner.
struct Viewport {
  int x = 0, y = 0, width = 0, height = 0;
};

// B,G,R,A bytes, premultiplied alpha, rows top-first.
struct RenderedFrame {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;
};

class SceneRenderer {
 public:
  // nullptr without a device (SceneKit's rendererWithDevice:options:).
  static std::shared_ptr<SceneRenderer> make(std::shared_ptr<Device> device);
  ~SceneRenderer();
  SceneRenderer(const SceneRenderer&) = delete;
  SceneRenderer& operator=(const SceneRenderer&) = delete;

  std::shared_ptr<scene::Scene> scene;
  // The node whose camera looks at the scene; without one (or without a camera on it) a
  // default camera at the origin looking along −z is used.
  std::shared_ptr<scene::Node> pointOfView;
  // 1 (no multisampling) or 4; clamped to what the device offers.
  int sampleCount = 4;
  // See the header comment; read when a frame is encoded.
  bool perVertexLighting = true;

  // Renders into pass.colorAttachments[0].texture within `viewport` (the whole texture when the
  // viewport is empty), honouring the load action and clear colour; the scene's background, when
  // set, replaces the clear. Nothing happens without a texture, or with a texture or command buffer
  // of another device. `time` is unused: scenes have no animations.
  void render(double time, const Viewport& viewport, CommandBuffer& commandBuffer,
              const RenderPassDescriptor& pass);

  // Renders a width × height image and reads it back (SceneKit's snapshot), waiting for it. Empty
  // on failure.
  RenderedFrame snapshot(double time, int width, int height, int samples = 4);

  const std::shared_ptr<Device>& device() const { return device_; }

 private:
  explicit SceneRenderer(std::shared_ptr<Device> device);

  std::shared_ptr<Device> device_;
  std::vector<std::shared_ptr<LaneRenderer>> lanes_;  // one per lane of the device
  bool ready_ = false;
  std::shared_ptr<Texture> snapshotTexture_;
  std::shared_ptr<CommandQueue> snapshotQueue_;
};

}  // namespace larkspire::gpu
