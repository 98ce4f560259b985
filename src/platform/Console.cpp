#include "platform/Console.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace larkspire {

struct ConsoleWriter::State {
  State(int output, Limits chosen) : fd(output), limits(chosen) {}

  const int fd;
  const Limits limits;
  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::string> queue;  // each line with its "\n"
  std::size_t queuedBytes = 0;
  uint64_t droppedSinceNotice = 0;
  uint64_t droppedTotal = 0;
  bool writing = false;
  std::thread thread;
  std::atomic<bool> stopping = false;
  // Moves on at every write, failed or not; flush() watches it.
  std::atomic<uint64_t> progress = 0;
};

namespace {

using State = ConsoleWriter::State;

std::string droppedNotice(uint64_t count) {
  return "[Console] Standard output was blocked: dropped " + std::to_string(count) +
         (count == 1 ? " line\n" : " lines\n");
}

void enqueue(State& s, std::string text) {
  s.queuedBytes += text.size();
  s.queue.push_back(std::move(text));
}

// Writes all of `bytes`, at most PIPE_BUF at a time once the output can take some, so that a pipe
// never blocks the thread for longer than a stop request waits. False when a write failed.
bool writeAll(State& s, std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p{s.fd, POLLOUT, 0};
    const int ready = poll(&p, 1, 50);
    if (s.stopping) return false;
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    if (p.revents & POLLNVAL) return false;
    const ssize_t n = ::write(s.fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    s.progress.fetch_add(1);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EPIPE) {
      // The signal was blocked on this thread; take it back so that it is never delivered.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      const timespec now{};
      sigtimedwait(&pipeSignal, nullptr, &now);
      return false;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      return false;
    }
  }
  return true;
}

void runWriter(const std::shared_ptr<State>& state) {
  // A closed output fails the write instead of ending the process.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  State& s = *state;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.work.wait(lock, [&] { return s.stopping || !s.queue.empty() || s.droppedSinceNotice > 0; });
    if (s.stopping) return;
    // Drained with drops not yet told: the count goes out now.
    if (s.queue.empty()) enqueue(s, droppedNotice(std::exchange(s.droppedSinceNotice, 0)));
    std::string batch = std::move(s.queue.front());
    s.queuedBytes -= batch.size();
    s.queue.pop_front();
    while (!s.queue.empty() && batch.size() + s.queue.front().size() <= PIPE_BUF) {
      batch += s.queue.front();
      s.queuedBytes -= s.queue.front().size();
      s.queue.pop_front();
    }
    s.writing = true;
    lock.unlock();
    writeAll(s, batch);
    lock.lock();
    s.writing = false;
  }
}

}  // namespace

ConsoleWriter::ConsoleWriter(int fd, Limits limits) : state_(std::make_shared<State>(fd, limits)) {}

ConsoleWriter::~ConsoleWriter() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->work.notify_one();
  if (state_->thread.joinable()) state_->thread.join();
}

bool ConsoleWriter::line(std::string_view line) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    const std::size_t size = line.size() + 1;
    std::string notice;
    if (s.droppedSinceNotice > 0) notice = droppedNotice(s.droppedSinceNotice);
    if (s.queuedBytes + notice.size() + size > s.limits.queuedBytes) {
      ++s.droppedSinceNotice;
      ++s.droppedTotal;
      return false;
    }
    // The count of the lines dropped goes where they are missing.
    if (!notice.empty()) {
      enqueue(s, std::move(notice));
      s.droppedSinceNotice = 0;
    }
    std::string text;
    text.reserve(size);
    text.append(line).push_back('\n');
    enqueue(s, std::move(text));
    if (!s.thread.joinable()) s.thread = std::thread(runWriter, state_);
  }
  s.work.notify_one();
  return true;
}

bool ConsoleWriter::flush() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  uint64_t seen = s.progress.load();
  auto lastProgress = std::chrono::steady_clock::now();
  while (s.writing || !s.queue.empty() || s.droppedSinceNotice > 0) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    lock.lock();
    const auto now = std::chrono::steady_clock::now();
    if (const uint64_t p = s.progress.load(); p != seen) {
      seen = p;
      lastProgress = now;
    } else if (now - lastProgress >= s.limits.stallTimeout) {
      return false;
    }
  }
  return true;
}

uint64_t ConsoleWriter::droppedLines() const {
  std::lock_guard lock(state_->mutex);
  return state_->droppedTotal;
}

namespace {
std::shared_ptr<State>* abandonedInChild = nullptr;
}  // namespace

ConsoleWriter& ConsoleWriter::standardOutput() {
  static ConsoleWriter* const writer = [] {
    auto* made = new ConsoleWriter(STDOUT_FILENO);
    // A forked child has no writer thread and may inherit the lock held: it starts afresh with its
    // own queue (the parent writes what was queued before the fork).
    pthread_atfork([] { standardOutput().state_->mutex.lock(); },
                   [] { standardOutput().state_->mutex.unlock(); },
                   [] {
                     ConsoleWriter& w = standardOutput();
                     // Kept, never destroyed: its thread object names the parent's thread.
                     abandonedInChild = new std::shared_ptr<State>(std::move(w.state_));
                     w.state_ = std::make_shared<State>(STDOUT_FILENO, Limits{});
                   });
    return made;
  }();
  return *writer;
}

namespace {
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
ConsoleSink& consoleSink() {
  static ConsoleSink sink;
  return sink;
}
}  // namespace

void consoleLine(std::string_view line) {
  {
    std::lock_guard lock(sinkMutex());
    if (auto& sink = consoleSink()) {
      sink(line);
      return;
    }
  }
  ConsoleWriter::standardOutput().line(line);
}

bool flushConsole() {
  return ConsoleWriter::standardOutput().flush();
}

std::string escapeForConsole(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

ConsoleSink setConsoleSinkForTesting(ConsoleSink sink) {
  std::lock_guard lock(sinkMutex());
  ConsoleSink previous = std::move(consoleSink());
  consoleSink() = std::move(sink);
  return previous;
}

}  // namespace larkspire
