#pragma once
// Where a frame's items can appear on a target. Internal to the renderer.
#include <vector>

#include "gpu/RenderItems.h"
#include "gpu/SceneRenderer.h"

namespace larkspire::gpu {

// The pixel rectangle (GL rows, top-first) of the viewport `vp` that the items can cover under
// `viewProjection`, widened by `margin` pixels and kept within the viewport: the whole viewport
// where an item crosses the eye's plane, empty where nothing is drawn.
Viewport coverage(const std::vector<DrawItem>& items, const scene::Mat4& viewProjection, const Viewport& vp,
                  int margin);

}  // namespace larkspire::gpu
