#pragma once
// Datagrams of the wire formats, built for the tests and the benchmarks: OSC bytes by hand (raw,
// possibly malformed) and through an independent encoder (liblo) for well-formed messages and
// bundles, and the Live Link face packet as the phone app sends it.
#include <lo/lo.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace larkspire::testing {

// The bytes of a datagram, as the decoders take them.
inline std::span<const uint8_t> bytesOf(const std::string& datagram) {
  return {reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()};
}

}  // namespace larkspire::testing

namespace larkspire::testing::osc {

inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
inline std::string be64(uint64_t v) {
  return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}
inline std::string f32(float v) {
  return be32(std::bit_cast<uint32_t>(v));
}
inline std::string i32(int32_t v) {
  return be32(std::bit_cast<uint32_t>(v));
}
inline std::string f64(double v) {
  return be64(std::bit_cast<uint64_t>(v));
}

// An OSC string: the text, its zero byte, then zeros up to a multiple of 4.
inline std::string str(std::string_view text) {
  std::string out(text);
  out.push_back('\0');
  while (out.size() % 4) out.push_back('\0');
  return out;
}

// "#bundle\0", a time tag, then each element with its size.
template <class... Elements>
std::string bundle(const Elements&... elements) {
  std::string out = str("#bundle") + be64(1);
  ((out += be32(static_cast<uint32_t>(std::string(elements).size())) + std::string(elements)), ...);
  return out;
}

// Serialises with liblo and frees liblo's buffer.
inline std::string serialise(lo_message m, const char* path) {
  size_t size = 0;
  void* data = lo_message_serialise(m, path, nullptr, &size);
  std::string out(static_cast<const char*>(data), size);
  std::free(data);
  return out;
}
inline std::string serialise(lo_bundle b) {
  size_t size = 0;
  void* data = lo_bundle_serialise(b, nullptr, &size);
  std::string out(static_cast<const char*>(data), size);
  std::free(data);
  return out;
}

// One message with one Float argument, encoded by liblo.
inline std::string floatMessage(const char* path, float value) {
  lo_message m = lo_message_new();
  lo_message_add_float(m, value);
  std::string out = serialise(m, path);
  lo_message_free(m);
  return out;
}

}  // namespace larkspire::testing::osc

namespace larkspire::testing {

// The 61 Floats of a Live Link face frame: the 52 curves in the wire order (liveLinkCurveNames),
// then the head's yaw, pitch and roll, then the eyes'.
using LiveLinkValues = std::array<float, 61>;

// A Live Link Face datagram as the phone app builds it: packet version, device id and subject name
// (each an int32 length and its characters), frame time (frame number, sub-frame, rate numerator
// and denominator), the curve count byte, then the 61 big-endian Floats.
inline std::string liveLinkFacePacket(const LiveLinkValues& values, std::string_view device = "iPhone-ABCD",
                                      std::string_view subject = "Performer", uint32_t frame = 1234) {
  using osc::be32, osc::f32;
  std::string out(1, '\x06');
  out += be32(static_cast<uint32_t>(device.size()));
  out += device;
  out += be32(static_cast<uint32_t>(subject.size()));
  out += subject;
  out += be32(frame) + f32(0.5f) + be32(60) + be32(1);
  out += '\x3d';
  for (float v : values) out += f32(v);
  return out;
}

}  // namespace larkspire::testing
