#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace larkspire {

// Landmark density of the wireframe preview; the raw value is the stored integer.
enum class TrackingDetail : int { simple = 0, standard = 1, detailed = 2, many = 3 };

namespace trackingdetail {

inline constexpr std::array<TrackingDetail, 4> everyCase = {TrackingDetail::simple, TrackingDetail::standard,
                                                            TrackingDetail::detailed, TrackingDetail::many};

constexpr const std::array<TrackingDetail, 4>& allCases() {
  return everyCase;
}
constexpr int rawValue(TrackingDetail d) {
  return static_cast<int>(d);
}

constexpr std::string_view label(TrackingDetail d) {
  constexpr std::array<std::string_view, 4> labels = {"Simple", "Standard", "Detailed", "Many"};
  return labels[static_cast<std::size_t>(d)];
}

constexpr std::optional<TrackingDetail> fromRawValue(int64_t raw) {
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<TrackingDetail>(raw);
}

}  // namespace trackingdetail
}  // namespace larkspire
