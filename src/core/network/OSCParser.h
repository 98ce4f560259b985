#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/network/OSCMessage.h"

namespace larkspire {

// One argument of a message read in place: a text is a view into the datagram.
using OSCArgumentView = std::variant<float, int32_t, double, std::string_view, bool>;

// A message read in place, without copies: its address and its first two arguments, as views into
// the datagram (valid while the datagram is). For readers that need no more than that.
struct OSCMessageView {
  std::string_view address;
  std::size_t argumentCount = 0;         // all arguments read, also those not kept
  std::array<OSCArgumentView, 2> first;  // the first min(argumentCount, 2)

  // As OSCMessage::floatValue.
  std::optional<float> floatValue() const;
};

// Reads OSC 1.0 datagrams: messages, bundles and nested bundles, with the argument types f, i,
// d, s, T and F (every other tag is skipped without reading bytes). Nothing is reported: what
// cannot be read is left out. Every read is bounds-checked, and bundles are walked with an
// explicit stack, so any datagram (up to 64 KiB of arbitrary bytes) is safe and nesting depth
// costs no thread stack.
class OSCParser {
 public:
  using Bytes = std::span<const uint8_t>;

  // The messages of one datagram in the order they stand in it (depth first through nested
  // bundles); empty when nothing can be read.
  static std::vector<OSCMessage> parsePacket(Bytes data);
  static std::vector<OSCMessage> parsePacket(std::string_view data);

  // One message (address, optional type tags, arguments), or none when the address is not
  // valid UTF-8.
  static std::optional<OSCMessage> parseMessage(Bytes data);
  static std::optional<OSCMessage> parseMessage(std::string_view data);

  // The messages of one bundle ("#bundle\0", time tag, sized elements). The time tag is ignored.
  static std::vector<OSCMessage> parseBundle(Bytes data);

  // The same reading as parsePacket, handing each message in place to `visit`, in order; returns
  // how many messages there were.
  static std::size_t visitPacket(Bytes data, const std::function<void(const OSCMessageView&)>& visit);

  // One OSC string at `offset`: the text up to the first zero byte (or the end of the data);
  // `offset` moves past the zero byte and on to the next multiple of 4, never past the end.
  // None when the text is not valid UTF-8 (the offset has still moved).
  static std::optional<std::string> readString(Bytes data, std::size_t& offset);
};

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated
// sequences. The zero byte is valid.
bool isValidUTF8(std::span<const uint8_t> bytes);
bool isValidUTF8(std::string_view text);

}  // namespace larkspire
