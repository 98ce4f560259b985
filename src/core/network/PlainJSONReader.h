#pragma once
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace larkspire {

// A strict JSON reader for the plain form trackers send: strings of printable ASCII without
// escapes, and nothing but JSON otherwise, nested at most `MaxDepth` deep. It sends `reader` the
// events nlohmann's SAX parser would. True: the whole text was read and every event accepted.
// False: not decided here (anything else, including every error), and the text is to be parsed by
// nlohmann with a fresh reader.
// Kept for BM_Decode_JSON52 (bench/tracking_decode.cpp) beside BM_Decode_JSON52_ViaDocument.
template <class Handler, std::size_t MaxDepth>
class PlainJSONReader {
 public:
  PlainJSONReader(std::string_view text, Handler& reader)
      : p_(text.data()), end_(text.data() + text.size()), reader_(reader) {}

  bool read() {
    std::size_t depth = 0;
    skipBlanks();
    while (true) {
      // A value.
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          if (depth == MaxDepth || !reader_.start_object(std::size_t(-1))) return false;
          isObject_[depth++] = true;
          skipBlanks();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            if (!reader_.end_object()) return false;
            --depth;
            break;
          }
          if (!key()) return false;
          continue;
        case '[':
          ++p_;
          if (depth == MaxDepth || !reader_.start_array(std::size_t(-1))) return false;
          isObject_[depth++] = false;
          skipBlanks();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            if (!reader_.end_array()) return false;
            --depth;
            break;
          }
          continue;
        case '"': {
          std::string_view ignored;
          if (!plainString(ignored) || !reader_.text()) return false;
          break;
        }
        case 't':
          if (!literal("true") || !reader_.boolean(true)) return false;
          break;
        case 'f':
          if (!literal("false") || !reader_.boolean(false)) return false;
          break;
        case 'n':
          if (!literal("null") || !reader_.null()) return false;
          break;
        default:
          if (!number()) return false;
      }
      // After a value: the end, a separator or the close of its container.
      while (true) {
        skipBlanks();
        if (depth == 0) return p_ == end_;
        if (p_ == end_) return false;
        const char c = *p_++;
        if (c == ',') {
          skipBlanks();
          if (isObject_[depth - 1] && !key()) return false;
          break;
        }
        if (c != (isObject_[depth - 1] ? '}' : ']')) return false;
        if (!(isObject_[depth - 1] ? reader_.end_object() : reader_.end_array())) return false;
        --depth;
      }
    }
  }

 private:
  static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  void skipBlanks() {
    while (p_ != end_ && isBlank(*p_)) ++p_;
  }

  // A member's name and its colon; leaves the reader at the value.
  bool key() {
    std::string_view name;
    if (p_ == end_ || *p_ != '"' || !plainString(name) || !reader_.key(name)) return false;
    skipBlanks();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skipBlanks();
    return true;
  }

  // A string of printable ASCII characters without escapes, from its opening quote.
  bool plainString(std::string_view& out) {
    const char* start = ++p_;
    while (p_ != end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x7F || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, typed as nlohmann types it: an integer that
  // fits 64 bits (signed when negative), else a double.
  bool number() {
    const char* start = p_;
    auto digits = [this] {
      const char* from = p_;
      while (p_ != end_ && isDigit(*p_)) ++p_;
      return p_ != from;
    };
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    const char* intDigits = p_;
    if (*p_ == '0')
      ++p_;
    else
      digits();
    const char* intEnd = p_;
    const char* fraction = p_;
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      fraction = ++p_;
      if (!digits()) return false;
      integer = false;
    }
    const char* fractionEnd = p_;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      integer = false;
    }
    if (integer) {
      if (*start == '-') {
        int64_t value = 0;
        if (std::from_chars(start, p_, value).ec == std::errc{}) return reader_.number_integer(value);
      } else {
        uint64_t value = 0;
        if (std::from_chars(start, p_, value).ec == std::errc{}) return reader_.number_unsigned(value);
      }
    }
    // Up to 15 digits and no exponent: the digits as an integer and the power of ten are exact
    // Doubles, so one correctly rounded division gives what strtod gives.
    const auto intCount = static_cast<std::size_t>(intEnd - intDigits);
    const auto fractionCount = static_cast<std::size_t>(fractionEnd - fraction);
    if (p_ == fractionEnd && intCount + fractionCount <= 15) {
      static constexpr double powersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
      uint64_t mantissa = 0;
      for (const char* d = intDigits; d != intEnd; ++d)
        mantissa = mantissa * 10 + static_cast<uint64_t>(*d - '0');
      for (const char* d = fraction; d != fractionEnd; ++d)
        mantissa = mantissa * 10 + static_cast<uint64_t>(*d - '0');
      const double magnitude = static_cast<double>(mantissa) / powersOfTen[fractionCount];
      return reader_.number_float(*start == '-' ? -magnitude : magnitude, noText);
    }
    double value = 0;
    // Out of range (overflow, or underflow to zero): left to nlohmann, which decides each.
    if (std::from_chars(start, p_, value).ec != std::errc{}) return false;
    return reader_.number_float(value, noText);
  }

  static inline const std::string noText;  // a number's text, which the handler ignores
  const char* p_;
  const char* end_;
  Handler& reader_;
  std::array<bool, MaxDepth> isObject_;
};

}  // namespace larkspire
