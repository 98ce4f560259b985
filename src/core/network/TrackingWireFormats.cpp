#include "core/network/TrackingWireFormats.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/network/OSCParser.h"
#include "core/network/PlainJSONReader.h"

namespace larkspire {

namespace {

using json = nlohmann::json;

constexpr float oscPositionScale = 0.01f;
constexpr float iFacialMocapDivisor = 100.0f;

std::string_view asText(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool hasZeroByte(std::span<const uint8_t> bytes) {
  return !bytes.empty() && std::memchr(bytes.data(), 0, bytes.size()) != nullptr;
}

// For the short fixed parts of tracking addresses: a byte scan with inline compares, where
// string_view::find would call memchr and memcmp for every candidate.
template <std::size_t N>
bool contains(std::string_view text, const char (&part)[N]) {
  constexpr std::size_t n = N - 1;
  if (text.size() < n) return false;
  for (std::size_t i = 0; i + n <= text.size(); ++i)
    if (text[i] == part[0] && std::memcmp(text.data() + i, part, n) == 0) return true;
  return false;
}

// Calls `piece` for each piece of `text` between separators, keeping empty pieces; stops early
// when `piece` returns false.
template <class F>
void forEachPiece(std::string_view text, char separator, F&& piece) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      piece(text.substr(start));
      return;
    }
    if (!piece(text.substr(start, end - start))) return;
    start = end + 1;
  }
}

std::string removingEvery(std::string_view text, std::string_view part) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(part, start)) != std::string_view::npos; start = at + part.size())
    out.append(text.substr(start, at - start));
  out.append(text.substr(start));
  return out;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

uint32_t readBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

std::optional<Vec3f> DecodedTrackingPacket::rotationFilledFrom(const Vec3f& current) const {
  if (!rotation[0] && !rotation[1] && !rotation[2]) return std::nullopt;
  return Vec3f{rotation[0].value_or(current.x), rotation[1].value_or(current.y),
               rotation[2].value_or(current.z)};
}

std::optional<Vec3f> DecodedTrackingPacket::positionFilledFrom(const Vec3f& current) const {
  if (!position[0] && !position[1] && !position[2]) return std::nullopt;
  return Vec3f{position[0].value_or(current.x), position[1].value_or(current.y),
               position[2].value_or(current.z)};
}

