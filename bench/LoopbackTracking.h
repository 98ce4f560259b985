#pragma once
// Tracking datagrams on the loopback for the latency benchmarks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "WirePackets.h"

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

// A Live Link face packet with every value at 0.25 but the jaw.
inline std::string liveLinkPacket(float jawOpen) {
  testing::LiveLinkValues values;
  values.fill(0.25f);
  values[17] = jawOpen;  // the jaw's place in the wire order
  return testing::liveLinkFacePacket(values, "test", "face", 1);
}

}  // namespace larkspire::bench
