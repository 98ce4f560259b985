#include "platform/Defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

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

// Walks JSON text by the grammar of RFC 8259 without building it, so that a member the decoder
// refuses (a number out of range, nesting too deep) is told apart from a text that is not JSON.
// Strings are checked for their escapes and control characters; their UTF-8 is the decoder's to
// check, member by member.
class JSONScanner {
 public:
  explicit JSONScanner(std::string_view text) : text_(text) {}

  std::size_t position() const { return at_; }
  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool take(char c) {
    skipSpace();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool atEnd() {
    skipSpace();
    return at_ == text_.size();
  }

  bool string() {
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at_ >= text_.size()) return false;
      const char escaped = text_[at_++];
      if (escaped == 'u') {
        for (int i = 0; i < 4; ++i, ++at_)
          if (at_ >= text_.size() || !isHexDigit(text_[at_])) return false;
      } else if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  // One value, iteratively (a file may nest as deep as it likes). `depth` becomes the deepest
  // nesting of arrays and objects in it; `hugeInteger` tells whether it holds an integer literal
  // beyond 64 bits.
  bool value(std::size_t& depth, bool& hugeInteger) {
    std::vector<char> closers;  // of the arrays and objects the value is inside
    depth = 0;
    hugeInteger = false;
    for (;;) {
      skipSpace();
      if (at_ >= text_.size()) return false;
      const char c = text_[at_];
      if (c == '{' || c == '[') {
        ++at_;
        closers.push_back(c == '{' ? '}' : ']');
        depth = std::max(depth, closers.size());
        if (take(closers.back())) {
          closers.pop_back();
        } else {
          if (closers.back() == '}' && !(string() && take(':'))) return false;
          continue;  // the first element
        }
      } else if (!(c == '"'   ? string()
                   : c == 't' ? word("true")
                   : c == 'f' ? word("false")
                   : c == 'n' ? word("null")
                              : number(hugeInteger))) {
        return false;
      }
      // After a value: close what ends here, or go on to the next element.
      for (;;) {
        if (closers.empty()) return true;
        if (take(closers.back())) {
          closers.pop_back();
          continue;
        }
        if (!take(',')) return false;
        if (closers.back() == '}' && !(string() && take(':'))) return false;
        break;
      }
    }
  }

 private:
  static bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  std::size_t digits() {
    const std::size_t from = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ - from;
  }
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  bool number(bool& hugeInteger) {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ < text_.size() && text_[at_] == '0')
      ++at_;
    else if (digits() == 0)
      return false;
    bool integer = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      integer = false;
      if (digits() == 0) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      integer = false;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (digits() == 0) return false;
    }
    if (integer) {
      int64_t parsed = 0;
      if (std::from_chars(text_.data() + start, text_.data() + at_, parsed).ec != std::errc())
        hugeInteger = true;
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// A settings file's top-level members: each key with the JSON text of its value as the file has
// it, and the values the store can hold.
struct Members {
  std::map<std::string, std::string> text;
  DefaultsValue::Dictionary held;
};

std::optional<DefaultsValue> decodeValue(std::string_view text, std::size_t depth, bool hugeInteger) {
  // An integer the store cannot hold is not to be read as a rounded double.
  if (hugeInteger || depth > maxDepth) return std::nullopt;
  const json parsed = json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;  // e.g. 1e400, or text that is not UTF-8
  return fromJSON(parsed, 1);
}

// None when the text is not a JSON object. Of a key given twice the last counts. A UTF-8 byte
// order mark at the start is skipped, as the JSON library skips it.
std::optional<Members> parseMembers(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  JSONScanner scan(text);
  Members members;
  if (!scan.take('{')) return std::nullopt;
  if (!scan.take('}')) {
    do {
      scan.skipSpace();
      const std::size_t keyStart = scan.position();
      if (!scan.string()) return std::nullopt;
      const std::string_view keyText = text.substr(keyStart, scan.position() - keyStart);
      if (!scan.take(':')) return std::nullopt;
      scan.skipSpace();
      const std::size_t valueStart = scan.position();
      std::size_t depth = 0;
      bool hugeInteger = false;
      if (!scan.value(depth, hugeInteger)) return std::nullopt;
      const std::string_view valueText = text.substr(valueStart, scan.position() - valueStart);
      // A name that is not text (not UTF-8, a lone surrogate) cannot be a key.
      const json key = json::parse(keyText.begin(), keyText.end(), nullptr, false);
      if (!key.is_string()) return std::nullopt;
      const std::string& name = key.get_ref<const std::string&>();
      if (auto value = decodeValue(valueText, depth, hugeInteger))
        members.held[name] = std::move(*value);
      else
        members.held.erase(name);
      members.text[name] = valueText;
    } while (scan.take(','));
    if (!scan.take('}')) return std::nullopt;
  }
  if (!scan.atEnd()) return std::nullopt;
  return members;
}

// The file's text of a value, indented as a member.
std::string memberText(const DefaultsValue& value) {
  std::string out;
  for (const char c : toJSON(value).dump(1, '\t')) {
    out += c;
    if (c == '\n') out += '\t';  // a newline is never inside a JSON string
  }
  return out;
}

// One object of the members, one per line, in key order.
std::string objectText(const std::map<std::string, std::string>& members) {
  if (members.empty()) return "{}\n";
  std::string out = "{";
  for (const auto& [key, value] : members) {
    out += out.size() == 1 ? "\n\t" : ",\n\t";
    out += json(key).dump();
    out += ": ";
    out += value;
  }
  return out + "\n}\n";
}

// Settings files are small; a bigger one is not a settings file.
constexpr std::size_t maxFileBytes = 16 << 20;

struct FileRead {
  enum class Kind {
    absent,      // nothing there, or nothing a settings file could be (a FIFO, a device)
    text,        // the file's bytes
    oversized,   // a regular file beyond the cap
    unreadable,  // a file that is there but could not be read (`error` says why)
  };
  Kind kind = Kind::absent;
  std::string text;
  int error = 0;
};

// Only a regular file is read (a FIFO would block, a device could be endless), and only up to the
// cap.
FileRead readSettingsFile(const std::filesystem::path& path) {
  using Kind = FileRead::Kind;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ENXIO) return {};  // ENXIO: a socket
    return {Kind::unreadable, {}, errno};
  }
  FileRead read;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    read = {Kind::unreadable, {}, errno};
  } else if (!S_ISREG(st.st_mode)) {
    read = {};
  } else if (static_cast<uint64_t>(st.st_size) > maxFileBytes) {
    read.kind = Kind::oversized;
  } else {
    read.kind = Kind::text;
    char chunk[1 << 16];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read = {Kind::unreadable, {}, errno};
        break;
      }
      if (read.text.size() + static_cast<std::size_t>(n) > maxFileBytes) {
        read = {Kind::oversized, {}, 0};
        break;
      }
      read.text.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return read;
}

