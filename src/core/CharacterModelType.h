#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace larkspire {

// The character on stage; the raw value is the stored form and what the remote command names.
enum class CharacterModelType { theatricalMask, cartoonGhost };

namespace charactermodel {

inline constexpr std::array<CharacterModelType, 2> everyCase = {CharacterModelType::theatricalMask,
                                                                CharacterModelType::cartoonGhost};

constexpr const std::array<CharacterModelType, 2>& allCases() {
  return everyCase;
}

constexpr std::string_view rawValue(CharacterModelType c) {
  return c == CharacterModelType::theatricalMask ? "theatrical_mask" : "cartoon_ghost";
}

constexpr std::string_view displayName(CharacterModelType c) {
  return c == CharacterModelType::theatricalMask ? "Theatrical Mask" : "Cartoon Ghost";
}

// Exact, case-sensitive match.
constexpr std::optional<CharacterModelType> fromRawValue(std::string_view raw) {
  for (auto c : everyCase)
    if (rawValue(c) == raw) return c;
  return std::nullopt;
}

}  // namespace charactermodel
}  // namespace larkspire
