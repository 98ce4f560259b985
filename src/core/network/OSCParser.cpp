#include "core/network/OSCParser.h"

#include <bit>
#include <cstring>

namespace larkspire {

namespace {

using Bytes = OSCParser::Bytes;

constexpr std::size_t bundleHeaderSize = 16;  // "#bundle\0" and the 8-byte time tag

bool beginsWithBundleTag(Bytes data) {
  return data.size() >= 7 && std::memcmp(data.data(), "#bundle", 7) == 0;
}

uint32_t readBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t readBigEndian64(const uint8_t* p) {
  return (uint64_t{readBigEndian32(p)} << 32) | uint64_t{readBigEndian32(p + 4)};
}

// The text of an OSC string as a view into `data`; see OSCParser::readString. One pass finds the
// zero byte and notes whether the text is plain ASCII; only other text is checked as UTF-8.
std::optional<std::string_view> readStringView(Bytes data, std::size_t& offset) {
  constexpr uint64_t ones = 0x0101010101010101ull;
  constexpr uint64_t highBitMask = 0x8080808080808080ull;
  const uint8_t* bytes = data.data();
  const std::size_t size = data.size();
  const std::size_t start = offset < size ? offset : size;
  std::size_t end = start;
  uint64_t highBits = 0;
  while (size - end >= 8) {
    uint64_t word;
    std::memcpy(&word, bytes + end, 8);
    if ((word - ones) & ~word & highBitMask) break;  // a zero byte in these eight
    highBits |= word;
    end += 8;
  }
  while (end < size && bytes[end] != 0) highBits |= bytes[end++];
  const bool foundZero = end < size;
  std::size_t next = foundZero ? end + 1 : size;
  next = (next + 3) & ~std::size_t{3};
  offset = next < size ? next : size;
  Bytes text = data.subspan(start, end - start);
  if ((highBits & highBitMask) != 0 && !isValidUTF8(text)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(text.data()), text.size());
}

Bytes asBytes(std::string_view data) {
  return Bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

}  // namespace

bool isValidUTF8(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const uint8_t* const end = p + bytes.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const uint8_t lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += length;
  }
  return true;
}

bool isValidUTF8(std::string_view text) {
  return isValidUTF8(asBytes(text));
}

std::optional<std::string> OSCParser::readString(Bytes data, std::size_t& offset) {
  auto view = readStringView(data, offset);
  if (!view) return std::nullopt;
  return std::string(*view);
}

namespace {

// The one reading of a message: the address, then each argument in tag order, handed to a sink.
// Returns false when the address is not valid UTF-8 (no message).
template <class Sink>
bool readMessage(Bytes data, Sink& sink) {
  const std::size_t size = data.size();
  std::size_t offset = 0;
  auto address = readStringView(data, offset);
  if (!address) return false;
  sink.address(*address);
  if (offset >= size) return true;

  auto tags = readStringView(data, offset);
  if (!tags || tags->size() < 2 || tags->front() != ',') return true;
  sink.expect(tags->size() - 1);

  const uint8_t* bytes = data.data();
  for (char tag : tags->substr(1)) {
    // `offset <= size` holds throughout, so `size - offset` never wraps.
    switch (tag) {
      case 'f':
        if (size - offset >= 4) {
          sink.argument(std::bit_cast<float>(readBigEndian32(bytes + offset)));
          offset += 4;
        }
        break;
      case 'i':
        if (size - offset >= 4) {
          sink.argument(std::bit_cast<int32_t>(readBigEndian32(bytes + offset)));
          offset += 4;
        }
        break;
      case 'd':
        if (size - offset >= 8) {
          sink.argument(std::bit_cast<double>(readBigEndian64(bytes + offset)));
          offset += 8;
        }
        break;
      case 's':
        if (auto text = readStringView(data, offset)) sink.argument(*text);
        break;
      case 'T':
        sink.argument(true);
        break;
      case 'F':
        sink.argument(false);
        break;
      default:
        break;
    }
  }
  return true;
}

// Calls `element(bytes)` for every message element of a bundle, depth first through nested
// bundles with an explicit stack of views: memory grows with the depth only, and no level takes a
// frame of the thread's stack.
template <class F>
void walkBundle(Bytes data, F&& element) {
  struct Level {
    Bytes data;
    std::size_t offset;
  };
  std::vector<Level> levels{{data, bundleHeaderSize}};
  while (!levels.empty()) {
    Level& level = levels.back();
    const std::size_t size = level.data.size();
    if (level.offset > size || size - level.offset < 4) {
      levels.pop_back();
      continue;
    }
    const uint32_t elementSize = readBigEndian32(level.data.data() + level.offset);
    if (elementSize == 0 || elementSize > size - level.offset - 4) {
      levels.pop_back();
      continue;
    }
    Bytes bytes = level.data.subspan(level.offset + 4, elementSize);
    level.offset += 4 + std::size_t{elementSize};
    if (bytes.size() < 4) continue;
    if (beginsWithBundleTag(bytes))
      levels.push_back({bytes, bundleHeaderSize});  // `level` is not used after this
    else
      element(bytes);
  }
}

// Builds an OSCMessage.
struct MessageBuilder {
  OSCMessage message;
  void address(std::string_view text) { message.address = text; }
  void expect(std::size_t count) { message.arguments.reserve(count); }
  void argument(std::string_view text) { message.arguments.emplace_back(std::string(text)); }
  template <class T>
  void argument(T value) {
    message.arguments.emplace_back(value);
  }
};

// Keeps views of the address and the first arguments.
struct ViewBuilder {
  OSCMessageView view;
  void address(std::string_view text) { view.address = text; }
  void expect(std::size_t) {}
  template <class T>
  void argument(T value) {
    if (view.argumentCount < view.first.size()) view.first[view.argumentCount] = value;
    ++view.argumentCount;
  }
};

}  // namespace

std::optional<float> OSCMessageView::floatValue() const {
  if (argumentCount == 0) return std::nullopt;
  const OSCArgumentView& a = first[0];
  if (const float* f = std::get_if<float>(&a)) return *f;
  if (const double* d = std::get_if<double>(&a)) return narrowToFloat(*d);
  if (const int32_t* i = std::get_if<int32_t>(&a)) return static_cast<float>(*i);
  return std::nullopt;
}

std::optional<OSCMessage> OSCParser::parseMessage(Bytes data) {
  MessageBuilder builder;
  if (!readMessage(data, builder)) return std::nullopt;
  return std::move(builder.message);
}

std::optional<OSCMessage> OSCParser::parseMessage(std::string_view data) {
  return parseMessage(asBytes(data));
}

std::vector<OSCMessage> OSCParser::parseBundle(Bytes data) {
  // Room for one message per top-level element, found by a walk over the size fields alone.
  std::size_t elements = 0;
  for (std::size_t offset = bundleHeaderSize; offset <= data.size() && data.size() - offset >= 4;) {
    const uint32_t size = readBigEndian32(data.data() + offset);
    if (size == 0 || size > data.size() - offset - 4) break;
    ++elements;
    offset += 4 + std::size_t{size};
  }
  std::vector<OSCMessage> messages;
  messages.reserve(elements);
  walkBundle(data, [&](Bytes element) {
    MessageBuilder builder;
    if (readMessage(element, builder)) messages.push_back(std::move(builder.message));
  });
  return messages;
}

std::vector<OSCMessage> OSCParser::parsePacket(Bytes data) {
  if (data.size() < 4) return {};
  if (beginsWithBundleTag(data)) return parseBundle(data);
  std::vector<OSCMessage> messages;
  if (auto message = parseMessage(data)) messages.push_back(std::move(*message));  // moved, not copied
  return messages;
}

std::vector<OSCMessage> OSCParser::parsePacket(std::string_view data) {
  return parsePacket(asBytes(data));
}

std::size_t OSCParser::visitPacket(Bytes data, const std::function<void(const OSCMessageView&)>& visit) {
  if (data.size() < 4) return 0;
  std::size_t count = 0;
  auto one = [&](Bytes bytes) {
    ViewBuilder builder;
    if (!readMessage(bytes, builder)) return;
    ++count;
    visit(builder.view);
  };
  if (beginsWithBundleTag(data))
    walkBundle(data, one);
  else
    one(data);
  return count;
}

}  // namespace larkspire
