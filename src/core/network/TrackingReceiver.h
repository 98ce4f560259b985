#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/FaceTrackingState.h"
#include "core/network/TrackingWireFormats.h"
#include "platform/Dispatch.h"

namespace larkspire {

// Listens for the performer's face tracking on UDP, recognises each datagram's format by content,
// decodes it on its own serial queue and hands one result per datagram to the show state on the
// main queue. Accepts any sender; sends nothing back.
class TrackingReceiver {
 public:
  static constexpr std::array<uint16_t, 3> defaultPorts = {11111, 49983, 39539};
  static constexpr const auto& unrealARKitNames = liveLinkCurveNames;
  // What may wait on the main queue at once; beyond it datagrams are dropped. The byte budget
  // bounds a stall of the main thread: one decoded datagram can hold up to about a megabyte.
  static constexpr std::size_t maxPendingHandoffs = 1024;
  static constexpr std::size_t maxPendingBytes = 8u << 20;

  using StateProvider = std::function<FaceTrackingState&()>;

  // The process-wide receiver on the default ports, created on first use and never destroyed.
  static TrackingReceiver& shared();

  // `state` is resolved on the main queue, at each hand-off.
  explicit TrackingReceiver(std::vector<uint16_t> ports = {defaultPorts.begin(), defaultPorts.end()},
                            StateProvider state = &FaceTrackingState::shared,
                            MainQueue& mainQueue = MainQueue::shared());
  TrackingReceiver(const TrackingReceiver&) = delete;
  TrackingReceiver& operator=(const TrackingReceiver&) = delete;

  // Queues the opening of each port, in order, and returns at once.
  void startListening();

  const std::vector<uint16_t>& ports() const { return ports_; }
  // Returns once every task queued on the receiver's queue so far has run (tests).
  void waitForQueue();
  // Hand-offs dropped because the main queue was full, and the bytes the waiting ones hold.
  uint64_t droppedHandoffs() const { return handoff_.dropped(); }
  std::size_t pendingHandoffBytes() const { return handoff_.pendingBytes(); }

 private:
  // On the receiver's queue: opens one port; drains one socket; recognises and decodes one
  // datagram and posts its one hand-off.
  void startListening(uint16_t port);
  void readPackets(int fd);
  void processData(std::span<const uint8_t> bytes, const std::string& sender);

  std::vector<uint16_t> ports_;
  StateProvider state_;
  LifetimeToken alive_;  // hand-offs of a destroyed receiver do nothing
  BoundedHandoff handoff_;
  std::vector<uint8_t> buffer_;                         // the receive buffer; queue only
  std::map<int, SerialQueue::SourceId> socketSources_;  // queue only
  SerialQueue queue_{"TrackingReceiver"};               // last: stops before the rest is destroyed
};

}  // namespace larkspire
