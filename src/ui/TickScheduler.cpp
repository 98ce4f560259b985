#include "ui/TickScheduler.h"

#include <algorithm>
#include <cmath>

namespace larkspire::ui {

uint64_t TickDeadlines::advance(double now) {
  const uint64_t next = index_ + 1;
  // The first index whose deadline lies after `now`.
  const double elapsed = (now - start_) / interval_;
  uint64_t due = next;
  if (std::isfinite(elapsed) && elapsed >= static_cast<double>(next)) {
    due = static_cast<uint64_t>(std::floor(elapsed)) + 1;
    // Rounding at the edges: `due` is the first deadline strictly after `now`.
    while (due > next && start_ + static_cast<double>(due - 1) * interval_ > now) --due;
    while (start_ + static_cast<double>(due) * interval_ <= now) ++due;
    due = std::max(due, next);
  }
  const uint64_t skipped = due - next;
  index_ = due;
  return skipped;
}

TickScheduler::TickScheduler(std::function<void()> tick, Clock clock, double interval, QObject* parent)
    : QObject(parent), tick_(std::move(tick)), clock_(std::move(clock)), deadlines_(0, interval) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { fire(); });
}

void TickScheduler::start() {
  if (running_) return;
  running_ = true;
  deadlines_ = TickDeadlines(clock_(), deadlines_.interval());
  arm();
}

void TickScheduler::stop() {
  running_ = false;
  timer_.stop();
}

void TickScheduler::fire() {
  if (!running_) return;
  ++ticks_;
  tick_();
  skipped_ += deadlines_.advance(clock_());
  arm();
}

void TickScheduler::arm() {
  if (!running_) return;
  // Whole milliseconds, rounded up: the tick runs at most a millisecond after its deadline and
  // never before it, and the grid itself stays exact.
  const double wait = (deadlines_.current() - clock_()) * 1000.0;
  const int ms = wait <= 0 || !std::isfinite(wait) ? 0 : static_cast<int>(std::min(std::ceil(wait), 1e6));
  timer_.start(ms);
}

}  // namespace larkspire::ui
