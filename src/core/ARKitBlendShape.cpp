#include "core/ARKitBlendShape.h"

#include <algorithm>

namespace larkspire::arkit {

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

}  // namespace larkspire::arkit
