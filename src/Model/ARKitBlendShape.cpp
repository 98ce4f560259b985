#include "Model/ARKitBlendShape.h"

#include <algorithm>

namespace larkspire::arkit {

const std::array<ARKitBlendShape, kARKitBlendShapeCount>& allCases() {
  static const auto cases = [] {
    std::array<ARKitBlendShape, kARKitBlendShapeCount> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<ARKitBlendShape>(i);
    return out;
  }();
  return cases;
}

std::optional<ARKitBlendShape> fromRawValue(std::string_view name) {
  // The table is in ascending byte order, so a binary search finds an exact match.
  auto it = std::lower_bound(kRawValues.begin(), kRawValues.end(), name);
  if (it == kRawValues.end() || *it != name) return std::nullopt;
  return static_cast<ARKitBlendShape>(it - kRawValues.begin());
}

}  // namespace larkspire::arkit
