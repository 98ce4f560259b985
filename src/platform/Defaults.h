#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace larkspire {

// A value in the user defaults. Kinds are strict: a Bool is not an integer, an integer is not a
// double, text is not a number.
struct DefaultsValue {
  using Bytes = std::vector<uint8_t>;
  using Array = std::vector<DefaultsValue>;
  using Dictionary = std::map<std::string, DefaultsValue>;
  std::variant<bool, int64_t, double, std::string, Bytes, Array, Dictionary> value;

  DefaultsValue() : value(false) {}
  DefaultsValue(bool b) : value(b) {}
  DefaultsValue(int v) : value(static_cast<int64_t>(v)) {}
  DefaultsValue(int64_t v) : value(v) {}
  DefaultsValue(double v) : value(v) {}
  DefaultsValue(const char* s) : value(std::string(s)) {}
  DefaultsValue(std::string s) : value(std::move(s)) {}
  DefaultsValue(Bytes b) : value(std::move(b)) {}
  DefaultsValue(Array a) : value(std::move(a)) {}
  DefaultsValue(Dictionary d) : value(std::move(d)) {}

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const DefaultsValue&) const = default;
};

// The per-user key-value store standing in for the user defaults of the standard domain.
// Every change is written through at once. Thread-safe, though the program uses it from the main
// thread only.
class Defaults {
 public:
  // The store of the running user: $LARKSPIRE_DEFAULTS, else $XDG_CONFIG_HOME/larkspire/defaults.json,
  // else ~/.config/larkspire/defaults.json. Created on first use.
  static Defaults& standard();
  static std::filesystem::path standardPath();

  // A store kept in memory only (tests).
  Defaults();
  // A store backed by `file`: loaded now, written atomically (a temporary file of a random name,
  // created exclusively with mode 0600, then renamed over) on every change. Only a regular file of
  // at most 16 MiB is read. A file that cannot be used counts as empty; a regular one is kept
  // beside as "<file>.corrupt" (then ".corrupt.1", ".corrupt.2", …, never over an earlier one).
  explicit Defaults(std::filesystem::path file);

  std::optional<DefaultsValue> object(std::string_view key) const;
  void set(std::string_view key, DefaultsValue value);
  void remove(std::string_view key);
  std::size_t writeCount() const;
  const std::optional<std::filesystem::path>& file() const { return file_; }

  // The file form, exposed for tests and the loader: JSON with integers without a fraction,
  // doubles always with "." or an exponent, bytes as {"$data": "<base64>"}, and a dictionary that
  // has a key beginning with "$" wrapped as {"$dict": {...}}.
  static std::string encode(const DefaultsValue::Dictionary& all);
  static std::optional<DefaultsValue::Dictionary> decode(std::string_view text);

 private:
  void write();
  // False, with errno set, when the file could not be replaced.
  bool writeFile(const std::string& text);

  mutable std::mutex mutex_;
  DefaultsValue::Dictionary values_;
  std::optional<std::filesystem::path> file_;
  std::size_t writes_ = 0;
  bool failing_ = false;  // the last write failed and was reported
};

}  // namespace larkspire
