#include "UI/SceneKitContainerView.h"

#include <QPaintEvent>
#include <QPainter>

#include "Platform/GPU/GPUDevice.h"
#include "Platform/GPU/SceneRenderer.h"
#include "UI/SceneViewScheduler.h"

namespace larkspire::ui {

SceneKitContainerView::DeviceProvider SceneKitContainerView::defaultDevice() {
  return [] { return gpu::Device::systemDefault(); };
}

SceneKitContainerView::SceneKitContainerView(std::shared_ptr<scene::Scene> scene,
                                             std::shared_ptr<scene::Node> cameraNode, QWidget* parent,
                                             DeviceProvider device)
    : QWidget(parent),
      scene_(std::move(scene)),
      cameraNode_(std::move(cameraNode)),
      deviceProvider_(std::move(device)) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  SceneViewScheduler::shared().add(this);
}

SceneKitContainerView::~SceneKitContainerView() {
  SceneViewScheduler::shared().remove(this);
}

void SceneKitContainerView::setScene(std::shared_ptr<scene::Scene> scene,
                                     std::shared_ptr<scene::Node> cameraNode) {
  scene_ = std::move(scene);
  cameraNode_ = std::move(cameraNode);
  if (renderer_) {
    renderer_->scene = scene_;
    renderer_->pointOfView = cameraNode_;
  }
}

bool SceneKitContainerView::wantsFrame() const {
  if (!scene_ || !isVisible() || width() <= 0 || height() <= 0) return false;
  if (const QWidget* top = window(); top && top->isMinimized()) return false;
  return !mailbox_->inFlight.load();
}

bool SceneKitContainerView::renderFrame() {
  if (!renderer_) {
    if (deviceTried_) return false;
    deviceTried_ = true;
    std::shared_ptr<gpu::Device> device = deviceProvider_ ? deviceProvider_() : nullptr;
    renderer_ = device ? scene::SceneRenderer::make(device) : nullptr;
    if (!renderer_) return false;
    renderer_->sampleCount = defaultSampleCount;
    renderer_->scene = scene_;
    renderer_->pointOfView = cameraNode_;
    queue_ = device->makeCommandQueue();
  }
  const qreal ratio = devicePixelRatioF();
  const int w = std::max(1, static_cast<int>(width() * ratio));
  const int h = std::max(1, static_cast<int>(height() * ratio));
  if (!target_ || target_->width() != w || target_->height() != h) {
    auto desc = gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::BGRA8Unorm, w, h, false);
    desc.usage = gpu::TextureUsageRenderTarget | gpu::TextureUsageShaderRead;
    desc.storageMode = gpu::StorageMode::Managed;
    target_ = renderer_->device()->makeTexture(desc);
    if (!target_) return false;
  }
  auto commandBuffer = queue_->makeCommandBuffer();
  gpu::RenderPassDescriptor pass;
  pass.colorAttachments[0].texture = target_;
  pass.colorAttachments[0].loadAction = gpu::LoadAction::Clear;
  pass.colorAttachments[0].storeAction = gpu::StoreAction::Store;
  pass.colorAttachments[0].clearColor = {0, 0, 0, 0};
  renderer_->render(0, {0, 0, w, h}, *commandBuffer, pass);
  commandBuffer->blitCommandEncoder().synchronizeResource(target_);
  mailbox_->inFlight = true;
  // The handler owns what it touches: the widget may be gone when it runs.
  commandBuffer->addCompletedHandler([mailbox = mailbox_, texture = target_, ratio](gpu::CommandBuffer&) {
    // ARGB32 premultiplied is B, G, R, A in memory on little-endian machines: the texture's bytes.
    QImage image(texture->width(), texture->height(), QImage::Format_ARGB32_Premultiplied);
    texture->getBytes(image.bits(), static_cast<std::size_t>(image.bytesPerLine()),
                      gpu::Region::make2D(0, 0, texture->width(), texture->height()), 0);
    image.setDevicePixelRatio(ratio);
    std::lock_guard lock(mailbox->mutex);
    mailbox->image = std::move(image);
    mailbox->fresh = true;
    mailbox->inFlight = false;
  });
  commandBuffer->commit();
  return true;
}

bool SceneKitContainerView::presentCompletedFrame() {
  {
    std::lock_guard lock(mailbox_->mutex);
    if (!mailbox_->fresh) return false;
    mailbox_->fresh = false;
    shown_ = std::move(mailbox_->image);
    mailbox_->image = QImage();
  }
  ++presented_;
  update();
  return true;
}

void SceneKitContainerView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.fillRect(event->rect(), Qt::black);
  if (!shown_.isNull()) painter.drawImage(QRectF(rect()), shown_);
}

}  // namespace larkspire::ui
