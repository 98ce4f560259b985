#include "core/ARKitBlendShape.h"

#include <algorithm>

#include "platform/ASCII.h"

namespace larkspire::arkit {
namespace {

constexpr bool lessIgnoringCase(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return asciiLower(x) < asciiLower(y); });
}

// Folding the case keeps the byte order of the names, so one binary search serves both matches.
static_assert(std::is_sorted(rawValues.begin(), rawValues.end(), lessIgnoringCase));

}  // namespace

const std::array<ARKitBlendShape, arkitBlendShapeCount>& allCases() {
  static const auto cases = [] {
    std::array<ARKitBlendShape, arkitBlendShapeCount> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<ARKitBlendShape>(i);
    return out;
  }();
  return cases;
}

std::optional<ARKitBlendShape> fromRawValue(std::string_view name) {
  // The table is in ascending byte order, so a binary search finds an exact match.
  auto it = std::lower_bound(rawValues.begin(), rawValues.end(), name);
  if (it == rawValues.end() || *it != name) return std::nullopt;
  return static_cast<ARKitBlendShape>(it - rawValues.begin());
}

std::optional<ARKitBlendShape> fromRawValueIgnoringCase(std::string_view name) {
  auto it = std::lower_bound(rawValues.begin(), rawValues.end(), name, lessIgnoringCase);
  if (it == rawValues.end() || lessIgnoringCase(name, *it)) return std::nullopt;
  return static_cast<ARKitBlendShape>(it - rawValues.begin());
}

}  // namespace larkspire::arkit
