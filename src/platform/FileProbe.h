#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace larkspire {

// What identifies one version of a file: a file replaced or rewritten gets another identity.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Questions about the file system that the run-time loading asks; tests pass a fake.
class FileProbe {
 public:
  virtual ~FileProbe() = default;
  // Whether anything exists at the path (symlinks followed).
  virtual bool exists(const std::string& path) = 0;
  virtual bool isDirectory(const std::string& path) = 0;
  virtual bool isRegularFile(const std::string& path) = 0;
  // The identity of what is at the path, or none when nothing is.
  virtual std::optional<FileIdentity> identity(const std::string& path) = 0;

  // The real file system.
  static FileProbe& system();
};

}  // namespace larkspire
