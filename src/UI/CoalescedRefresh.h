#pragma once
#include <QObject>
#include <functional>

namespace larkspire::ui {

// Turns any number of change notifications into one refresh per event-loop pass: the first
// request of a pass queues the refresh, later ones only join it. One tracking packet fires about
// a hundred notifications; the widgets redraw once. Main thread only.
class CoalescedRefresh : public QObject {
 public:
  explicit CoalescedRefresh(std::function<void()> refresh, QObject* parent = nullptr);
  void request();
  bool isPending() const { return pending_; }
  // Runs a pending refresh now (tests, and callers that need the widgets current).
  void flush();

 private:
  std::function<void()> refresh_;
  bool pending_ = false;
};

}  // namespace larkspire::ui
