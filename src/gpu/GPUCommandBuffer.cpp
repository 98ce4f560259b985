#include "gpu/GPUCommandBuffer.h"

#include <GL/glcorearb.h>

#include "gpu/CompletionSignal.h"
#include "gpu/GPUDevice.h"

namespace larkspire::gpu {

void BlitCommandEncoder::synchronizeResource(const std::shared_ptr<Texture>& texture) {
  if (!texture) return;
  buffer_.encode([texture] { texture->readBackOnGLThread(); }, {texture.get()});
}

void BlitCommandEncoder::copy(const std::shared_ptr<Texture>& source,
                              const std::shared_ptr<Texture>& destination) {
  if (!source || !destination || source == destination) return;
  buffer_.encode(
      [source, destination] {
        source->waitForWritesOnGLThread();
        destination->waitForWritesOnGLThread();
        const GLuint from = source->glFramebuffer(), to = destination->glFramebuffer();
        if (!from || !to) return;
        const int w = std::min(source->width(), destination->width());
        const int h = std::min(source->height(), destination->height());
        glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, source->glTexture(),
                               0);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, to);
        glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        destination->didWriteOnGLThread();
      },
      {source.get()}, {destination.get()});
}

void BlitCommandEncoder::endEncoding() {}

CommandBuffer::CommandBuffer(std::shared_ptr<Device> device, int lane)
    : device_(std::move(device)),
      lane_(lane),
      executed_(std::make_shared<CompletionSignal>()),
      done_(std::make_shared<CompletionSignal>()) {}

CommandBuffer::~CommandBuffer() = default;

void CommandBuffer::encode(std::function<void()> work, std::initializer_list<Texture*> reads,
                           std::initializer_list<Texture*> writes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != CommandBufferStatus::NotEnqueued || !work) return;
  }
  if (reads.size() == 0 && writes.size() == 0) {
    device_->postGL(lane_, std::move(work));
    return;
  }
  auto done = std::make_shared<CompletionSignal>();
  std::vector<std::shared_ptr<CompletionSignal>> waits;
  {
    std::lock_guard<std::mutex> lock(device_->encodingMutex());
    for (Texture* t : reads)
      if (t) t->orderAccess(lane_, false, done, waits);
    for (Texture* t : writes)
      if (t) t->orderAccess(lane_, true, done, waits);
  }
  device_->postGL(lane_, [work = std::move(work), waits = std::move(waits), done] {
    for (const auto& w : waits) w->wait();
    work();
    done->set();
  });
}

BlitCommandEncoder& CommandBuffer::blitCommandEncoder() {
  if (!blit_) blit_.reset(new BlitCommandEncoder(*this));
  return *blit_;
}

void CommandBuffer::addCompletedHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_ != CommandBufferStatus::NotEnqueued || !handler) return;
  handlers_.push_back(std::move(handler));
}

void CommandBuffer::addScheduledWork(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_ != CommandBufferStatus::NotEnqueued || !work) return;
  scheduled_.push_back(std::move(work));
}

void CommandBuffer::commit() {
  std::vector<Handler> handlers;
  std::vector<std::function<void()>> scheduled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != CommandBufferStatus::NotEnqueued) return;
    status_ = CommandBufferStatus::Committed;
    handlers.swap(handlers_);
    scheduled.swap(scheduled_);
  }
  // The lane runs the scheduled work after the buffer's encoded work; the completion thread takes
  // buffers in commit order and waits for each one's lane before its handlers.
  // Each task lets go of what it holds before it signals: whoever waits may then drop the last
  // reference to the device, which must not die on one of its own threads while the process exits.
  device_->postGL(lane_, [executed = executed_, scheduled = std::move(scheduled)]() mutable {
    for (const auto& work : scheduled) work();
    scheduled.clear();
    glFlush();
    executed->set();
  });
  device_->postCompletion([self = shared_from_this(), handlers = std::move(handlers)]() mutable {
    self->executed_->wait();
    for (const Handler& h : handlers) h(*self);
    handlers.clear();
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->status_ = CommandBufferStatus::Completed;
    }
    const std::shared_ptr<CompletionSignal> done = self->done_;
    self.reset();
    done->set();
  });
}

void CommandBuffer::waitUntilCompleted() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ == CommandBufferStatus::NotEnqueued) return;
  }
  if (device_->isCompletionThread()) return;  // would wait for itself
  done_->wait();
}

CommandBufferStatus CommandBuffer::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

std::shared_ptr<CommandBuffer> CommandQueue::makeCommandBuffer() {
  const unsigned n = next_.fetch_add(1, std::memory_order_relaxed);
  const int lane = static_cast<int>(n % static_cast<unsigned>(device_->laneCount()));
  return std::shared_ptr<CommandBuffer>(new CommandBuffer(device_, lane));
}

}  // namespace larkspire::gpu
