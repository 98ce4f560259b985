#include "TrackingJSONReference.h"

#include <cstring>

namespace larkspire::reference {

namespace {

using json = nlohmann::json;

// A JSON number (true and false count as 1 and 0) as a Float.
std::optional<float> jsonNumber(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>() ? 1.0f : 0.0f;
    case json::value_t::number_integer:
      return static_cast<float>(value.get<json::number_integer_t>());
    case json::value_t::number_unsigned:
      return static_cast<float>(value.get<json::number_unsigned_t>());
    case json::value_t::number_float:
      return narrowToFloat(value.get<json::number_float_t>());
    default:
      return std::nullopt;
  }
}

// An array of at least three elements, every one a number: its first three.
void jsonTriple(const json& object, const char* key, std::array<std::optional<float>, 3>& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array() || it->size() < 3) return;
  std::array<float, 3> values{};
  std::size_t index = 0;
  for (const json& element : *it) {
    auto number = jsonNumber(element);
    if (!number) return;
    if (index < 3) values[index] = *number;
    ++index;
  }
  for (std::size_t i = 0; i < 3; ++i) out[i] = values[i];
}

// The standard DOM builder with a cap on nesting depth.
class DepthLimitedBuilder {
 public:
  explicit DepthLimitedBuilder(json& root) : dom_(root, false) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return ++depth_ <= maxJSONDepth && dom_.start_object(n); }
  bool key(json::string_t& k) { return dom_.key(k); }
  bool end_object() { return --depth_, dom_.end_object(); }
  bool start_array(std::size_t n) { return ++depth_ <= maxJSONDepth && dom_.start_array(n); }
  bool end_array() { return --depth_, dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
};

}  // namespace

std::optional<json> parseJSONObject(std::span<const uint8_t> bytes) {
  // nlohmann takes a zero byte for the end of the input; JSON text never holds one.
  if (!bytes.empty() && std::memchr(bytes.data(), 0, bytes.size()) != nullptr) return std::nullopt;
  json root;
  DepthLimitedBuilder builder(root);
  if (!json::sax_parse(bytes.begin(), bytes.end(), &builder) || !root.is_object()) return std::nullopt;
  return root;
}

DecodedTrackingPacket decodeJSON(const json& object) {
  DecodedTrackingPacket packet;
  if (!object.is_object()) return packet;
  if (auto it = object.find("blendshapes"); it != object.end() && it->is_object()) {
    packet.blendshapes.reserve(it->size());
    for (const auto& [name, value] : it->items())
      if (auto number = jsonNumber(value)) packet.blendshapes.set(name, *number);
  }
  jsonTriple(object, "rotation", packet.rotation);
  jsonTriple(object, "position", packet.position);
  return packet;
}

}  // namespace larkspire::reference
