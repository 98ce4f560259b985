#include "platform/FileProbe.h"

#include <sys/stat.h>

namespace larkspire {
namespace {

std::optional<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

class SystemFileProbe final : public FileProbe {
 public:
  bool exists(const std::string& path) override { return statPath(path).has_value(); }
  bool isDirectory(const std::string& path) override {
    auto st = statPath(path);
    return st && S_ISDIR(st->st_mode);
  }
  bool isRegularFile(const std::string& path) override {
    auto st = statPath(path);
    return st && S_ISREG(st->st_mode);
  }
  std::optional<FileIdentity> identity(const std::string& path) override {
    auto st = statPath(path);
    if (!st) return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(st->st_dev), static_cast<uint64_t>(st->st_ino),
                        static_cast<int64_t>(st->st_size),
                        static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec};
  }
};

}  // namespace

FileProbe& FileProbe::system() {
  static SystemFileProbe* probe = new SystemFileProbe;
  return *probe;
}

}  // namespace larkspire
