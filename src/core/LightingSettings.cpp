#include "core/LightingSettings.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/ASCII.h"
#include "platform/Defaults.h"

namespace larkspire {

bool LightingSettings::operator==(const LightingSettings& o) const {
  return preset == o.preset && key == o.key && fill == o.fill && rim == o.rim && ambient == o.ambient &&
         keyHeight == o.keyHeight && keySide == o.keySide && warmth == o.warmth && shadow == o.shadow;
}

const LightingSettings& LightingSettings::theatrical() {
  static const LightingSettings look{};
  return look;
}

const std::array<LightingSettings, 6>& LightingSettings::presets() {
  static const std::array<LightingSettings, 6> looks = {{
      {"Theatrical", 1.0, 1.0, 1.0, 1.0, -1.25, 0.3, 0.0, 0.7},
      {"Soft Front", 0.7, 2.0, 0.8, 2.0, 0.0, 0.0, 0.1, 0.25},
      {"Under Light", 1.5, 0.3, 0.5, 0.5, -2.0, 0.0, 0.0, 0.9},
      {"Top Light", 1.2, 0.5, 1.0, 0.8, 2.2, 0.0, 0.0, 0.8},
      {"Side Light", 1.4, 0.2, 1.2, 0.4, 0.3, -2.0, 0.0, 0.85},
      {"Flat Even", 0.6, 3.0, 0.5, 3.0, 0.0, 0.0, 0.0, 0.0},
  }};
  return looks;
}

const std::array<std::string, 6>& LightingSettings::presetNames() {
  static const std::array<std::string, 6> names = [] {
    std::array<std::string, 6> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = presets()[i].preset;
    return out;
  }();
  return names;
}

namespace {

// A whole decimal number: one optional sign, then ASCII digits only, within 64 bits.
std::optional<int64_t> wholeNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so that the full negative range is accepted.
  std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return value;
}

std::string foldName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ') continue;
    out += asciiLower(c);
  }
  return out;
}

}  // namespace

std::optional<LightingSettings> LightingSettings::presetMatching(std::string_view matching) {
  if (auto index = wholeNumber(matching); index && *index >= 0 && *index <= 5) return presets()[*index];
  const std::string wanted = foldName(matching);
  for (const auto& look : presets())
    if (foldName(look.preset) == wanted) return look;
  return std::nullopt;
}

std::optional<std::string> LightingSettings::encodeJSON() const {
  const double numbers[] = {key, fill, rim, ambient, keyHeight, keySide, warmth, shadow};
  for (double n : numbers)
    if (!std::isfinite(n)) return std::nullopt;
  nlohmann::ordered_json j;
  j["preset"] = preset;
  j["key"] = key;
  j["fill"] = fill;
  j["rim"] = rim;
  j["ambient"] = ambient;
  j["keyHeight"] = keyHeight;
  j["keySide"] = keySide;
  j["warmth"] = warmth;
  j["shadow"] = shadow;
  // Invalid UTF-8 in a name is replaced rather than refused, so a look always stores.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<LightingSettings> LightingSettings::decodeJSON(std::string_view text) {
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  LightingSettings look;
  auto it = j.find("preset");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  look.preset = it->get<std::string>();
  const std::pair<const char*, double*> members[] = {
      {"key", &look.key},         {"fill", &look.fill},           {"rim", &look.rim},
      {"ambient", &look.ambient}, {"keyHeight", &look.keyHeight}, {"keySide", &look.keySide},
      {"warmth", &look.warmth},   {"shadow", &look.shadow}};
  for (auto [name, field] : members) {
    auto m = j.find(name);
    if (m == j.end() || !m->is_number()) return std::nullopt;
    *field = m->get<double>();
    if (!std::isfinite(*field)) return std::nullopt;
  }
  return look;
}

void LightingSettings::save() const {
  save(Defaults::standard());
}

void LightingSettings::save(Defaults& store) const {
  auto text = encodeJSON();
  if (!text) return;
  store.set(defaultsKey, DefaultsValue::Bytes(text->begin(), text->end()));
}

LightingSettings LightingSettings::load() {
  return load(Defaults::standard());
}

LightingSettings LightingSettings::load(const Defaults& store) {
  auto stored = store.object(defaultsKey);
  if (!stored) return theatrical();
  auto bytes = stored->as<DefaultsValue::Bytes>();
  if (!bytes) return theatrical();
  auto look = decodeJSON(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  return look ? *look : theatrical();
}

}  // namespace larkspire
