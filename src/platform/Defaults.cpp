#include "platform/Defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/Console.h"
#include "platform/ReplacingFile.h"

namespace larkspire {
namespace {

using json = nlohmann::json;

constexpr char base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const DefaultsValue::Bytes& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += base64[(n >> 18) & 63];
    out += base64[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? base64[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? base64[n & 63] : '=';
  }
  return out;
}

std::optional<DefaultsValue::Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  DefaultsValue::Bytes out;
  out.reserve(text.size() / 4 * 3);
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

json toJSON(const DefaultsValue& v) {
  struct Visitor {
    json operator()(bool b) const { return b; }
    json operator()(int64_t i) const { return i; }
    json operator()(double d) const { return d; }
    json operator()(const std::string& s) const { return s; }
    json operator()(const DefaultsValue::Bytes& b) const { return json{{"$data", base64Encode(b)}}; }
    json operator()(const DefaultsValue::Array& a) const {
      json out = json::array();
      for (const auto& e : a) out.push_back(toJSON(e));
      return out;
    }
    json operator()(const DefaultsValue::Dictionary& d) const {
      json out = json::object();
      bool needsWrap = false;
      for (const auto& [k, e] : d) {
        if (!k.empty() && k[0] == '$') needsWrap = true;
        out[k] = toJSON(e);
      }
      return needsWrap ? json{{"$dict", std::move(out)}} : out;
    }
  };
  return std::visit(Visitor{}, v.value);
}

constexpr int maxDepth = 256;

std::optional<DefaultsValue> fromJSON(const json& j, int depth) {
  if (depth > maxDepth) return std::nullopt;
  switch (j.type()) {
    case json::value_t::boolean:
      return DefaultsValue(j.get<bool>());
    case json::value_t::number_integer:
      return DefaultsValue(j.get<int64_t>());
    case json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return DefaultsValue(static_cast<int64_t>(u));
      return std::nullopt;
    }
    case json::value_t::number_float:
      return DefaultsValue(j.get<double>());
    case json::value_t::string:
      return DefaultsValue(j.get<std::string>());
    case json::value_t::array: {
      DefaultsValue::Array out;
      out.reserve(j.size());
      for (const auto& e : j) {
        auto v = fromJSON(e, depth + 1);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return DefaultsValue(std::move(out));
    }
    case json::value_t::object: {
      if (j.size() == 1) {
        auto it = j.begin();
        if (it.key() == "$data") {
          if (!it->is_string()) return std::nullopt;
          auto bytes = base64Decode(it->get_ref<const std::string&>());
          if (!bytes) return std::nullopt;
          return DefaultsValue(std::move(*bytes));
        }
        if (it.key() == "$dict") {
          if (!it->is_object()) return std::nullopt;
          DefaultsValue::Dictionary out;
          for (auto e = it->begin(); e != it->end(); ++e) {
            auto v = fromJSON(*e, depth + 1);
            if (!v) return std::nullopt;
            out.emplace(e.key(), std::move(*v));
          }
          return DefaultsValue(std::move(out));
        }
      }
      DefaultsValue::Dictionary out;
      for (auto e = j.begin(); e != j.end(); ++e) {
        auto v = fromJSON(*e, depth + 1);
        if (!v) return std::nullopt;
        out.emplace(e.key(), std::move(*v));
      }
      return DefaultsValue(std::move(out));
    }
    default:
      return std::nullopt;  // null, binary, discarded
  }
}

bool containsNonFinite(const DefaultsValue& v) {
  if (auto d = v.as<double>()) return !std::isfinite(*d);
  if (auto a = v.as<DefaultsValue::Array>()) {
    for (const auto& e : *a)
      if (containsNonFinite(e)) return true;
  }
  if (auto m = v.as<DefaultsValue::Dictionary>()) {
    for (const auto& [k, e] : *m)
      if (containsNonFinite(e)) return true;
  }
  return false;
}

// Settings files are small; a bigger one is not a settings file.
constexpr std::size_t maxFileBytes = 16 << 20;

// The bytes of the settings file, or none when it is absent or unreadable. Only a regular file is
// read (a FIFO would block start-up, a device could be endless), and only up to the cap. `keep`
// tells whether the file is to be kept as ".corrupt" if it cannot be used.
std::optional<std::string> readSettingsFile(const std::filesystem::path& path, bool& keep) {
  keep = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;  // absent (or not ours to read): an empty store
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  keep = true;
  if (static_cast<uint64_t>(st.st_size) > maxFileBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char chunk[1 << 16];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    const bool grewPastTheCap = n > 0 && text.size() + static_cast<std::size_t>(n) > maxFileBytes;
    if (n < 0 || grewPastTheCap) {
      keep = grewPastTheCap;  // a read error may pass: the file is left where it is
      ::close(fd);
      return std::nullopt;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Moves the file aside as "<file>.corrupt", or "<file>.corrupt.1", ".2", … when earlier ones are
// there: a later corruption never replaces the one kept before.
void keepAsCorrupt(const std::filesystem::path& path) {
  for (int n = 0; n < 1000; ++n) {
    const std::string kept = path.string() + ".corrupt" + (n ? "." + std::to_string(n) : std::string());
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return;
    // A file system without RENAME_NOREPLACE.
    struct stat st {};
    if (::lstat(kept.c_str(), &st) == 0) continue;
    ::rename(path.c_str(), kept.c_str());
    return;
  }
}

}  // namespace

std::filesystem::path Defaults::standardPath() {
  if (const char* p = std::getenv("LARKSPIRE_DEFAULTS"); p && *p) return p;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
    return std::filesystem::path(x) / "larkspire" / "defaults.json";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".config" / "larkspire" / "defaults.json";
}

Defaults& Defaults::standard() {
  static Defaults* store = new Defaults(standardPath());  // never destroyed
  return *store;
}

Defaults::Defaults() = default;

Defaults::Defaults(std::filesystem::path file) : file_(std::move(file)) {
  bool keep = false;
  std::optional<std::string> text = readSettingsFile(*file_, keep);
  if (text)
    if (auto decoded = decode(*text)) {
      values_ = std::move(*decoded);
      return;
    }
  // Keep what could not be read for a person to look at; start from the defaults.
  if (keep) keepAsCorrupt(*file_);
}

std::string Defaults::encode(const DefaultsValue::Dictionary& all) {
  json out = json::object();
  for (const auto& [k, v] : all) out[k] = toJSON(v);
  return out.dump(1, '\t') + "\n";
}

std::optional<DefaultsValue::Dictionary> Defaults::decode(std::string_view text) {
  json parsed = json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  DefaultsValue::Dictionary out;
  for (auto e = parsed.begin(); e != parsed.end(); ++e) {
    auto v = fromJSON(*e, 1);
    if (!v) return std::nullopt;
    out.emplace(e.key(), std::move(*v));
  }
  return out;
}

std::optional<DefaultsValue> Defaults::object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void Defaults::set(std::string_view key, DefaultsValue value) {
  // JSON has no form for NaN or infinity; such a value would make the whole file unreadable.
  if (containsNonFinite(value)) return;
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
  write();
}

void Defaults::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (values_.erase(std::string(key))) write();
}

std::size_t Defaults::writeCount() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void Defaults::write() {
  ++writes_;
  if (!file_) return;
  std::error_code ec;
  std::filesystem::path dir = file_->parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  const bool saved = writeFile(encode(values_));
  // One line when saving starts to fail (a full disk, a folder that became read-only), not one
  // per change; another once it has worked again.
  if (!saved && !failing_)
    consoleLine("[Defaults] Could not save the settings to " + escapeForConsole(file_->string()) + ": " +
                std::strerror(errno));
  failing_ = !saved;
}

bool Defaults::writeFile(const std::string& text) {
  // A fresh private file renamed over the old one: a crash at any moment leaves either the old or
  // the new file, never a torn one, and nothing planted in the directory is followed.
  return writeFileReplacing(
      file_->string(),
      [&](std::FILE* file) { return std::fwrite(text.data(), 1, text.size(), file) == text.size(); }, 0600);
}

}  // namespace larkspire
