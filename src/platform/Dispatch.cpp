#include "platform/Dispatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <future>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/Console.h"

namespace larkspire {

namespace {
// The state of the queue whose thread this is, if any; each thread writes only its own.
thread_local const void* currentQueue = nullptr;
}  // namespace

struct SerialQueue::State {
  struct Source {
    int fd;
    std::shared_ptr<Task> handler;
  };

  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex mutex;
  std::condition_variable idle;  // `busy` went false
  std::deque<Task> tasks;
  std::multimap<double, Task> timers;  // by monotonic deadline
  std::map<SourceId, Source> sources;  // touched only on the queue thread
  SourceId nextSource = 0;
  bool stopping = false;
  bool busy = false;                // a task or handler is running
  std::atomic<bool> parked{false};  // written under the mutex

  ~State() {
    closeSources();
    if (wakeFd >= 0) close(wakeFd);
  }
  void wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd, &one, sizeof one);
    (void)ignored;
  }
  void closeSources() {
    for (auto& [id, source] : sources) close(source.fd);
    sources.clear();
  }
  void setIdle() {
    {
      std::lock_guard lock(mutex);
      busy = false;
    }
    idle.notify_all();
  }
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_] {
    currentQueue = state.get();
    run(*state);
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake();
  if (isCurrent()) {
    state_->closeSources();
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->wake();
}

void SerialQueue::asyncAfter(double seconds, Task task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->timers.emplace(monotonicSeconds() + seconds, std::move(task));
  }
  state_->wake();
}

void SerialQueue::sync(const Task& task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  async([&] {
    task();
    done.set_value();
  });
  finished.wait();
}

bool SerialQueue::isCurrent() const {
  return currentQueue == state_.get();
}

SerialQueue::SourceId SerialQueue::addReadSource(int fd, Task handler) {
  SourceId id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = ++state_->nextSource;
  }
  auto shared = std::make_shared<Task>(std::move(handler));
  sync([&] { state_->sources.emplace(id, State::Source{fd, std::move(shared)}); });
  return id;
}

void SerialQueue::cancelReadSource(SourceId id) {
  sync([&] {
    auto it = state_->sources.find(id);
    if (it == state_->sources.end()) return;
    close(it->second.fd);
    state_->sources.erase(it);
  });
}

void SerialQueue::park(double seconds) {
  std::unique_lock lock(state_->mutex);
  state_->parked = true;
  state_->wake();           // to stop polling the sources
  if (isCurrent()) return;  // the task in progress is the caller
  state_->idle.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !state_->busy; });
}

void SerialQueue::run(State& s) {
  std::vector<pollfd> fds;
  std::vector<SourceId> ids;
  for (;;) {
    std::deque<Task> batch;
    int timeoutMs = -1;
    bool parked = false;
    {
      std::lock_guard lock(s.mutex);
      parked = s.parked;
      if (!parked) {
        batch.swap(s.tasks);
        const double now = monotonicSeconds();
        while (!s.timers.empty() && s.timers.begin()->first <= now) {
          batch.push_back(std::move(s.timers.begin()->second));
          s.timers.erase(s.timers.begin());
        }
        if (!s.timers.empty())
          timeoutMs = static_cast<int>(std::ceil((s.timers.begin()->first - now) * 1000.0));
      }
      if (batch.empty() && s.stopping) return;
      s.busy = !batch.empty();
    }
    if (!batch.empty()) {
      for (auto task = batch.begin(); task != batch.end(); ++task) {
        if (s.parked) {
          // Kept, never run: destroying them here could run work a parked queue must not.
          std::lock_guard lock(s.mutex);
          s.tasks.insert(s.tasks.begin(), std::make_move_iterator(task),
                         std::make_move_iterator(batch.end()));
          break;
        }
        (*task)();
      }
      s.setIdle();
      continue;  // tasks may have queued more work or changed the sources
    }

    fds.assign(1, pollfd{s.wakeFd, POLLIN, 0});
    ids.assign(1, 0);
    if (!parked)
      for (auto& [id, source] : s.sources) {
        fds.push_back(pollfd{source.fd, POLLIN, 0});
        ids.push_back(id);
      }
    int n = poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      ssize_t ignored = read(s.wakeFd, &count, sizeof count);
      (void)ignored;
    }
    if (fds.size() == 1) continue;
    {
      std::lock_guard lock(s.mutex);
      if (s.parked) continue;
      s.busy = true;
    }
    for (std::size_t i = 1; i < fds.size() && !s.parked; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      auto it = s.sources.find(ids[i]);
      if (it == s.sources.end()) continue;  // cancelled by an earlier handler
      auto handler = it->second.handler;
      (*handler)();
    }
    s.setIdle();
  }
}

