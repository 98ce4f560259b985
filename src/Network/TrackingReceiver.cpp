/*
 * Receives face-tracking datagrams on a list of UDP ports and turns them into state changes on the
 * main thread. One serial queue opens the sockets and runs their read handlers, which is why a
 * single receive buffer can serve all ports. Each datagram is classified on that queue, then a
 * bounded hand-off carries the result to the main thread, where the state is fetched and updated.
 */
#include "Network/TrackingReceiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/Console.h"

namespace larkspire {

namespace {

// A UDP payload over IPv4 is at most 65507 bytes, so no datagram is cut at this size.
constexpr std::size_t receiveBufferSize = 65535;

}  // namespace

std::string senderText(const sockaddr_in& address) {
  // Zeroed, so a failed conversion leaves an empty string before the colon.
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(address.sin_port));
}

TrackingReceiver& TrackingReceiver::shared() {
  static TrackingReceiver* instance = new TrackingReceiver();
  return *instance;
}

TrackingReceiver::TrackingReceiver(std::vector<uint16_t> ports, StateProvider state, MainQueue& mainQueue)
    : ports_(std::move(ports)),
      state_(std::move(state)),
      handoff_("TrackingReceiver", maxPendingHandoffs, monotonicSeconds, &mainQueue) {}

void TrackingReceiver::startListening() {
  // One task per port: a port that cannot be opened does not keep the others from listening.
  for (uint16_t port : ports_) queue_.async([this, port] { startListening(port); });
}

void TrackingReceiver::waitForQueue() {
  queue_.sync([] {});
}

void TrackingReceiver::startListening(uint16_t port) {
  const std::string portText = std::to_string(port);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    consoleLine("[TrackingReceiver] Failed to create socket for port " + portText);
    return;
  }
  const int one = 1;
  // Both options must be set before bind(), which consults them when the port is already taken.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  const int flags = fcntl(fd, F_GETFL, 0);
  // The read loop ends when recvfrom() would block; a blocking socket would stall the other ports
  // too. A failed F_GETFL gives -1, which would set every flag bit, hence the 0.
  fcntl(fd, F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    consoleLine("[TrackingReceiver] Could not bind to port " + portText);
    close(fd);
    return;
  }
  // The queue owns the descriptor from here on and closes it when the source is cancelled.
  socketSources_[fd] = queue_.addReadSource(fd, [this, fd] { readPackets(fd); });
  consoleLine("[TrackingReceiver] Listening for ARKit facial tracking on UDP port " + portText);
}

void TrackingReceiver::readPackets(int fd) {
  if (buffer_.size() != receiveBufferSize) buffer_.resize(receiveBufferSize);
  while (true) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;  // in/out: reset for every call
    const ssize_t received =
        recvfrom(fd, buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received < 1) return;
    // The span points into buffer_, which the next datagram overwrites, so processData() must not
    // keep it.
    processData(std::span<const uint8_t>(buffer_.data(), static_cast<std::size_t>(received)),
                senderText(from));
  }
}

void TrackingReceiver::processData(std::span<const uint8_t> bytes, const std::string& sender) {
  ClassifiedDatagram datagram = classifyTrackingDatagram(bytes);
  if (datagram.format == TrackingFormat::unrecognised) {
    // Captures a copy of the state provider instead of this, so a waiting task does not depend on
    // the receiver.
    handoff_.post([state = state_, sender] {
      FaceTrackingState& s = state();
      s.isConnected = true;
      s.senderIP = sender + " (Unknown format)";
      s.totalPacketsReceived = s.totalPacketsReceived() + 1;
    });
    return;
  }
  handoff_.post([state = state_, packet = std::move(datagram.packet), sender] {
    FaceTrackingState& s = state();
    // Axes an OSC datagram did not set keep the last raw values; read here, on the main thread.
    const auto rotation = packet.rotationFilledFrom(s.rawRotation());
    const auto position = packet.positionFilledFrom(s.rawPosition());
    // A null pointer tells ingestPacket() that the datagram carried no blendshapes.
    s.ingestPacket(packet.blendshapes.empty() ? nullptr : &packet.blendshapes, rotation, position, sender);
  });
}

}  // namespace larkspire
