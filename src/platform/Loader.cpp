#include "platform/Loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/Console.h"

namespace larkspire {

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> absolutePathFromEnvironment(const EnvReader& env, const char* name) {
  std::optional<std::string> value = env ? env(name) : std::nullopt;
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

std::optional<std::string> privateFrameworksPath(const EnvReader& env) {
  if (auto dir = absolutePathFromEnvironment(env, "LARKSPIRE_PRIVATE_FRAMEWORKS_DIR")) return dir;
  std::string exe(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= exe.size()) return std::nullopt;
  exe.resize(static_cast<std::size_t>(n));
  std::size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return exe.substr(0, slash) + "/Frameworks";
}

namespace {

class SystemLoader final : public DynamicLoader {
 public:
  void* open(const std::string& path) override { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
  void* symbol(void* handle, const char* name) override { return handle ? dlsym(handle, name) : nullptr; }
  void close(void* handle) override {
    if (handle) dlclose(handle);
  }
};

}  // namespace

DynamicLoader& DynamicLoader::system() {
  static SystemLoader* loader = new SystemLoader;
  return *loader;
}

bool resolveSymbols(DynamicLoader& loader, void* handle, std::span<const RuntimeSymbol> table,
                    std::string_view component, std::string_view libraryPath) {
  bool complete = true;
  for (const RuntimeSymbol& entry : table) {
    void* address = loader.symbol(handle, entry.name.c_str());
    if (entry.slot) *entry.slot = address;
    if (address) continue;
    consoleLine("[" + std::string(component) + "] Missing symbol " + entry.name + " in " +
                escapeForConsole(libraryPath));
    if (entry.required) complete = false;
  }
  return complete;
}

std::string frameworkExecutablePath(const std::string& bundlePath) {
  std::string_view path = bundlePath;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(path) + "/" + std::string(name);
}

bool isFrameworkBundle(FileProbe& probe, const std::string& bundlePath) {
  return probe.isDirectory(bundlePath) && probe.isRegularFile(frameworkExecutablePath(bundlePath));
}

std::string classSymbolName(std::string_view className) {
  return std::string(className) + "_class";
}

std::string methodSymbolName(std::string_view className, std::string_view selector) {
  std::string name(className);
  name += '_';
  for (char c : selector) name += c == ':' ? '_' : c;
  if (name.back() == '_' && !selector.empty() && selector.back() == ':') name.pop_back();
  return name;
}

}  // namespace larkspire
