#pragma once
// The depth map of the shadow-casting spot light: rendered from the light before the main pass and
// read through a comparison sampler. Internal to the renderer; GL thread only.
#include <optional>
#include <vector>

#include "gpu/RenderItems.h"

namespace larkspire::gpu {

class ShadowMap {
 public:
  // Builds the depth-only program; false when the driver refuses it.
  bool init();
  // Draws the depth of `items` as the spot light at `lightWorld` sees them (field of view = the
  // outer cone angle) into a square map of light.shadowMapSize texels. Returns the matrix from
  // world space to the map's texture space, or nullopt when no map could be made.
  std::optional<scene::Mat4> render(const scene::Mat4& lightWorld, const scene::Light& light,
                                    const std::vector<DrawItem>& items);
  unsigned texture() const { return texture_; }
  int size() const { return size_; }
  void release();

 private:
  bool ensure(int size);

  unsigned program_ = 0;
  int modelViewProjection_ = -1;
  unsigned framebuffer_ = 0, texture_ = 0;
  int size_ = 0;
};

}  // namespace larkspire::gpu
