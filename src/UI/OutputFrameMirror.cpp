#include "UI/OutputFrameMirror.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "Platform/GPU/GPUDevice.h"

namespace larkspire::ui {

namespace {

// A copy of `image` at `size`, area-averaged when it shrinks.
QImage resized(const QImage& image, QSize size) {
  if (image.size() == size) return image.copy();
  return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

OutputFrameMirror::OutputFrameMirror(Source source) : source_(std::move(source)) {}

bool OutputFrameMirror::serves(const SceneKitContainerView& view) const {
  return source_.scene && view.scene() == source_.scene && view.cameraNode() == source_.cameraNode &&
         source_.isRendering && source_.isRendering();
}

bool OutputFrameMirror::leavesRoomForViews() const {
  const bool rendering = source_.isRendering && source_.isRendering();
  return !rendering || !source_.hasSpareCapacity || source_.hasSpareCapacity();
}

void OutputFrameMirror::setRequests(std::vector<Request> requests) {
  std::lock_guard lock(mutex_);
  requests_ = std::move(requests);
}

bool OutputFrameMirror::wantsFrame() const {
  if (busy_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(mutex_);
  return !requests_.empty();
}

void OutputFrameMirror::frameCompleted(const gpu::Texture& texture, uint64_t frameNumber) {
  // A frame that comes while the last one is still being made into images is dropped: the views
  // get frames at the pace the mirror keeps up with.
  if (busy_.exchange(true, std::memory_order_acq_rel)) return;
  std::vector<Request> requests;
  {
    std::lock_guard lock(mutex_);
    requests = requests_;
  }
  if (requests.empty()) {
    busy_.store(false, std::memory_order_release);
    return;
  }
  // The last frame's buffer is reused unless a view still shows it.
  const QSize size(texture.width(), texture.height());
  if (frame_.size() != size || !frame_.isDetached())
    frame_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
  texture.getBytes(frame_.bits(), static_cast<std::size_t>(frame_.bytesPerLine()),
                   gpu::Region::make2D(0, 0, size.width(), size.height()), 0);
  lastFrameNumber_.store(frameNumber);
  queue_.async([this, requests = std::move(requests)]() mutable { makeImages(std::move(requests)); });
}

void OutputFrameMirror::makeImages(std::vector<Request> requests) {
  SceneKitContainerView::composeOverBlack(frame_);
  for (Request& request : requests) {
    QImage image = imageForView(frame_, request.pixels);
    image.setDevicePixelRatio(request.devicePixelRatio);
    request.mailbox->deliver(std::move(image));
  }
  mirrored_.fetch_add(1);
  busy_.store(false, std::memory_order_release);
}

void OutputFrameMirror::waitUntilIdle() {
  queue_.sync([] {});
}

QImage OutputFrameMirror::imageForView(const QImage& frame, QSize view) {
  if (frame.isNull() || view.isEmpty()) return {};
  if (view == frame.size()) return frame;
  // A view's own render keeps the camera's vertical field of view: the frame at the view's height.
  const double scale = static_cast<double>(view.height()) / frame.height();
  const int shownWidth = std::max(1, static_cast<int>(std::lround(frame.width() * scale)));
  if (shownWidth >= view.width()) {
    // Narrower: the middle of the frame, read in place.
    const int cropWidth = std::clamp(static_cast<int>(std::lround(view.width() / scale)), 1, frame.width());
    const int x = (frame.width() - cropWidth) / 2;
    const QImage middle(frame.constBits() + static_cast<std::size_t>(x) * 4, cropWidth, frame.height(),
                        frame.bytesPerLine(), frame.format());
    return resized(middle, view);
  }
  QImage out(view, frame.format());
  out.fill(Qt::black);
  QPainter painter(&out);
  painter.drawImage((view.width() - shownWidth) / 2, 0, resized(frame, QSize(shownWidth, view.height())));
  return out;
}

}  // namespace larkspire::ui
