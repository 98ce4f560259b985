#include "platform/ReplacingFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <vector>

namespace larkspire {

namespace {

// mkostemp replaces these with six letters or digits.
constexpr std::string_view temporaryPlaceholder = "XXXXXX";

// ".<name>.tmp-": the start of every temporary made for a file of that name. The marker keeps a
// file of the user's such as ".defaults.json.backup" from ever being taken for one.
std::string temporaryPrefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".tmp-";
}

bool isTemporaryName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + temporaryPlaceholder.size() || !name.starts_with(prefix)) return false;
  for (const char c : name.substr(prefix.size()))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

bool writeFileReplacing(const std::string& path, const std::function<bool(std::FILE*)>& encode, mode_t mode) {
  const std::filesystem::path target(path);
  std::string temporary =
      (target.parent_path() / (temporaryPrefix(target) + std::string(temporaryPlaceholder))).string();
  // O_CREAT | O_EXCL with a random name: never an existing file or link.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  if (mode == modeOfANewFile) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd, mode);
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = error;
    return false;
  }
  bool written = encode(file);
  written = std::fclose(file) == 0 && written;
  if (written && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  const int error = errno;
  ::unlink(temporary.c_str());
  errno = error;
  return false;
}

void removeStaleTemporaries(const std::string& path, int olderThanSeconds) {
  const std::filesystem::path target(path);
  const std::string prefix = temporaryPrefix(target);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return;
  DIR* entries = ::fdopendir(folderFd);
  if (!entries) {
    ::close(folderFd);
    return;
  }
  std::vector<std::string> stale;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  while (const dirent* entry = ::readdir(entries)) {
    if (!isTemporaryName(entry->d_name, prefix)) continue;
    struct stat st {};
    if (::fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && now.tv_sec - st.st_mtim.tv_sec >= olderThanSeconds)
      stale.emplace_back(entry->d_name);
  }
  for (const std::string& name : stale) ::unlinkat(folderFd, name.c_str(), 0);
  ::closedir(entries);
}

}  // namespace larkspire
