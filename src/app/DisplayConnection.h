#pragma once
#include <QtGlobal>
#include <functional>

class QString;

namespace larkspire {

// When its connection to the X server breaks, Qt warns and then ends the process itself with
// exit(1) from inside the event loop: no quit is requested and exec() never returns, so the
// outputs would stay up (a stale frame-share entry) and exit handlers would tear the GL driver
// down under frames still rendering. The warning is the last moment the program has.
class DisplayConnection {
 public:
  // From now on, that warning calls `lost` once, on the main thread, after the message has reached
  // the previous handler. `lost` ends the process.
  static void onLoss(std::function<void()> lost);
  // Whether a message of Qt's says that the connection to the display broke.
  static bool isLossMessage(QtMsgType type, const QString& message);
};

}  // namespace larkspire
