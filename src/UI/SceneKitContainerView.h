#pragma once
#include <QImage>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/Scene/Scene.h"

namespace larkspire::gpu {
class CommandQueue;
class Device;
class Texture;
}  // namespace larkspire::gpu
namespace larkspire::scene {
class SceneRenderer;
}

namespace larkspire::ui {

// Shows a scene from a camera node: the GPU device renders it into a texture of the widget's
// pixel size, the completion reads it back, and the widget paints the last image it received
// over black (the panels are black behind it). Rendering is asked for by the SceneViewScheduler,
// which spends only the time the tick leaves; a view never renders on its own. Behaves the same
// under X11, Wayland and the offscreen platform, since no window system surface is involved.
class SceneKitContainerView : public QWidget {
 public:
  using DeviceProvider = std::function<std::shared_ptr<gpu::Device>()>;
  static constexpr int defaultSampleCount = 4;

  SceneKitContainerView(std::shared_ptr<scene::Scene> scene, std::shared_ptr<scene::Node> cameraNode,
                        QWidget* parent = nullptr, DeviceProvider device = defaultDevice());
  ~SceneKitContainerView() override;

  // Sets the scene and the point of view again.
  void setScene(std::shared_ptr<scene::Scene> scene, std::shared_ptr<scene::Node> cameraNode);
  const std::shared_ptr<scene::Scene>& scene() const { return scene_; }
  const std::shared_ptr<scene::Node>& cameraNode() const { return cameraNode_; }

  // On screen, with a size, and no frame of its own still on the GPU.
  bool wantsFrame() const;
  // Encodes one frame of the scene as it is now; false when nothing could be rendered (no GL).
  bool renderFrame();
  // Takes a frame that completed since the last call and schedules a repaint; true if one came.
  bool presentCompletedFrame();
  bool isRendererReady() const { return renderer_ != nullptr; }
  const QImage& image() const { return shown_; }
  uint64_t framesPresented() const { return presented_; }

  static DeviceProvider defaultDevice();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Mailbox {
    std::mutex mutex;
    QImage image;
    bool fresh = false;
    std::atomic<bool> inFlight{false};
  };

  std::shared_ptr<scene::Scene> scene_;
  std::shared_ptr<scene::Node> cameraNode_;
  DeviceProvider deviceProvider_;
  bool deviceTried_ = false;
  std::shared_ptr<scene::SceneRenderer> renderer_;
  std::shared_ptr<gpu::CommandQueue> queue_;
  std::shared_ptr<gpu::Texture> target_;
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  QImage shown_;
  uint64_t presented_ = 0;
};

}  // namespace larkspire::ui
