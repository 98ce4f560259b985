#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace larkspire {

// The IPv4 datagram sockets of the two listeners: bound to every local address, non-blocking.
struct UDPSocket {
  enum class Failure { none, create, bind };
  int fd = -1;  // open (and owned by the caller) when `failure` is none
  Failure failure = Failure::none;
  int error = 0;  // errno of the call that failed

  // `reuse`: SO_REUSEADDR and SO_REUSEPORT first (the tracking ports), their results ignored.
  static UDPSocket open(uint16_t port, bool reuse);
};

// One datagram read from a socket: its length (cut to the buffer) and its IPv4 sender.
struct ReceivedDatagram {
  std::size_t size = 0;
  uint32_t senderAddress = 0;  // host byte order
  uint16_t senderPort = 0;

  // "a.b.c.d:port".
  std::string senderText() const;
};

// Reads the next pending datagram into `buffer`; none when nothing is pending, on an error, or for
// an empty datagram (each ends a drain).
std::optional<ReceivedDatagram> receiveDatagram(int fd, std::span<uint8_t> buffer);

}  // namespace larkspire
