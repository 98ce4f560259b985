#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
  // A store backed by `file`, loaded now. A file that is a symbolic link stands for the end of its
  // chain of links, which is read and saved in its own folder. Only a regular file of at most
  // 16 MiB is read; each member whose value the store can hold is a setting, the others are left in
  // the file as they are. A text that is not a JSON object counts as empty and is kept beside as
  // "<file>.corrupt" (then ".corrupt.1", ".corrupt.2", …, never over an earlier one). A file that
  // exists but cannot be read (permissions) is never replaced: one console line says so, and
  // changes wait in memory until it can be read. Temporaries that a save killed halfway left
  // beside the file are removed.
  //
  // Each change is saved at once under an advisory lock shared by every instance on the file: the
  // file is read again and only the keys this store changed are replaced, through a temporary file
  // of a random name, created exclusively with mode 0600, then renamed over.
  explicit Defaults(std::filesystem::path file);

  std::optional<DefaultsValue> object(std::string_view key) const;
  void set(std::string_view key, DefaultsValue value);
  void remove(std::string_view key);
  std::size_t writeCount() const;
  const std::optional<std::filesystem::path>& file() const { return file_; }

  // From now on changes stay in this process and the file is never written again: the
  // verification suite acts on the show's settings without changing what is stored.
  void keepChangesInMemory();

  // The file form, exposed for tests and the loader: JSON with integers without a fraction,
  // doubles always with "." or an exponent, bytes as {"$data": "<base64>"}, and a dictionary that
  // has a key beginning with "$" wrapped as {"$dict": {...}}.
  static std::string encode(const DefaultsValue::Dictionary& all);
  // The settings of a file's text: every member whose value the store can hold. None when the
  // text is not a JSON object.
  static std::optional<DefaultsValue::Dictionary> decode(std::string_view text);

 private:
  struct SaveResult {
    bool saved = false;
    bool unreadable = false;  // the file is there but could not be read, so it was left alone
    int error = 0;
    std::filesystem::path path;  // the file written, or not
  };
  void load();
  void write();
  SaveResult save();

  mutable std::mutex mutex_;
  DefaultsValue::Dictionary values_;
  // Keys set or removed here that the file does not have yet.
  std::set<std::string, std::less<>> changed_;
  std::optional<std::filesystem::path> file_;
  std::size_t writes_ = 0;
  bool inMemoryOnly_ = false;
  bool failing_ = false;      // the last save failed and was reported
  bool lockStalled_ = false;  // the last save gave up waiting for another instance's lock
};

}  // namespace larkspire
