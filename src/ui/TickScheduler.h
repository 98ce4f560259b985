#pragma once
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>

#include "platform/Clock.h"

namespace larkspire::ui {

// Deadlines start + k × interval on one clock. Each is computed from k, never by adding up
// intervals, so the ticks never drift; after a late tick the missed deadlines are skipped rather
// than caught up in a burst.
class TickDeadlines {
 public:
  TickDeadlines(double start, double interval) : start_(start), interval_(interval) {}
  // The deadline now waited for.
  double current() const { return start_ + static_cast<double>(index_) * interval_; }
  uint64_t index() const { return index_; }
  // Moves past the tick that ran and every deadline already gone at `now`; returns how many
  // deadlines were skipped.
  uint64_t advance(double now);
  double interval() const { return interval_; }

 private:
  double start_;
  double interval_;
  uint64_t index_ = 1;
};

// Runs `tick` at every deadline of a 60 Hz grid on the monotonic clock with a precise single-shot
// timer re-armed to the next absolute deadline. Qt timers also fire in nested event loops
// (menus, drags, resizing), and nothing here depends on the window being visible.
class TickScheduler : public QObject {
 public:
  static constexpr double defaultInterval = 1.0 / 60.0;

  TickScheduler(std::function<void()> tick, Clock clock = monotonicSeconds, double interval = defaultInterval,
                QObject* parent = nullptr);
  // Starts the grid at the clock's now; a second start changes nothing.
  void start();
  void stop();
  bool isRunning() const { return running_; }
  // The deadline the timer is armed for (seconds of the clock).
  double nextDeadline() const { return deadlines_.current(); }
  uint64_t ticks() const { return ticks_; }
  uint64_t skippedDeadlines() const { return skipped_; }
  // What the timer does when it fires (tests drive it with a fake clock).
  void fire();

 private:
  void arm();

  std::function<void()> tick_;
  Clock clock_;
  TickDeadlines deadlines_;
  QTimer timer_;
  bool running_ = false;
  uint64_t ticks_ = 0;
  uint64_t skipped_ = 0;
};

}  // namespace larkspire::ui
