// The tracking receiver's classify-and-decode path on arbitrary datagrams (no sockets).
#include <cstddef>
#include <cstdint>

#include "Network/TrackingWireFormats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto datagram = larkspire::classifyTrackingDatagram(std::span<const uint8_t>(data, size));
  // Live Link weights are clamped; non-finite ones never come out of that decoder.
  if (datagram.format == larkspire::TrackingFormat::liveLink)
    for (const auto& [name, weight] : datagram.packet.blendshapes)
      if (!(weight >= 0.0f && weight <= 1.0f)) __builtin_trap();
  if (datagram.format == larkspire::TrackingFormat::unrecognised && !datagram.packet.blendshapes.empty())
    __builtin_trap();
  return 0;
}
