#pragma once
#include <QImage>
#include <QSize>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Dispatch.h"
#include "scene/graph/Scene.h"
#include "ui/SceneView.h"

namespace larkspire::gpu {
class Texture;
}

namespace larkspire::ui {

// Lets the scene views that show what the offscreen output shows (the same scene through the same
// camera node) paint the output's frames instead of rendering the scene again: one render serves
// the output, the character preview and the projector.
//
// While a view asks for frames, the output offers each completed frame (frameCompleted, on the
// device's completion thread); the mirror copies its bytes there, so that the output's texture
// goes back to its ring at once. Its own queue then makes the frame opaque over black and, for
// each view that asked, scales it to the view as the view's own render would frame it: the same
// height, centred. A frame that completes while the one before is still waiting for that work
// replaces it, so the views always get the latest frame, at the pace the mirror keeps up with; the
// views take the images on the main thread, and the tick never waits for any of it.
class OutputFrameMirror {
 public:
  // What the mirror needs of the output; main thread.
  struct Source {
    std::shared_ptr<scene::Scene> scene;
    std::shared_ptr<scene::Node> cameraNode;
    // The output renders frames (an output takes them).
    std::function<bool()> isRendering;
    // The GPU has room beside the output's frames for a view's own render.
    std::function<bool()> hasSpareCapacity;
  };
  // A view that wants the next frame: where its image goes and its size in device pixels.
  struct Request {
    std::shared_ptr<SceneView::FrameMailbox> mailbox;
    QSize pixels;
    qreal devicePixelRatio = 1;
  };

  explicit OutputFrameMirror(Source source);
  OutputFrameMirror(const OutputFrameMirror&) = delete;
  OutputFrameMirror& operator=(const OutputFrameMirror&) = delete;

  // Main thread: whether `view` shows the output's scene through its camera while the output
  // renders; such a view paints the output's frames.
  bool serves(const SceneView& view) const;
  // Main thread: whether a view may render itself without taking the output's time on the GPU.
  bool leavesRoomForViews() const;
  // Main thread: the views the next frames are made for (replaces the earlier list).
  void setRequests(std::vector<Request> requests);

  // Main thread, as the output encodes a frame: whether the mirror takes it (a view asked).
  bool wantsFrame() const;
  // Completion thread: the output's frame `frameNumber` has completed; its bytes are read here.
  void frameCompleted(const gpu::Texture& texture, uint64_t frameNumber);

  // Frames made into images for the views so far, and the number of the last (any thread).
  uint64_t framesMirrored() const { return mirrored_.load(); }
  uint64_t lastFrameNumber() const { return lastFrameNumber_.load(); }
  // Waits until the frame being made into images, if any, has reached its views (tests, benchmarks).
  void waitUntilIdle();

  // The image a view of `view` pixels shows of an opaque `frame`: the frame scaled to the view's
  // height and centred, cut at the sides when the view is narrower, black beside it when wider;
  // the frame itself (shared, not copied) when the sizes are equal.
  static QImage imageForView(const QImage& frame, QSize view);

 private:
  struct Pending {
    QImage image;
    std::vector<Request> requests;
    uint64_t number = 0;
  };
  // On the mirror's queue: makes the waiting frames into images until none waits.
  void makeImages();

  const Source source_;
  mutable std::mutex mutex_;  // guards what follows, up to the counters
  std::vector<Request> requests_;
  std::optional<Pending> pending_;  // the latest completed frame not yet made into images
  bool imaging_ = false;            // the queue is making images
  QImage spare_;                    // a frame buffer to reuse
  std::atomic<uint64_t> mirrored_{0};
  std::atomic<uint64_t> lastFrameNumber_{0};
  SerialQueue queue_{"output frame mirror"};  // last: its pending work runs before the rest goes
};

}  // namespace larkspire::ui
