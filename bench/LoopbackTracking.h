#pragma once
// Tracking datagrams on the loopback for the latency benchmarks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <string>

namespace larkspire::bench {

// A UDP port on 127.0.0.1 that was free a moment ago.
inline uint16_t freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A Live Link face packet with every curve at 0.25 but the jaw.
inline std::string liveLinkPacket(float jawOpen) {
  std::string out =
      "\x06" + be32(4) + "test" + be32(4) + "face" + be32(1) + be32(0) + be32(60) + be32(1) + "\x3d";
  for (int i = 0; i < 61; ++i) out += be32(std::bit_cast<uint32_t>(i == 17 ? jawOpen : 0.25f));
  return out;
}

}  // namespace larkspire::bench