// Where the settings live: `path`, or, when it is a symbolic link, the end of its chain of links
// (a relative link counts from its own folder). A chain that ends in something other than a
// regular file (a device, a FIFO) holds no settings: then `path` itself is what a save replaces,
// as such an entry at `path` would be. `error` is set when the chain cannot be followed (a loop, a
// folder that cannot be searched).
struct Location {
  std::filesystem::path path;
  bool linked = false;
  int error = 0;
};

Location locate(const std::filesystem::path& path) {
  constexpr int maxLinks = 40;  // as many as the kernel follows
  std::filesystem::path at = path;
  for (int links = 0; links <= maxLinks; ++links) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {at, links > 0, 0};  // to be created
      return {at, links > 0, errno};
    }
    if (!S_ISLNK(st.st_mode)) {
      if (links > 0 && !S_ISREG(st.st_mode)) return {path, false, 0};
      return {at, links > 0, 0};
    }
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(at, ec);
    if (ec) return {at, true, ec.value()};
    // Joined, not normalised: ".." must mean what it means to the kernel.
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  return {path, true, ELOOP};
}

// The advisory lock that orders the loads and saves of every instance on one settings file. It is
// held on a lock file beside the file, which is never removed: the settings file itself is
// replaced at every save, so a lock on it would not hold from the read to the rename.
class SaveLock {
 public:
  // A save holds the lock for a few milliseconds. A holder that does not let go (a stopped
  // process) delays one save by at most the wait, and the saves after it not at all until the lock
  // is free again (`stalled`); those go ahead without the lock.
  SaveLock(const std::filesystem::path& file, bool& stalled) {
    const std::filesystem::path lockFile = file.parent_path() / ("." + file.filename().string() + ".lock");
    fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd_ < 0) return;  // no folder yet, or one not ours to write: no save there to wait for
    const auto deadline =
        std::chrono::steady_clock::now() + (stalled ? std::chrono::milliseconds(0) : maxWait);
    for (auto pause = std::chrono::milliseconds(1);;
         pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        stalled = false;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        stalled = true;
        break;
      }
      std::this_thread::sleep_for(pause);
    }
    ::close(fd_);
    fd_ = -1;
  }
  ~SaveLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;

 private:
  static constexpr std::chrono::milliseconds maxWait{500};
  int fd_ = -1;
};

// A temporary of a save in flight is moments old; one this old was left by a save that was killed.
constexpr int staleTemporarySeconds = 30;

