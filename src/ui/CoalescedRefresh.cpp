#include "ui/CoalescedRefresh.h"

#include <QMetaObject>

namespace larkspire::ui {

CoalescedRefresh::CoalescedRefresh(std::function<void()> refresh, QObject* parent)
    : QObject(parent), refresh_(std::move(refresh)) {}

void CoalescedRefresh::request() {
  if (pending_) return;
  pending_ = true;
  QMetaObject::invokeMethod(
      this, [this] { flush(); }, Qt::QueuedConnection);
}

void CoalescedRefresh::flush() {
  if (!pending_) return;
  pending_ = false;
  refresh_();
}

}  // namespace larkspire::ui
