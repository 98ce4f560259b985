// Defaults::decode on arbitrary settings files: it must terminate without reading out of bounds,
// take every text the JSON library takes as an object, and give settings that are saved and read
// back unchanged.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/Defaults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = larkspire::Defaults::decode(text);
  // The library ends its input at a zero byte, wherever it is; the settings file does not.
  if (!decoded && text.find('\0') == std::string_view::npos) {
    const auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) __builtin_trap();
  }
  if (!decoded) return 0;
  const auto again = larkspire::Defaults::decode(larkspire::Defaults::encode(*decoded));
  if (!again || *again != *decoded) __builtin_trap();
  return 0;
}
