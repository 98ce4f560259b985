// OSCParser::parsePacket on arbitrary datagrams: it must terminate without reading out of bounds,
// and every message needs at least 8 bytes of a bundle (or is the one message of the datagram).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/network/OSCParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto messages = larkspire::OSCParser::parsePacket(std::span<const uint8_t>(data, size));
  if (messages.size() > std::max<size_t>(1, size / 8)) __builtin_trap();
  for (const auto& message : messages) {
    if (!larkspire::isValidUTF8(message.address)) __builtin_trap();
    (void)message.argumentsText();
    (void)message.floatValue();
    (void)message.boolValue();
  }
  return 0;
}
