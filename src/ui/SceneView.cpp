#include "ui/SceneView.h"

#include <QPaintEvent>
#include <QPainter>

#include "gpu/GPUDevice.h"
#include "gpu/SceneRenderer.h"
#include "platform/Dispatch.h"
#include "ui/SceneViewScheduler.h"

namespace larkspire::ui {

// What a view renders with, made on the set-up queue and then used on the main thread; the
// completion handlers share it, since the widget may be gone when they run.
struct SceneView::Resources {
  explicit Resources(DeviceProvider provider) : deviceProvider(std::move(provider)) {}

  const DeviceProvider deviceProvider;  // called on the set-up queue
  std::mutex mutex;
  bool preparing = false;  // a set-up task is queued
  bool failed = false;     // no device or no renderer: the view never renders
  QSize failedSize;        // a target of this size could not be made
  std::shared_ptr<gpu::SceneRenderer> renderer;
  std::shared_ptr<gpu::CommandQueue> queue;
  std::shared_ptr<gpu::Texture> target;
  std::atomic<bool> inFlight{false};
};

namespace {

// Making a renderer or a texture waits for the device's lanes, which may be busy with the
// output's frames: never on the main thread.
SerialQueue& setupQueue() {
  static SerialQueue* queue = new SerialQueue("scene views");
  return *queue;
}

std::shared_ptr<gpu::Texture> makeTarget(gpu::Device& device, QSize size) {
  auto desc = gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::BGRA8Unorm, size.width(),
                                                          size.height(), false);
  desc.usage = gpu::TextureUsageRenderTarget | gpu::TextureUsageShaderRead;
  desc.storageMode = gpu::StorageMode::Managed;
  return device.makeTexture(desc);
}

}  // namespace

void SceneView::prepare(Resources& resources, QSize size) {
  std::shared_ptr<gpu::SceneRenderer> renderer;
  std::shared_ptr<gpu::CommandQueue> queue;
  {
    std::lock_guard lock(resources.mutex);
    renderer = resources.renderer;
    queue = resources.queue;
  }
  if (!renderer) {
    std::shared_ptr<gpu::Device> device = resources.deviceProvider ? resources.deviceProvider() : nullptr;
    renderer = device ? gpu::SceneRenderer::make(device) : nullptr;
    if (renderer) queue = device->makeCommandQueue();
  }
  std::shared_ptr<gpu::Texture> target = renderer ? makeTarget(*renderer->device(), size) : nullptr;
  std::lock_guard lock(resources.mutex);
  resources.preparing = false;
  resources.failed = !renderer;
  resources.renderer = std::move(renderer);
  resources.queue = std::move(queue);
  if (target)
    resources.target = std::move(target);
  else
    resources.failedSize = size;
}

void SceneView::FrameMailbox::deliver(QImage image) {
  std::lock_guard lock(mutex_);
  image_ = std::move(image);
}

std::optional<QImage> SceneView::FrameMailbox::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(image_, std::nullopt);
}

SceneView::DeviceProvider SceneView::defaultDevice() {
  return [] { return gpu::Device::systemDefault(); };
}

void SceneView::composeOverBlack(QImage& image) {
  if (image.format() != QImage::Format_ARGB32_Premultiplied && image.format() != QImage::Format_RGB32) return;
  // Premultiplied colour over black is the colour itself: only the alpha changes.
  for (int y = 0; y < image.height(); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) row[x] |= 0xff000000u;
  }
  image.reinterpretAsFormat(QImage::Format_RGB32);
}

SceneView::SceneView(std::shared_ptr<scene::Scene> scene, std::shared_ptr<scene::Node> cameraNode,
                     SceneViewScheduler* scheduler, QWidget* parent, DeviceProvider device)
    : QWidget(parent),
      scene_(std::move(scene)),
      cameraNode_(std::move(cameraNode)),
      scheduler_(scheduler),
      resources_(std::make_shared<Resources>(std::move(device))) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (scheduler_) scheduler_->add(this);
}

SceneView::~SceneView() {
  if (scheduler_) scheduler_->remove(this);
}

bool SceneView::isShowing() const {
  if (!scene_ || !isVisible() || width() <= 0 || height() <= 0) return false;
  const QWidget* top = window();
  return !(top && top->isMinimized());
}

bool SceneView::wantsFrame() const {
  return isShowing() && !resources_->inFlight.load();
}

bool SceneView::isRendererReady() const {
  std::lock_guard lock(resources_->mutex);
  return resources_->renderer != nullptr;
}

QSize SceneView::pixelSize() const {
  const qreal ratio = devicePixelRatioF();
  return {std::max(1, static_cast<int>(width() * ratio)), std::max(1, static_cast<int>(height() * ratio))};
}

bool SceneView::renderFrame() {
  const QSize size = pixelSize();
  std::shared_ptr<gpu::SceneRenderer> renderer;
  std::shared_ptr<gpu::CommandQueue> queue;
  std::shared_ptr<gpu::Texture> target;
  {
    Resources& r = *resources_;
    std::lock_guard lock(r.mutex);
    if (r.failed || r.preparing) return false;
    const bool sized = r.target && r.target->width() == size.width() && r.target->height() == size.height();
    if (!r.renderer || !sized) {
      if (r.renderer && size == r.failedSize) return false;
      r.preparing = true;
      setupQueue().async([resources = resources_, size] { prepare(*resources, size); });
      return false;
    }
    renderer = r.renderer;
    queue = r.queue;
    target = r.target;
  }
  renderer->sampleCount = defaultSampleCount;
  renderer->scene = scene_;
  renderer->pointOfView = cameraNode_;
  auto commandBuffer = queue->makeCommandBuffer();
  renderer->render(0, {0, 0, size.width(), size.height()}, *commandBuffer,
                   gpu::RenderPassDescriptor::clearing(target));
  commandBuffer->blitCommandEncoder().synchronizeResource(target);
  resources_->inFlight = true;
  commandBuffer->addCompletedHandler(
      [resources = resources_, mailbox = mailbox_, target, ratio = devicePixelRatioF()](gpu::CommandBuffer&) {
        // ARGB32 premultiplied is B, G, R, A in memory on little-endian machines: the texture's bytes.
        QImage image(target->width(), target->height(), QImage::Format_ARGB32_Premultiplied);
        target->getBytes(image.bits(), static_cast<std::size_t>(image.bytesPerLine()),
                         gpu::Region::make2D(0, 0, target->width(), target->height()), 0);
        composeOverBlack(image);
        image.setDevicePixelRatio(ratio);
        mailbox->deliver(std::move(image));
        resources->inFlight = false;
      });
  commandBuffer->commit();
  return true;
}

bool SceneView::presentCompletedFrame() {
  std::optional<QImage> image = mailbox_->take();
  if (!image) return false;
  shown_ = std::move(*image);
  ++presented_;
  update();
  return true;
}

void SceneView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  // The images are opaque: black shows only where there is none yet.
  if (shown_.isNull()) {
    painter.fillRect(event->rect(), Qt::black);
    return;
  }
  painter.drawImage(QRectF(rect()), shown_);
}

}  // namespace larkspire::ui
