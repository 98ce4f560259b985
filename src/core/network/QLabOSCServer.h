#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/FaceTrackingState.h"
#include "core/network/OSCMessage.h"
#include "platform/Dispatch.h"

namespace larkspire {

// The remote-cue listener: OSC messages and bundles on one UDP port (the show state's `oscPort`)
// while the cue switch is on. Socket work and decoding run on its own serial queue; each message
// is handed to the main queue, where it is dispatched and recorded as the last remote command.
// It sends nothing back.
class QLabOSCServer final : public CueServerControl {
 public:
  using Dispatcher = std::function<bool(const OSCMessage&)>;

  static constexpr int64_t reservedQLabPort = 53000;
  static constexpr std::size_t receiveBufferSize = 4096;
  static constexpr std::size_t maxPendingMessages = 1024;
  static constexpr std::size_t maxPendingBytes = 8u << 20;

  // The production instance on the shared show state and the command catalogue; created on
  // first use, never destroyed. The composition root hands it to the state as its cue server.
  static QLabOSCServer& shared();

  // `dispatch` runs one message on the main thread and tells whether a command matched. The cue
  // switch reaches the server once it is handed to `state` (setCueServerControl); a destroyed
  // server takes itself off. May be created on any thread.
  QLabOSCServer(FaceTrackingState& state, Dispatcher dispatch, MainQueue& mainQueue = MainQueue::shared());
  ~QLabOSCServer() override;
  QLabOSCServer(const QLabOSCServer&) = delete;
  QLabOSCServer& operator=(const QLabOSCServer&) = delete;

  // Main thread. Opens (or reopens) the cue port per the current switch and port; returns at once.
  void startListening() override;
  // Main thread. Closes the cue port on the queue; sets no status.
  void stopListening() override;
  void setDisabledStatus() override;
  // At once on the main thread, otherwise posted to the main queue.
  void setStatus(std::string text);

  // Waits until every task queued on the server's queue so far has run (tests).
  void waitForQueue();
  // The bound port's descriptor, or -1 (read on the queue; tests).
  int socketFdForTesting();

 private:
  void open(int64_t port, uint64_t generation);
  void closeSocket();
  void readPackets();
  // Applies a status from the queue only if no start or stop happened since `generation`.
  void postStatus(std::string text, uint64_t generation);

  FaceTrackingState& state_;
  Dispatcher dispatch_;
  MainQueue& mainQueue_;
  // Main-queue tasks posted before the server's end do nothing.
  LifetimeToken alive_;
  // Bumped by the main thread at every start and stop.
  std::atomic<uint64_t> generation_{0};
  BoundedHandoff handoff_;

  // Queue-only state.
  int socketFd_ = -1;
  bool hasReadSource_ = false;
  SerialQueue::SourceId readSource_ = 0;
  std::unique_ptr<SerialQueue> queue_;  // last: its thread stops before the rest goes
};

}  // namespace larkspire