std::optional<float> parseStrictFloat(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t body = i;
  std::size_t digits = 0;
  while (i < n && isDigit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  bool negativeExponent = false;
  const bool hasExponent = i < n && (text[i] == 'e' || text[i] == 'E');
  if (hasExponent) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
    std::size_t exponentDigits = 0;
    while (i < n && isDigit(text[i])) ++i, ++exponentDigits;
    if (exponentDigits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;

  // Up to seven digits without an exponent (what trackers send): the digits as an integer and
  // the power of ten are both exact Floats, so one correctly rounded division gives what
  // from_chars gives.
  if (digits <= 7 && !hasExponent) {
    static constexpr float powersOfTen[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f};
    uint32_t mantissa = 0;
    std::size_t fractionDigits = 0;
    bool inFraction = false;
    for (std::size_t k = body; k < n; ++k) {
      if (text[k] == '.') {
        inFraction = true;
        continue;
      }
      mantissa = mantissa * 10 + static_cast<uint32_t>(text[k] - '0');
      fractionDigits += inFraction;
    }
    const float value = static_cast<float>(mantissa) / powersOfTen[fractionDigits];
    return negative ? -value : value;
  }

  // from_chars takes no leading '+', so the sign is applied here.
  const char* first = text.data() + body;
  const char* last = text.data() + n;
  float value = 0;
  auto result = std::from_chars(first, last, value);
  if (result.ec == std::errc::result_out_of_range) {
    double wide = 0;
    auto wideResult = std::from_chars(first, last, wide);
    if (wideResult.ec == std::errc{})
      value = narrowToFloat(wide);
    else
      value = negativeExponent ? 0.0f : std::numeric_limits<float>::infinity();
  } else if (result.ec != std::errc{} || result.ptr != last) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

namespace {

// The VMC blend value: a text then exactly a Float.
std::optional<std::pair<std::string_view, float>> vmcBlend(const OSCMessage& message) {
  const auto& arguments = message.arguments;
  if (arguments.size() < 2) return std::nullopt;
  const std::string* name = std::get_if<std::string>(&arguments[0]);
  const float* value = std::get_if<float>(&arguments[1]);
  if (!name || !value) return std::nullopt;
  return std::pair<std::string_view, float>(*name, *value);
}

std::optional<std::pair<std::string_view, float>> vmcBlend(const OSCMessageView& message) {
  if (message.argumentCount < 2) return std::nullopt;
  const std::string_view* name = std::get_if<std::string_view>(&message.first[0]);
  const float* value = std::get_if<float>(&message.first[1]);
  if (!name || !value) return std::nullopt;
  return std::pair<std::string_view, float>(*name, *value);
}

// One OSC tracking message (an OSCMessage or one read in place); the first matching test applies.
template <class Message>
void decodeOSCMessage(const Message& message, DecodedTrackingPacket& packet) {
  const std::string_view address = message.address;
  if (contains(address, "/BlendShapes/") || contains(address, "/blendshapes/")) {
    if (auto number = message.floatValue())
      packet.blendshapes.set(address.substr(address.rfind('/') + 1), *number);
    return;
  }
  if (address == "/VMC/Ext/Blend/Val") {
    if (auto blend = vmcBlend(message)) packet.blendshapes.set(blend->first, blend->second);
    return;
  }
  const auto number = message.floatValue();
  if (!number) return;
  if (contains(address, "/Head/Pitch")) {
    packet.rotation[0] = *number * degreesToRadians;
  } else if (contains(address, "/Head/Yaw")) {
    packet.rotation[1] = *number * degreesToRadians;
  } else if (contains(address, "/Head/Roll")) {
    packet.rotation[2] = *number * degreesToRadians;
  } else if (contains(address, "/Head/X")) {
    packet.position[0] = *number * oscPositionScale;
  } else if (contains(address, "/Head/Y")) {
    packet.position[1] = *number * oscPositionScale;
  } else if (contains(address, "/Head/Z")) {
    packet.position[2] = *number * oscPositionScale;
  } else if (address.starts_with("/tracking/")) {
    packet.blendshapes.set(removingEvery(address, "/tracking/"), *number);
  }
}

}  // namespace

DecodedTrackingPacket decodeOSCMessages(const std::vector<OSCMessage>& messages) {
  DecodedTrackingPacket packet;
  packet.blendshapes.reserve(messages.size());
  for (const OSCMessage& message : messages) decodeOSCMessage(message, packet);
  return packet;
}

DecodedTrackingPacket decodeIFacialMocap(std::string_view text) {
  DecodedTrackingPacket packet;
  std::string_view sections[2];
  std::size_t sectionCount = 0;
  forEachPiece(text, '=', [&](std::string_view piece) {
    sections[sectionCount++] = piece;
    return sectionCount < 2;
  });

  packet.blendshapes.reserve(
      static_cast<std::size_t>(std::count(sections[0].begin(), sections[0].end(), '|')) + 1,
      sections[0].size());
  // Each item between '|' is taken when it holds exactly one '-'; one pass finds both.
  const char* p = sections[0].data();
  const char* const end = p + sections[0].size();
  while (true) {
    const char* const item = p;
    const char* dash = nullptr;
    bool oneDash = true;
    for (; p != end && *p != '|'; ++p)
      if (*p == '-') {
        oneDash = dash == nullptr;
        dash = dash ? dash : p;
      }
    if (dash && oneDash) {
      if (auto value = parseStrictFloat(std::string_view(dash + 1, static_cast<std::size_t>(p - dash - 1))))
        packet.blendshapes.set(std::string_view(item, static_cast<std::size_t>(dash - item)),
                               *value / iFacialMocapDivisor);
    }
    if (p == end) break;
    ++p;
  }

  if (sectionCount < 2) return packet;
  std::array<float, 6> head{};
  std::size_t pieces = 0;
  forEachPiece(sections[1], ',', [&](std::string_view piece) {
    if (pieces < head.size()) head[pieces] = parseStrictFloat(piece).value_or(0.0f);
    ++pieces;
    return true;
  });
  if (pieces < 6) return packet;
  for (std::size_t i = 0; i < 3; ++i) {
    packet.rotation[i] = head[i] * degreesToRadians;
    packet.position[i] = head[3 + i] / iFacialMocapDivisor;
  }
  return packet;
}

std::optional<DecodedTrackingPacket> decodeUnrealLiveLinkBinary(std::span<const uint8_t> bytes) {
  if (bytes.size() < liveLinkTrailerSize) return std::nullopt;
  const uint8_t* numbers = bytes.data() + (bytes.size() - liveLinkTrailerSize);
  auto number = [numbers](std::size_t i) { return std::bit_cast<float>(readBigEndian32(numbers + 4 * i)); };

  DecodedTrackingPacket packet;
  // The names are distinct and static: referenced, not copied, and hashed once per process.
  static const std::array<std::size_t, liveLinkCurveNames.size()> hashes = [] {
    std::array<std::size_t, liveLinkCurveNames.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = StringHash{}(liveLinkCurveNames[i]);
    return out;
  }();
  packet.blendshapes.reserve(liveLinkCurveNames.size());
  for (std::size_t i = 0; i < liveLinkCurveNames.size(); ++i) {
    const float weight = number(i);
    if (std::isfinite(weight))
      packet.blendshapes.appendDistinctStatic(liveLinkCurveNames[i], hashes[i],
                                              std::clamp(weight, 0.0f, 1.0f));
  }
  const float yaw = number(52), pitch = number(53), roll = number(54);
  if (std::isfinite(yaw) && std::isfinite(pitch) && std::isfinite(roll)) packet.rotation = {pitch, yaw, roll};
  return packet;
}

namespace {

// Only an object is wanted: a parse is worth trying only when the first token opens one.
bool mayBeJSONObject(std::span<const uint8_t> bytes) {
  std::string_view text = asText(bytes);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && text[first] == '{';
}

// Decodes the JSON form straight from the parser's events, building no document: "blendshapes"
// members that are numbers (true and false count as 1 and 0), "rotation" and "position" arrays of
// at least three elements that are all numbers; a later member of the same name replaces an
// earlier one. Nesting is capped.
class JSONTrackingReader {
 public:
  bool null() { return scalar(std::nullopt); }
  bool boolean(bool v) { return scalar(v ? 1.0f : 0.0f); }
  bool number_integer(json::number_integer_t v) { return scalar(static_cast<float>(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(static_cast<float>(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(narrowToFloat(v)); }
  bool string(json::string_t&) { return text(); }
  bool text() { return scalar(std::nullopt); }
  bool binary(json::binary_t&) { return scalar(std::nullopt); }
  // nlohmann reuses the key's text for the next token: kept here until the value arrives.
  bool key(json::string_t& k) {
    nameCopy_.assign(k);
    return key(std::string_view(nameCopy_));
  }
  // `k` stays valid until the member's value has been read.
  bool key(std::string_view k) {
    if (depth_ == 1) {
      member_ = k == "blendshapes" ? Member::blendshapes
                : k == "rotation"  ? Member::rotation
                : k == "position"  ? Member::position
                                   : Member::other;
    } else if (depth_ == 2 && member_ == Member::blendshapes && inObject_) {
      name_ = k;
    }
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  // After a successful parse of a top-level object.
  DecodedTrackingPacket take() {
    DecodedTrackingPacket packet;
    packet.blendshapes = std::move(weights_);
    for (std::size_t i = 0; i < 3; ++i) {
      packet.rotation[i] = rotation_[i];
      packet.position[i] = position_[i];
    }
    return packet;
  }
  bool topLevelWasObject() const { return topLevelObject_; }

 private:
  enum class Member { other, blendshapes, rotation, position };
  using Triple = std::array<std::optional<float>, 3>;

  // The value of a top-level member (depth 1) or of an element inside one (depth 2).
  bool scalar(std::optional<float> number) {
    if (depth_ == 0) return false;  // a top level that is not an object
    if (depth_ == 1) {
      memberValue(false, false);
    } else if (depth_ == 2) {
      element(number);
    }
    return true;
  }

  // A new value of the current top-level member replaces what an earlier one gave.
  void memberValue(bool isObject, bool isArray) {
    switch (member_) {
      case Member::blendshapes:
        weights_.clear();
        inObject_ = isObject;
        break;
      case Member::rotation:
      case Member::position:
        target() = Triple{};
        collecting_ = isArray;
        count_ = 0;
        valid_ = true;
        break;
      case Member::other:
        break;
    }
  }

  // One member of "blendshapes" or one element of "rotation"/"position"; none when it is not a
  // number.
  void element(std::optional<float> number) {
    if (member_ == Member::blendshapes && inObject_) {
      if (number)
        weights_.set(name_, *number);
      else
        weights_.erase(name_);
    } else if ((member_ == Member::rotation || member_ == Member::position) && collecting_) {
      if (!number)
        valid_ = false;
      else if (count_ < 3)
        values_[count_] = *number;
      ++count_;
    }
  }

  bool open(bool isObject) {
    if (++depth_ > maxJSONDepth) return false;
    if (depth_ == 1) {
      if (!isObject) return false;
      topLevelObject_ = true;
    } else if (depth_ == 2) {
      memberValue(isObject, !isObject);
    } else if (depth_ == 3) {
      element(std::nullopt);  // an object or array is not a number
    }
    return true;
  }

  bool close() {
    if (depth_ == 2 && (member_ == Member::rotation || member_ == Member::position) && collecting_) {
      collecting_ = false;
      if (valid_ && count_ >= 3) target() = Triple{values_[0], values_[1], values_[2]};
    }
    --depth_;
    return true;
  }

  Triple& target() { return member_ == Member::rotation ? rotation_ : position_; }

  int depth_ = 0;
  bool topLevelObject_ = false;
  Member member_ = Member::other;
  bool inObject_ = false;  // "blendshapes" currently holds an object
  std::string_view name_;
  std::string nameCopy_;
  TrackingWeights weights_;
  bool collecting_ = false;  // inside the array of "rotation" or "position"
  bool valid_ = true;
  std::size_t count_ = 0;
  std::array<float, 3> values_{};
  Triple rotation_, position_;
};

}  // namespace

std::optional<DecodedTrackingPacket> decodeJSONObjectBytes(std::span<const uint8_t> bytes) {
  // nlohmann's reader takes a zero byte for the end of the input; JSON text never holds one.
  if (!mayBeJSONObject(bytes) || hasZeroByte(bytes)) return std::nullopt;
  {
    JSONTrackingReader reader;
    if (PlainJSONReader<JSONTrackingReader, maxJSONDepth>(asText(bytes), reader).read() &&
        reader.topLevelWasObject())
      return reader.take();
  }
  JSONTrackingReader reader;
  if (!json::sax_parse(bytes.begin(), bytes.end(), &reader) || !reader.topLevelWasObject())
    return std::nullopt;
  return reader.take();
}

ClassifiedDatagram classifyTrackingDatagram(std::span<const uint8_t> bytes) {
  const std::string_view text = asText(bytes);
  if (text.starts_with("#bundle") || text.starts_with('/')) {
    // Read in place: the same messages as OSCParser::parsePacket gives, without copying them.
    DecodedTrackingPacket packet;
    // A blendshape message takes at least 16 bytes; its name is part of the datagram.
    packet.blendshapes.reserve(std::min<std::size_t>(bytes.size() / 16 + 1, 64),
                               std::min<std::size_t>(bytes.size(), 4096));
    const std::size_t count = OSCParser::visitPacket(
        bytes, [&packet](const OSCMessageView& message) { decodeOSCMessage(message, packet); });
    if (count > 0) return {TrackingFormat::osc, std::move(packet)};
  }
  // Two memchr passes: find_first_of would call memchr once for every byte. Text never holds a
  // zero byte; a binary packet may well be valid UTF-8 with an "=" (a neutral Live Link frame is).
  const bool hasSeparator = !text.empty() && (std::memchr(text.data(), '=', text.size()) != nullptr ||
                                              std::memchr(text.data(), '|', text.size()) != nullptr);
  if (hasSeparator && !hasZeroByte(bytes) && isValidUTF8(bytes))
    return {TrackingFormat::iFacialMocap, decodeIFacialMocap(text)};
  if (auto packet = decodeJSONObjectBytes(bytes)) return {TrackingFormat::json, std::move(*packet)};
  if (auto packet = decodeUnrealLiveLinkBinary(bytes)) return {TrackingFormat::liveLink, std::move(*packet)};
  return {};
}

}  // namespace larkspire
