#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace larkspire {

class Defaults;

// The lighting look: a name and eight numbers that place and weigh the key, fill, rim and
// ambient lights, tint key and fill and darken the key light's shadow. No range is checked here.
struct LightingSettings {
  std::string preset = "Theatrical";
  double key = 1.0;
  double fill = 1.0;
  double rim = 1.0;
  double ambient = 1.0;
  double keyHeight = -1.25;
  double keySide = 0.3;
  double warmth = 0.0;
  double shadow = 0.7;

  // Same name and numerically equal numbers (a NaN equals nothing).
  bool operator==(const LightingSettings& other) const;

  static const LightingSettings& theatrical();
  static constexpr std::string_view customName = "Custom";
  static const std::array<LightingSettings, 6>& presets();
  static const std::array<std::string, 6>& presetNames();

  // `preset(matching:)`: a built-in look named by index ("0"…"5", optional sign, digits only) or by name
  // (case and U+0020 spaces ignored); none otherwise.
  static std::optional<LightingSettings> presetMatching(std::string_view text);

  // The stored form: compact JSON of the nine members, or none when a number is not finite.
  std::optional<std::string> encodeJSON() const;
  // The look in `json`, whole or not at all.
  static std::optional<LightingSettings> decodeJSON(std::string_view json);

  static constexpr std::string_view defaultsKey = "lightingSettings";
  // Stores this look as a data value under "lightingSettings"; stores nothing for a look that
  // holds a non-finite number.
  void save() const;
  void save(Defaults& store) const;
  // The stored look, or `theatrical` when none is stored or it cannot be read.
  static LightingSettings load();
  static LightingSettings load(const Defaults& store);
};

}  // namespace larkspire
