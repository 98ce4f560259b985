#include "platform/Console.h"

#include <cstdio>
#include <mutex>

namespace larkspire {
namespace {
std::mutex& consoleMutex() {
  static std::mutex m;
  return m;
}
ConsoleSink& consoleSink() {
  static ConsoleSink sink;
  return sink;
}
}  // namespace

void consoleLine(std::string_view line) {
  std::lock_guard lock(consoleMutex());
  if (auto& sink = consoleSink()) {
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string escapeForConsole(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

ConsoleSink setConsoleSinkForTesting(ConsoleSink sink) {
  std::lock_guard lock(consoleMutex());
  ConsoleSink previous = std::move(consoleSink());
  consoleSink() = std::move(sink);
  return previous;
}

}  // namespace larkspire
