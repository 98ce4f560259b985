#pragma once
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QWidget;

namespace larkspire {

class FaceTrackingState;
class MaskSceneManager;
class WireframeTrackerScene;
namespace gpu {
class Device;
struct RenderedFrame;
}  // namespace gpu
namespace scene {
struct Color;
}

// "--snapshot DIR [--ghost]": renders the reference images into a directory and returns — the
// character in fourteen poses, the neutral character under each built-in look, the lighting panel
// and the command window as they look on screen, and the wireframe preview at each detail level.
// Works on the live shared objects and stores the settings it changes like any other change,
// putting the detail level and the look back at the end. Main thread, before any window or
// listener, with the application object made (the interface shots need it).
namespace MaskSnapshot {

// A pose: its name (the image's base name), blendshape weights by name as a performer's phone
// sends them, and the character node's Euler angles (x, y, z radians, single precision).
struct Pose {
  std::string_view name;
  std::array<float, 3> rotation;
  std::vector<std::pair<std::string_view, float>> weights;
};
// The fourteen poses in rendering order.
const std::vector<Pose>& poses();

inline constexpr int imageWidth = 900;
inline constexpr int imageHeight = 1000;
inline constexpr int samples = 4;

// What the mode works on; the composition root hands the running program's.
struct Services {
  MaskSceneManager& sceneManager;
  WireframeTrackerScene& wireframe;
  FaceTrackingState& state;
  // Render the cartoon ghost whatever character the show state holds.
  bool ghost = false;
  // The device the images are rendered on; none renders and writes no image.
  std::shared_ptr<gpu::Device> device;
  // The command window's content for its interface shot.
  std::function<std::unique_ptr<QWidget>()> makeCommandsView;
};

// On an opaque background every pixel of an image is opaque: the renderer leaves some silhouette
// pixels with coverage below 1 (their colour premultiplied), and the background shows through them
// by what they lack. A background that is not opaque leaves the frame as it is.
void composeOverBackground(gpu::RenderedFrame& frame, const scene::Color& background);

void run(const std::string& outputDirectory, const Services& services);

}  // namespace MaskSnapshot
}  // namespace larkspire
