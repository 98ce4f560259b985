#pragma once
#include <cstdint>
#include <cstring>
#include <string_view>

namespace larkspire {

// A random number drawn once per process; the seed of StringHash.
uint64_t randomStringHashSeed();

inline uint64_t stringHashSeed() {
  static const uint64_t seed = randomStringHashSeed();
  return seed;
}

// Hashing that lets a map keyed by std::string be searched with a string_view. Names are short
// and hashed for every blendshape of every packet, so this mixes eight bytes at a time. The seed
// differs from process to process, so that names sent from the network cannot be chosen to fall
// into one cluster of a table.
// Kept for BM_IngestPacket (bench/ingest_packet.cpp) and BM_Decode_* (bench/tracking_decode.cpp).
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {  // not noexcept: lets the maps cache hash codes
    uint64_t h = stringHashSeed() ^ s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    // The last 1 to 7 bytes in at most two fixed-size loads (a variable-size copy is a call).
    const std::size_t rest = s.size() - i;
    const char* p = s.data() + i;
    uint64_t tail = 0;
    if (rest >= 4) {
      uint32_t low, high;
      std::memcpy(&low, p, 4);
      std::memcpy(&high, p + rest - 4, 4);
      tail = low | (uint64_t{high} << 32);
    } else if (rest > 0) {
      tail = uint64_t{static_cast<uint8_t>(p[0])} | uint64_t{static_cast<uint8_t>(p[rest / 2])} << 8 |
             uint64_t{static_cast<uint8_t>(p[rest - 1])} << 16;
    }
    h = (h ^ tail) * 0x94D049BB133111EBull;
    h ^= h >> 29;
    return static_cast<std::size_t>(h);
  }
};

}  // namespace larkspire