namespace {
const std::thread::id mainThreadId = std::this_thread::get_id();
}

MainQueue& MainQueue::shared() {
  static MainQueue* queue = new MainQueue;  // never destroyed: other threads may post until exit
  return *queue;
}

bool MainQueue::isMainThread() {
  return std::this_thread::get_id() == mainThreadId;
}

void MainQueue::post(Task task) {
  std::function<void()> wakeHandler;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wakeHandler = wakeHandler_;
  }
  cv_.notify_all();
  if (wakeHandler) wakeHandler();
}

std::size_t MainQueue::drain() {
  std::deque<Task> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
  }
  for (auto& task : batch) task();
  return batch.size();
}

void MainQueue::runFor(double seconds) {
  runUntil([] { return false; }, seconds);
}

bool MainQueue::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
  const double deadline = monotonicSeconds() + timeoutSeconds;
  for (;;) {
    drain();
    if (done()) return true;
    double left = deadline - monotonicSeconds();
    if (left <= 0) return false;
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::duration<double>(std::min(left, 0.05)),
                 [this] { return !tasks_.empty(); });
  }
}

std::size_t MainQueue::pendingCount() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void MainQueue::setWakeHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  wakeHandler_ = std::move(handler);
}

BoundedHandoff::Scheduler BoundedHandoff::timerOn(SerialQueue& queue) {
  return [&queue](double seconds, MainQueue::Task task) { queue.asyncAfter(seconds, std::move(task)); };
}

BoundedHandoff::BoundedHandoff(std::string component, std::string unit, Limits limits, Scheduler schedule,
                               MainQueue& mainQueue)
    : component_(std::move(component)),
      unit_(std::move(unit)),
      limits_(limits),
      schedule_(std::move(schedule)),
      mainQueue_(mainQueue) {}

bool BoundedHandoff::post(MainQueue::Task task, std::size_t bytes) {
  State& state = *state_;
  bytes += taskOverhead;
  // Reserve first, then check: concurrent posts can never together pass the cap.
  const std::size_t count = state.pending.fetch_add(1) + 1;
  const std::size_t held = state.pendingBytes.fetch_add(bytes) + bytes;
  if (count > limits_.count || held > limits_.bytes) {
    state.pending.fetch_sub(1);
    state.pendingBytes.fetch_sub(bytes);
    drop();
    return false;
  }
  mainQueue_.post([state = state_, bytes, task = std::move(task)] {
    state->pending.fetch_sub(1);
    state->pendingBytes.fetch_sub(bytes);
    task();
  });
  return true;
}

void BoundedHandoff::drop() {
  state_->dropped.fetch_add(1);
  std::lock_guard lock(state_->mutex);
  ++state_->droppedInWindow;
  if (state_->windowOpen) return;
  state_->windowOpen = true;
  schedule_(1.0, [state = state_, prefix = "[" + component_ + "] Main queue busy: dropped ", unit = unit_] {
    uint64_t count = 0;
    {
      std::lock_guard windowLock(state->mutex);
      count = std::exchange(state->droppedInWindow, 0);
      state->windowOpen = false;
    }
    consoleLine(prefix + std::to_string(count) + " " + unit + (count == 1 ? "" : "s"));
  });
}

}  // namespace larkspire
