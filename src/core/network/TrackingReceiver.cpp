#include "core/network/TrackingReceiver.h"

#include "platform/Console.h"
#include "platform/ThreadCheck.h"
#include "platform/UDPSocket.h"

namespace larkspire {

namespace {

constexpr std::size_t receiveBufferSize = 65535;

}  // namespace

TrackingReceiver& TrackingReceiver::shared() {
  static TrackingReceiver* instance = new TrackingReceiver();
  return *instance;
}

TrackingReceiver::TrackingReceiver(std::vector<uint16_t> ports, StateProvider state, MainQueue& mainQueue)
    : ports_(std::move(ports)),
      state_(std::move(state)),
      handoff_("TrackingReceiver", "datagram", {maxPendingHandoffs, maxPendingBytes},
               BoundedHandoff::timerOn(queue_), mainQueue) {}

void TrackingReceiver::startListening() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  for (uint16_t port : ports_) queue_.async([this, port] { startListening(port); });
}

void TrackingReceiver::waitForQueue() {
  queue_.sync([] {});
}

void TrackingReceiver::startListening(uint16_t port) {
  LARKSPIRE_ASSERT_ON_QUEUE(queue_);
  const std::string portText = std::to_string(port);
  const UDPSocket socket = UDPSocket::open(port, true);
  if (socket.failure == UDPSocket::Failure::create) {
    consoleLine("[TrackingReceiver] Failed to create socket for port " + portText);
    return;
  }
  if (socket.failure == UDPSocket::Failure::bind) {
    consoleLine("[TrackingReceiver] Could not bind to port " + portText);
    return;
  }
  // The queue owns the descriptor from here on and closes it when the source is cancelled.
  const int fd = socket.fd;
  socketSources_[fd] = queue_.addReadSource(fd, [this, fd] { readPackets(fd); });
  consoleLine("[TrackingReceiver] Listening for ARKit facial tracking on UDP port " + portText);
}

void TrackingReceiver::readPackets(int fd) {
  LARKSPIRE_ASSERT_ON_QUEUE(queue_);
  if (buffer_.size() != receiveBufferSize) buffer_.resize(receiveBufferSize);
  while (const auto datagram = receiveDatagram(fd, buffer_))
    processData(std::span<const uint8_t>(buffer_.data(), datagram->size), datagram->senderText());
}

void TrackingReceiver::processData(std::span<const uint8_t> bytes, const std::string& sender) {
  LARKSPIRE_ASSERT_ON_QUEUE(queue_);
  ClassifiedDatagram datagram = classifyTrackingDatagram(bytes);
  const std::size_t senderBytes = sender.capacity();
  if (datagram.format == TrackingFormat::unrecognised) {
    handoff_.post(alive_.guard([state = state_, sender] {
      FaceTrackingState& s = state();
      s.isConnected = true;
      s.senderIP = sender + " (Unknown format)";
      s.totalPacketsReceived = s.totalPacketsReceived() + 1;
    }),
                  senderBytes);
    return;
  }
  const std::size_t packetBytes = datagram.packet.blendshapes.heapBytes() + senderBytes;
  handoff_.post(alive_.guard([state = state_, packet = std::move(datagram.packet), sender] {
    FaceTrackingState& s = state();
    // Axes an OSC datagram did not set keep the last raw values; read here, on the main thread.
    const auto rotation = packet.rotationFilledFrom(s.rawRotation());
    const auto position = packet.positionFilledFrom(s.rawPosition());
    s.ingestPacket(packet.blendshapes.empty() ? nullptr : &packet.blendshapes, rotation, position, sender);
  }),
                packetBytes);
}

}  // namespace larkspire
