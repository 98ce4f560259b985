#pragma once
// The GL side of the scene renderer on one lane of the device: its programs, meshes, multisampled
// target and shadow map (framebuffers and vertex arrays cannot cross GL contexts), and the drawing
// of one frame from its snapshot. Internal to the renderer; used on its lane's thread only.
#include <memory>

namespace larkspire::gpu {

struct FrameSnapshot;

class LaneRenderer {
 public:
  LaneRenderer();
  ~LaneRenderer();
  LaneRenderer(const LaneRenderer&) = delete;
  LaneRenderer& operator=(const LaneRenderer&) = delete;

  // Builds the programs; false (with the driver's reasons on the console) when it refuses one.
  bool init();
  // Frees every GL object.
  void release();
  // Draws the frame into its target texture, morphing and uploading what changed.
  void draw(const FrameSnapshot& frame);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace larkspire::gpu
