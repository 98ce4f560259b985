#pragma once
// Fakes of the run-time loading seams: a file system described by a table, libraries described by
// their symbols, and a loader that counts what the real one is asked.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/FileProbe.h"
#include "platform/Loader.h"

namespace larkspire::testing {

class FakeFileProbe final : public FileProbe {
 public:
  void addDirectory(const std::string& path) { directories.insert(path); }
  void addFile(const std::string& path) { files.insert(path); }

  bool exists(const std::string& path) override {
    ++calls;
    return directories.count(path) || files.count(path);
  }
  bool isDirectory(const std::string& path) override {
    ++calls;
    return directories.count(path) > 0;
  }
  bool isRegularFile(const std::string& path) override {
    ++calls;
    return files.count(path) > 0;
  }
  std::optional<FileIdentity> identity(const std::string& path) override {
    ++calls;
    if (!exists(path)) return std::nullopt;
    return FileIdentity{1, std::hash<std::string>{}(path), 1, 1};
  }

  std::set<std::string> directories, files;
  int calls = 0;
};

// Libraries by path, each a table of symbol names to addresses. A handle is the library's path
// object, so tests can tell which library a call went to.
class FakeLoader final : public DynamicLoader {
 public:
  using Symbols = std::map<std::string, void*>;
  void addLibrary(const std::string& path, Symbols symbols) { libraries[path] = std::move(symbols); }

  void* open(const std::string& path) override {
    ++opens;
    auto it = libraries.find(path);
    return it == libraries.end() ? nullptr : &*it;
  }
  void* symbol(void* handle, const char* name) override {
    ++lookups;
    auto* library = static_cast<std::pair<const std::string, Symbols>*>(handle);
    auto it = library->second.find(name);
    return it == library->second.end() ? nullptr : it->second;
  }
  void close(void*) override { ++closes; }
  int calls() const { return opens + lookups + closes; }

  std::map<std::string, Symbols> libraries;
  int opens = 0, lookups = 0, closes = 0;
};

// The process's loader, counted.
class CountingLoader final : public DynamicLoader {
 public:
  void* open(const std::string& path) override {
    ++opens;
    return DynamicLoader::system().open(path);
  }
  void* symbol(void* handle, const char* name) override {
    return DynamicLoader::system().symbol(handle, name);
  }
  void close(void* handle) override {
    ++closes;
    DynamicLoader::system().close(handle);
  }
  int opens = 0, closes = 0;
};

// The real file system below the given folders; nothing exists elsewhere, so that a runtime
// installed on the machine cannot change a test.
class ConfinedFileProbe final : public FileProbe {
 public:
  explicit ConfinedFileProbe(std::vector<std::string> roots) : roots_(std::move(roots)) {}
  bool exists(const std::string& path) override { return inside(path) && system().exists(path); }
  bool isDirectory(const std::string& path) override { return inside(path) && system().isDirectory(path); }
  bool isRegularFile(const std::string& path) override {
    return inside(path) && system().isRegularFile(path);
  }
  std::optional<FileIdentity> identity(const std::string& path) override {
    return inside(path) ? system().identity(path) : std::nullopt;
  }

 private:
  bool inside(const std::string& path) const {
    for (const std::string& root : roots_)
      if (path.compare(0, root.size() + 1, root + "/") == 0) return true;
    return false;
  }
  std::vector<std::string> roots_;
};

// An environment given as a table.
inline EnvReader fakeEnvironment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace larkspire::testing
