#include "core/network/OSCMessage.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace larkspire {

float narrowToFloat(double value) {
  constexpr double floatMax = std::numeric_limits<float>::max();
  // Halfway between FLT_MAX and the next power of two: from here on, rounding gives infinity.
  constexpr double overflow = 0x1.ffffffp127;
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (value >= overflow) return std::numeric_limits<float>::infinity();
  if (value <= -overflow) return -std::numeric_limits<float>::infinity();
  if (value > floatMax) return std::numeric_limits<float>::max();
  if (value < -floatMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

std::optional<float> OSCMessage::floatValue() const {
  if (arguments.empty()) return std::nullopt;
  const OSCArgument& first = arguments.front();
  if (const float* f = std::get_if<float>(&first)) return *f;
  if (const double* d = std::get_if<double>(&first)) return narrowToFloat(*d);
  if (const int32_t* i = std::get_if<int32_t>(&first)) return static_cast<float>(*i);
  return std::nullopt;
}

std::optional<std::string> OSCMessage::stringValue() const {
  if (arguments.empty()) return std::nullopt;
  if (const std::string* s = std::get_if<std::string>(&arguments.front())) return *s;
  return std::nullopt;
}

std::optional<bool> OSCMessage::boolValue() const {
  if (!arguments.empty())
    if (const bool* b = std::get_if<bool>(&arguments.front())) return *b;
  if (auto number = floatValue()) return *number > 0.5f;
  return std::nullopt;
}

std::string OSCMessage::argumentsText() const {
  return oscArgumentsText(arguments);
}

namespace {

template <class T>
std::string formatFloating(T value, T exponentFrom) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const T magnitude = std::fabs(value);
  const bool exponent = magnitude < T(1e-4) || magnitude > exponentFrom;
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                              exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (!exponent && text.find('.') == std::string::npos) text += ".0";
  return text;
}

void appendQuoted(std::string& out, const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          out += hex[byte >> 4];
          out += hex[byte & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void appendArgument(std::string& out, const OSCArgument& argument) {
  std::visit(
      [&out](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, float>) {
          out += formatFloating(value, 0x1p24f);
        } else if constexpr (std::is_same_v<T, double>) {
          out += formatFloating(value, 0x1p53);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          out += std::to_string(value);
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendQuoted(out, value);
        } else {
          out += value ? "true" : "false";
        }
      },
      argument);
}

}  // namespace

std::string oscArgumentText(const OSCArgument& argument) {
  std::string out;
  appendArgument(out, argument);
  return out;
}

std::string oscArgumentsText(const std::vector<OSCArgument>& arguments) {
  std::string out = "[";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) out += ", ";
    appendArgument(out, arguments[i]);
  }
  out += ']';
  return out;
}

}  // namespace larkspire
