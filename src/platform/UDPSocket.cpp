#include "platform/UDPSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace larkspire {

UDPSocket UDPSocket::open(uint16_t port, bool reuse) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, Failure::create, errno};
  if (reuse) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    return {-1, Failure::bind, error};
  }
  return {fd, Failure::none, 0};
}

std::string ReceivedDatagram::senderText() const {
  in_addr address{htonl(senderAddress)};
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, ip, sizeof ip);  // thread-safe, unlike inet_ntoa; the same text
  return std::string(ip) + ":" + std::to_string(senderPort);
}

std::optional<ReceivedDatagram> receiveDatagram(int fd, std::span<uint8_t> buffer) {
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;  // in/out: set for every call
  const ssize_t received =
      ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (received < 1) return std::nullopt;
  return ReceivedDatagram{static_cast<std::size_t>(received), ntohl(from.sin_addr.s_addr),
                          ntohs(from.sin_port)};
}

}  // namespace larkspire
