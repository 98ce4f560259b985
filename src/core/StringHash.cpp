#include "core/StringHash.h"

#include <sys/random.h>

#include <chrono>

namespace larkspire {

uint64_t randomStringHashSeed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) return seed;
  // No entropy source (a very old kernel): the clock and an address still differ between runs.
  seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return seed ^ (reinterpret_cast<uintptr_t>(&seed) * 0x9E3779B97F4A7C15ull);
}

}  // namespace larkspire
