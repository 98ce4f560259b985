#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/Clock.h"

namespace larkspire {

// One worker thread running tasks in FIFO order, plus level-triggered fd read sources whose
// handlers run on the same thread. Destroying the queue cancels every source and joins the thread.
class SerialQueue {
 public:
  using Task = std::function<void()>;
  using SourceId = uint64_t;

  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(Task task);
  // Runs the task on the queue and waits for it; runs it inline when called on the queue.
  void sync(const Task& task);
  bool isCurrent() const;
  const std::string& label() const { return label_; }

  // Calls `handler` on the queue whenever `fd` is readable (level-triggered: again and again
  // while data is pending). The queue owns the fd from now on.
  SourceId addReadSource(int fd, Task handler);
  // Removes the source and closes its fd before returning; its handler never runs afterwards.
  void cancelReadSource(SourceId id);

 private:
  void run();
  void wake();

  std::string label_;
  int wakeFd_ = -1;
  mutable std::mutex mutex_;
  std::deque<Task> tasks_;
  struct Source {
    int fd;
    std::shared_ptr<Task> handler;
  };
  std::map<SourceId, Source> sources_;  // touched only on the queue thread
  SourceId nextSource_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// The main thread's queue. `post` works from any thread; the owner of the main thread runs the
// tasks with `drain` (the GUI pumps it from its event loop; the diagnostic modes and tests call
// it directly or through `runFor`/`runUntil`).
class MainQueue {
 public:
  using Task = std::function<void()>;

  static MainQueue& shared();

  void post(Task task);
  // Runs the tasks queued so far (not those they post); returns how many ran.
  std::size_t drain();
  // Runs tasks as they arrive for `seconds`.
  void runFor(double seconds);
  // Runs tasks until `done()` holds (checked after each batch) or `timeoutSeconds` pass.
  bool runUntil(const std::function<bool()>& done, double timeoutSeconds);
  std::size_t pendingCount() const;
  // Called after every post, from the posting thread (the GUI uses it to schedule a drain).
  void setWakeHandler(std::function<void()> handler);

  // The thread that runs main(): the one that initialised the program's statics.
  static bool isMainThread();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::function<void()> wakeHandler_;
};

// Posts work from a listener's queue to the main queue with a cap on how many hand-offs may wait
// there at once, so that a flood of datagrams cannot grow memory without bound. Beyond the cap
// the hand-off is dropped, and a console line says so at most once a second.
class BoundedHandoff {
 public:
  BoundedHandoff(std::string component, std::size_t cap = 1024, Clock clock = monotonicSeconds,
                 MainQueue* queue = &MainQueue::shared());
  // Returns false when the hand-off was dropped.
  bool post(MainQueue::Task task);
  std::size_t pending() const { return state_->pending.load(); }
  uint64_t dropped() const { return state_->dropped.load(); }

 private:
  struct State {
    std::atomic<std::size_t> pending{0};
    std::atomic<uint64_t> dropped{0};
    uint64_t droppedSinceLine = 0;
    double lastLine = -1e300;
    std::mutex mutex;
  };
  std::string component_;
  std::size_t cap_;
  Clock clock_;
  MainQueue* queue_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace larkspire
