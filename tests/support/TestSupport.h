#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::testing {

// A fresh empty directory under the system temporary folder, removed when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A UDP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
uint16_t freeUdpPort();

// Sends one datagram to 127.0.0.1:port; returns false on failure.
bool sendUdp(uint16_t port, std::string_view bytes);

// Captures console lines for the lifetime of the object.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  std::vector<std::string> lines() const;
  bool contains(std::string_view line) const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace larkspire::testing
