#pragma once
#include <string>
#include <string_view>

namespace larkspire {

// Letter case of A–Z only: look-ups that ignore case (command addresses, character and look names,
// morph target names) fold these letters and nothing else, whatever the locale.
constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// The same into `out`, reusing its storage (per-tick paths).
inline void asciiLowercase(std::string_view text, std::string& out) {
  out.assign(text);
  for (char& c : out) c = asciiLower(c);
}

}  // namespace larkspire
