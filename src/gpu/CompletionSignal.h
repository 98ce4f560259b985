#pragma once
// A one-shot event that GL work on one lane sets and work on another waits for; the device's
// texture and command-buffer code order their cross-lane accesses with it.
#include <condition_variable>
#include <mutex>

namespace larkspire::gpu {

struct CompletionSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  void set() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return done; });
  }
};

}  // namespace larkspire::gpu