std::string unreadableLine(const std::filesystem::path& path, int error) {
  return "[Defaults] Could not read the settings file " + escapeForConsole(path.string()) + ": " +
         std::strerror(error) + "; it is left as it is and nothing is saved until it can be read";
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
  std::lock_guard lock(mutex_);
  load();
}

void Defaults::load() {
  const Location at = locate(*file_);
  if (at.error) {
    consoleLine(unreadableLine(at.path, at.error));
    failing_ = true;
    return;
  }
  removeStaleTemporaries(at.path.string(), staleTemporarySeconds);
  if (at.linked) removeStaleTemporaries(file_->string(), staleTemporarySeconds);
  SaveLock lock(at.path, lockStalled_);
  FileRead read = readSettingsFile(at.path);
  switch (read.kind) {
    case FileRead::Kind::absent:
      return;
    case FileRead::Kind::unreadable:
      consoleLine(unreadableLine(at.path, read.error));
      failing_ = true;
      return;
    case FileRead::Kind::text:
      if (auto members = parseMembers(read.text)) {
        values_ = std::move(members->held);
        return;
      }
      break;
    case FileRead::Kind::oversized:
      break;
  }
  // Keep what is no settings file for a person to look at; start from the defaults.
  keepAsCorrupt(at.path);
}

std::string Defaults::encode(const DefaultsValue::Dictionary& all) {
  std::map<std::string, std::string> members;
  for (const auto& [key, value] : all) members.emplace(key, memberText(value));
  return objectText(members);
}

std::optional<DefaultsValue::Dictionary> Defaults::decode(std::string_view text) {
  auto members = parseMembers(text);
  if (!members) return std::nullopt;
  return std::move(members->held);
}

std::optional<DefaultsValue> Defaults::object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void Defaults::set(std::string_view key, DefaultsValue value) {
  // JSON has no form for NaN or infinity.
  if (containsNonFinite(value)) return;
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
  changed_.emplace(key);
  write();
}

void Defaults::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (!values_.erase(std::string(key))) return;
  changed_.emplace(key);
  write();
}

std::size_t Defaults::writeCount() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void Defaults::keepChangesInMemory() {
  std::lock_guard lock(mutex_);
  inMemoryOnly_ = true;
}

void Defaults::write() {
  ++writes_;
  if (!file_ || inMemoryOnly_) return;
  const SaveResult result = save();
  // One line when saving starts to fail (a full disk, a folder that became read-only), not one
  // per change; another once it has worked again.
  if (!result.saved && !failing_)
    consoleLine(result.unreadable
                    ? unreadableLine(result.path, result.error)
                    : "[Defaults] Could not save the settings to " + escapeForConsole(result.path.string()) +
                          ": " + std::strerror(result.error));
  failing_ = !result.saved;
}

Defaults::SaveResult Defaults::save() {
  const Location at = locate(*file_);
  if (at.error) return {false, true, at.error, at.path};
  if (!at.linked) {
    // The folder of our own path is ours to make; the folder a link points into is not.
    std::error_code ec;
    const std::filesystem::path dir = at.path.parent_path();
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    }
  }
  SaveLock lock(at.path, lockStalled_);
  FileRead read = readSettingsFile(at.path);
  if (read.kind == FileRead::Kind::unreadable) return {false, true, read.error, at.path};

  // The file as it is now, with the keys changed here replaced; what another instance stored
  // meanwhile stays, and is what this store reads from now on.
  std::optional<Members> current;
  if (read.kind == FileRead::Kind::text) current = parseMembers(read.text);
  if (read.kind == FileRead::Kind::oversized || (read.kind == FileRead::Kind::text && !current))
    keepAsCorrupt(at.path);
  std::map<std::string, std::string> members;
  if (current) {
    std::erase_if(values_, [&](const auto& entry) {
      return !changed_.contains(entry.first) && !current->held.contains(entry.first);
    });
    for (auto& [key, value] : current->held)
      if (!changed_.contains(key)) values_[key] = std::move(value);
    members = std::move(current->text);
    for (const std::string& key : changed_) {
      if (auto it = values_.find(key); it != values_.end())
        members[key] = memberText(it->second);
      else
        members.erase(key);
    }
  } else {
    for (const auto& [key, value] : values_) members.emplace(key, memberText(value));
  }

  const std::string text = objectText(members);
  // A fresh private file renamed over the old one: a crash at any moment leaves either the old or
  // the new file, never a torn one, and nothing planted in the folder is followed.
  const bool saved = writeFileReplacing(
      at.path.string(),
      [&](std::FILE* file) { return std::fwrite(text.data(), 1, text.size(), file) == text.size(); }, 0600);
  const int error = errno;
  if (saved) changed_.clear();
  return {saved, false, saved ? 0 : error, at.path};
}

}  // namespace larkspire
