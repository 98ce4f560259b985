#include "app/OutputFrameSharing.h"

namespace larkspire {

std::shared_ptr<ui::OutputFrameMirror> shareOutputFrames(const std::shared_ptr<OffscreenOutput>& output,
                                                         ui::SceneViewScheduler& scheduler) {
  const std::weak_ptr<OffscreenOutput> weak = output;
  auto mirror = std::make_shared<ui::OutputFrameMirror>(
      ui::OutputFrameMirror::Source{output->scene(), output->pointOfView(),
                                    [weak] {
                                      const auto o = weak.lock();
                                      return o && o->isRendering();
                                    },
                                    [weak] {
                                      const auto o = weak.lock();
                                      return !o || o->hasSpareCapacity();
                                    }});
  auto observer = std::make_shared<OffscreenOutput::FrameObserver>();
  observer->wantsFrame = [mirror] { return mirror->wantsFrame(); };
  observer->frameCompleted = [mirror](const gpu::Texture& texture, uint64_t frameNumber) {
    mirror->frameCompleted(texture, frameNumber);
  };
  output->addFrameObserver(std::move(observer));
  scheduler.setOutputFrames(mirror);
  return mirror;
}

}  // namespace larkspire
