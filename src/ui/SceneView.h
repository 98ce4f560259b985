#pragma once
#include <QImage>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "scene/graph/Scene.h"

namespace larkspire::gpu {
class Device;
}  // namespace larkspire::gpu

namespace larkspire::ui {

class SceneViewScheduler;

// Shows a scene from a camera node: the widget paints the last image it received over black (the
// panels are black behind it). The image comes from one of two places, both chosen by the
// SceneViewScheduler, which spends only what the tick and the outputs leave:
// - its own render: the GPU device renders the scene into a texture of the widget's pixel size and
//   the completion reads it back;
// - the offscreen output's frame, when the view shows what the output shows (OutputFrameMirror).
// The renderer and the target texture are made on a set-up queue of their own, since making them
// waits for the device: the main thread never does. Behaves the same under X11, Wayland and the
// offscreen platform, since no window system surface is involved.
class SceneView : public QWidget {
 public:
  using DeviceProvider = std::function<std::shared_ptr<gpu::Device>()>;
  static constexpr int defaultSampleCount = 4;

  // Where the images for a view arrive, from any thread; the main thread takes the latest.
  class FrameMailbox {
   public:
    // Replaces an image not taken yet.
    void deliver(QImage image);
    std::optional<QImage> take();

   private:
    std::mutex mutex_;
    std::optional<QImage> image_;
  };

  // Joins `scheduler`, when given, until it is destroyed; a view without one renders only when
  // someone adds it to a scheduler.
  SceneView(std::shared_ptr<scene::Scene> scene, std::shared_ptr<scene::Node> cameraNode,
            SceneViewScheduler* scheduler = nullptr, QWidget* parent = nullptr,
            DeviceProvider device = defaultDevice());
  ~SceneView() override;

  const std::shared_ptr<scene::Scene>& scene() const { return scene_; }
  const std::shared_ptr<scene::Node>& cameraNode() const { return cameraNode_; }

  // On screen, with a size, in a window that is not minimised.
  bool isShowing() const;
  // Showing, and no frame of its own still on the GPU.
  bool wantsFrame() const;
  // Encodes one frame of the scene as it is now. False when nothing was encoded: the renderer or
  // a target of the view's size is still being made (that is started here), or there is no GL.
  bool renderFrame();
  // Takes an image that arrived since the last call and schedules a repaint; true if one came.
  bool presentCompletedFrame();
  bool isRendererReady() const;
  const QImage& image() const { return shown_; }
  uint64_t framesPresented() const { return presented_; }
  // The size in device pixels, and where the images for the view go.
  QSize pixelSize() const;
  const std::shared_ptr<FrameMailbox>& mailbox() const { return mailbox_; }

  static DeviceProvider defaultDevice();
  // Premultiplied B,G,R,A bytes as they look over black: every pixel made opaque. The image is
  // then RGB32, which paints as a plain copy.
  static void composeOverBlack(QImage& premultiplied);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Resources;
  // Makes the renderer (once) and a target of `size`; on the set-up queue.
  static void prepare(Resources& resources, QSize size);

  std::shared_ptr<scene::Scene> scene_;
  std::shared_ptr<scene::Node> cameraNode_;
  SceneViewScheduler* scheduler_;
  std::shared_ptr<Resources> resources_;
  std::shared_ptr<FrameMailbox> mailbox_ = std::make_shared<FrameMailbox>();
  QImage shown_;
  uint64_t presented_ = 0;
};

}  // namespace larkspire::ui
