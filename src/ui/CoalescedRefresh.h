#pragma once
#include <QObject>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Observable.h"

namespace larkspire::ui {

// Turns any number of change notifications into one refresh per event-loop pass: the first
// request of a pass queues the refresh, later ones only join it. One tracking packet fires about
// a hundred notifications; the widgets redraw once. Main thread only.
class CoalescedRefresh : public QObject {
 public:
  explicit CoalescedRefresh(std::function<void()> refresh, QObject* parent = nullptr);
  void request();
  // Runs a pending refresh now (tests, and callers that need the widgets current).
  void flush();

  // Requests a refresh at every assignment of `property`, for as long as this object lives.
  template <class T>
  void watch(Published<T>& property) {
    subscriptions_.push_back(std::make_shared<typename Signal<T>::Subscription>(
        property.subscribe([this](const T&) { request(); })));
  }

 private:
  std::function<void()> refresh_;
  std::vector<std::shared_ptr<void>> subscriptions_;
  bool pending_ = false;
};

}  // namespace larkspire::ui
