#include "platform/Dispatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <future>
#include <utility>
#include <vector>

#include "platform/Console.h"

namespace larkspire {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) {
    if (isCurrent())
      thread_.detach();
    else
      thread_.join();
  }
  for (auto& [id, source] : sources_) close(source.fd);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void SerialQueue::wake() {
  uint64_t one = 1;
  ssize_t ignored = write(wakeFd_, &one, sizeof one);
  (void)ignored;
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake();
}

void SerialQueue::asyncAfter(double seconds, Task task) {
  {
    std::lock_guard lock(mutex_);
    timers_.emplace(monotonicSeconds() + seconds, std::move(task));
  }
  wake();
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
  return std::this_thread::get_id() == thread_.get_id();
}

SerialQueue::SourceId SerialQueue::addReadSource(int fd, Task handler) {
  SourceId id = 0;
  {
    std::lock_guard lock(mutex_);
    id = ++nextSource_;
  }
  auto shared = std::make_shared<Task>(std::move(handler));
  sync([&] { sources_.emplace(id, Source{fd, std::move(shared)}); });
  return id;
}

void SerialQueue::cancelReadSource(SourceId id) {
  sync([&] {
    auto it = sources_.find(id);
    if (it == sources_.end()) return;
    close(it->second.fd);
    sources_.erase(it);
  });
}

void SerialQueue::run() {
  std::vector<pollfd> fds;
  std::vector<SourceId> ids;
  for (;;) {
    std::deque<Task> batch;
    int timeoutMs = -1;
    {
      std::lock_guard lock(mutex_);
      batch.swap(tasks_);
      const double now = monotonicSeconds();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        batch.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      if (batch.empty() && stopping_) return;
      if (!timers_.empty()) timeoutMs = static_cast<int>(std::ceil((timers_.begin()->first - now) * 1000.0));
    }
    for (auto& task : batch) task();
    if (!batch.empty()) continue;  // tasks may have queued more work or changed the sources

    fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
    ids.assign(1, 0);
    for (auto& [id, source] : sources_) {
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
      ssize_t ignored = read(wakeFd_, &count, sizeof count);
      (void)ignored;
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      auto it = sources_.find(ids[i]);
      if (it == sources_.end()) continue;  // cancelled by an earlier handler
      auto handler = it->second.handler;
      (*handler)();
    }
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
