#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/Console.h"

namespace larkspire::testing {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "larkspire-test-XXXXXX").string();
  if (!mkdtemp(templ.data())) std::abort();
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

uint16_t freeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool sendUdp(uint16_t port, std::string_view bytes) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(fd);
  return n == static_cast<ssize_t>(bytes.size());
}

struct ConsoleCapture::Impl {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  ConsoleSink previous;
};

ConsoleCapture::ConsoleCapture() : impl_(new Impl) {
  impl_->previous = setConsoleSinkForTesting([impl = impl_](std::string_view line) {
    std::lock_guard lock(impl->mutex);
    impl->lines.emplace_back(line);
  });
}

ConsoleCapture::~ConsoleCapture() {
  setConsoleSinkForTesting(std::move(impl_->previous));
  delete impl_;
}

std::vector<std::string> ConsoleCapture::lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

bool ConsoleCapture::contains(std::string_view line) const {
  auto all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

}  // namespace larkspire::testing
