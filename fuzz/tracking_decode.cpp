// The tracking receiver's classify-and-decode path on arbitrary datagrams (no sockets).
#include <bit>
#include <cstddef>
#include <cstdint>

#include "TrackingJSONReference.h"
#include "core/network/OSCParser.h"
#include "core/network/TrackingWireFormats.h"

namespace {

bool sameFloat(std::optional<float> a, std::optional<float> b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::bit_cast<uint32_t>(*a) == std::bit_cast<uint32_t>(*b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto datagram = larkspire::classifyTrackingDatagram(bytes);
  // Live Link weights are clamped; non-finite ones never come out of that decoder.
  if (datagram.format == larkspire::TrackingFormat::liveLink)
    for (const auto& [name, weight] : datagram.packet.blendshapes)
      if (!(weight >= 0.0f && weight <= 1.0f)) __builtin_trap();
  if (datagram.format == larkspire::TrackingFormat::unrecognised && !datagram.packet.blendshapes.empty())
    __builtin_trap();
  // OSC is read in place and JSON decoded without a document; both must give what the reference
  // path (parsePacket, or the parsed object) gives.
  if (datagram.format == larkspire::TrackingFormat::osc ||
      datagram.format == larkspire::TrackingFormat::json) {
    const auto expected =
        datagram.format == larkspire::TrackingFormat::osc
            ? larkspire::decodeOSCMessages(larkspire::OSCParser::parsePacket(bytes))
            : larkspire::reference::decodeJSON(*larkspire::reference::parseJSONObject(bytes));
    if (expected.blendshapes.size() != datagram.packet.blendshapes.size()) __builtin_trap();
    for (const auto& [name, weight] : expected.blendshapes) {
      const float* decoded = datagram.packet.blendshapes.find(name);
      if (!decoded || !sameFloat(weight, *decoded)) __builtin_trap();
    }
    for (std::size_t i = 0; i < 3; ++i)
      if (!sameFloat(expected.rotation[i], datagram.packet.rotation[i]) ||
          !sameFloat(expected.position[i], datagram.packet.position[i]))
        __builtin_trap();
  }
  return 0;
}
