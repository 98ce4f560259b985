#include "ui/OutputFrameMirror.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "gpu/GPUDevice.h"

namespace larkspire::ui {

namespace {

// A copy of `image` at `size`, area-averaged when it shrinks.
QImage resized(const QImage& image, QSize size) {
  if (image.size() == size) return image.copy();
  return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

OutputFrameMirror::OutputFrameMirror(Source source) : source_(std::move(source)) {}

bool OutputFrameMirror::serves(const SceneView& view) const {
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
  std::lock_guard lock(mutex_);
  return !requests_.empty();
}

void OutputFrameMirror::frameCompleted(const gpu::Texture& texture, uint64_t frameNumber) {
  Pending frame;
  {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) return;
    frame.requests = requests_;
    frame.image = std::exchange(spare_, QImage());
  }
  // A buffer a view still shows is left to it.
  const QSize size(texture.width(), texture.height());
  if (frame.image.size() != size || !frame.image.isDetached())
    frame.image = QImage(size, QImage::Format_ARGB32_Premultiplied);
  texture.getBytes(frame.image.bits(), static_cast<std::size_t>(frame.image.bytesPerLine()),
                   gpu::Region::make2D(0, 0, size.width(), size.height()), 0);
  frame.number = frameNumber;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    // A frame not yet made into images is overtaken by this one: the views get the latest.
    if (pending_) spare_ = std::move(pending_->image);
    pending_ = std::move(frame);
    start = !imaging_;
    imaging_ = true;
  }
  if (start) queue_.async([this] { makeImages(); });
}

void OutputFrameMirror::makeImages() {
  for (;;) {
    Pending frame;
    {
      std::lock_guard lock(mutex_);
      if (!pending_) {
        imaging_ = false;
        return;
      }
      frame = std::move(*pending_);
      pending_.reset();
    }
    SceneView::composeOverBlack(frame.image);
    for (Request& request : frame.requests) {
      QImage image = imageForView(frame.image, request.pixels);
      image.setDevicePixelRatio(request.devicePixelRatio);
      request.mailbox->deliver(std::move(image));
    }
    lastFrameNumber_.store(frame.number);
    mirrored_.fetch_add(1);
    std::lock_guard lock(mutex_);
    spare_ = std::move(frame.image);
  }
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
