#include "app/DisplayConnection.h"

#include <QString>
#include <utility>

#include "platform/Dispatch.h"

namespace larkspire {

namespace {

QtMessageHandler previousHandler = nullptr;
// Never destroyed: Qt may log while the process ends.
std::function<void()>* lostCall = nullptr;
bool lossReported = false;  // main thread only

void watchForLoss(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (previousHandler) previousHandler(type, context, message);
  if (!MainQueue::isMainThread() || lossReported || !DisplayConnection::isLossMessage(type, message)) return;
  lossReported = true;
  (*lostCall)();
}

}  // namespace

void DisplayConnection::onLoss(std::function<void()> lost) {
  if (lostCall) {
    *lostCall = std::move(lost);
    return;
  }
  lostCall = new std::function<void()>(std::move(lost));
  previousHandler = qInstallMessageHandler(watchForLoss);
}

bool DisplayConnection::isLossMessage(QtMsgType type, const QString& message) {
  // Both of Qt's X11 texts: the event queue's ("… (error N). Did the X11 server die?") and Xlib's
  // I/O error handler's ("…: reason (code N)").
  return type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke"));
}

}  // namespace larkspire
