#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Clock.h"

namespace larkspire {

// One worker thread running tasks in FIFO order, plus level-triggered fd read sources whose
// handlers run on the same thread. Destroying the queue runs what is queued, cancels every source
// and joins the thread; destroyed from one of its own tasks (its owner dropped there), it leaves
// the thread to finish the queue on its own.
class SerialQueue {
 public:
  using Task = std::function<void()>;
  using SourceId = uint64_t;

  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(Task task);
  // Runs the task on the queue once `seconds` have passed (a timer; tasks queued meanwhile may run
  // first). Pending timers are dropped when the queue is destroyed.
  void asyncAfter(double seconds, Task task);
  // Runs the task on the queue and waits for it; runs it inline when called on the queue.
  void sync(const Task& task);
  bool isCurrent() const;
  const std::string& label() const { return label_; }

  // Calls `handler` on the queue whenever `fd` is readable (level-triggered: again and again
  // while data is pending). The queue owns the fd from now on.
  SourceId addReadSource(int fd, Task handler);
  // Removes the source and closes its fd before returning; its handler never runs afterwards.
  void cancelReadSource(SourceId id);

  // Lets the task in progress finish (waiting at most `seconds` for it), then runs nothing more:
  // no task, timer or source handler, not even when the queue is destroyed (at process exit, so
  // that no work runs while the exit handlers tear down what it uses).
  void park(double seconds);

 private:
  // Shared with the thread, which may outlive the queue (see above).
  struct State;
  static void run(State& state);

  std::string label_;
  std::shared_ptr<State> state_;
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

// Lets an owner post tasks that may run after it is gone: `guard(task)` gives a task that does
// nothing once the token (a member of the owner) has been destroyed. The owner is destroyed on the
// thread that runs the guarded tasks (the main thread), so the check never races the destruction.
class LifetimeToken {
 public:
  LifetimeToken() = default;
  LifetimeToken(const LifetimeToken&) = delete;
  LifetimeToken& operator=(const LifetimeToken&) = delete;

  template <class F>
  MainQueue::Task guard(F task) const {
    return [alive = std::weak_ptr<const void>(alive_), task = std::move(task)]() mutable {
      if (!alive.expired()) task();
    };
  }

 private:
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
};

// Posts work from a listener's queue to the main queue with a cap on what may wait there at once
// (a number of hand-offs and the bytes they hold), so that neither a flood nor a stalled main
// thread can grow memory without bound. Beyond the cap a hand-off is dropped. The drops are
// counted in one-second windows, each opened by its first drop and reported in one console line
// when it ends ("[component] Main queue busy: dropped N units"), timed on the listener's queue, so
// a burst is reported whole even when nothing follows it.
class BoundedHandoff {
 public:
  struct Limits {
    std::size_t count = 1024;
    std::size_t bytes = 8u << 20;
  };
  // Runs a task after a delay, off the main thread (the listener's serial queue).
  using Scheduler = std::function<void(double seconds, MainQueue::Task task)>;
  static Scheduler timerOn(SerialQueue& queue);

  // `unit` names what is handed off, in the singular ("datagram", "message").
  BoundedHandoff(std::string component, std::string unit, Limits limits, Scheduler schedule,
                 MainQueue& mainQueue = MainQueue::shared());
  // Hands `task` to the main queue unless the cap is reached; false when it was dropped. `bytes`
  // is the memory the task holds while it waits (its captures); a fixed overhead is added.
  bool post(MainQueue::Task task, std::size_t bytes);

  std::size_t pending() const { return state_->pending.load(); }
  std::size_t pendingBytes() const { return state_->pendingBytes.load(); }
  uint64_t dropped() const { return state_->dropped.load(); }

  // What one waiting hand-off costs besides its captures: the posted function and its queue slot.
  static constexpr std::size_t taskOverhead = 512;

 private:
  struct State {
    std::atomic<std::size_t> pending{0};
    std::atomic<std::size_t> pendingBytes{0};
    std::atomic<uint64_t> dropped{0};
    std::mutex mutex;
    uint64_t droppedInWindow = 0;
    bool windowOpen = false;
  };
  void drop();

  std::string component_;
  std::string unit_;
  Limits limits_;
  Scheduler schedule_;
  MainQueue& mainQueue_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace larkspire
