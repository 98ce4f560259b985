#pragma once
// The reference reading of the JSON tracking form, for tests, fuzz targets and benchmarks only:
// nlohmann's parser builds the whole document and the members are read from it. The receiver's
// one-pass decoder (decodeJSONObjectBytes) must give exactly what this gives.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>

#include "core/network/TrackingWireFormats.h"

namespace larkspire::reference {

// The datagram parsed strictly as JSON when its top level is an object (UTF-8, no zero byte,
// nesting within maxJSONDepth).
std::optional<nlohmann::json> parseJSONObject(std::span<const uint8_t> bytes);

// The JSON form read from a parsed object: {"blendshapes":{name:number…}, "rotation":[x,y,z],
// "position":[x,y,z]}.
DecodedTrackingPacket decodeJSON(const nlohmann::json& object);

}  // namespace larkspire::reference
