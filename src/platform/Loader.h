#pragma once
// Run-time loading in place of bundles and the Objective-C runtime. A framework bundle is a
// directory "<Name>.framework" holding an executable "<Name>"; loading it is a dlopen of that
// executable. A class looked up by name is the C function "<Class>_class" of the library, and a
// method (selector or key) of a class is "<Class>_<selector with ':' turned into '_', the last
// '_' dropped>": "initWithName:device:options:" of SyphonMetalServer is
// "SyphonMetalServer_initWithName_device_options".
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/FileProbe.h"

namespace larkspire {

// Reads one environment variable; none when it is not set. Tests pass their own.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> processEnvironment(const char* name);

// The variable's value when it is set to an absolute path. Empty and relative values are
// skipped: a relative one would make a file check depend on the working directory and make
// dlopen search the loader's own path.
std::optional<std::string> absolutePathFromEnvironment(const EnvReader& env, const char* name);

// The application's private frameworks folder: $LARKSPIRE_PRIVATE_FRAMEWORKS_DIR when it is an
// absolute path, else "<directory of the executable>/Frameworks"; none when the executable's
// path cannot be read.
std::optional<std::string> privateFrameworksPath(const EnvReader& env = processEnvironment);

// dlopen, dlsym and dlclose behind an interface, so that tests can count and fake them.
class DynamicLoader {
 public:
  virtual ~DynamicLoader() = default;
  // Opens the library with immediate binding and local symbols; nullptr when that fails.
  virtual void* open(const std::string& path) = 0;
  virtual void* symbol(void* handle, const char* name) = 0;
  virtual void close(void* handle) = 0;

  // The process's dynamic loader.
  static DynamicLoader& system();
};

// One entry of a table of functions loaded at run time; `slot` receives the address, or nullptr.
struct RuntimeSymbol {
  std::string name;
  bool required = true;
  void** slot = nullptr;
};

// Looks every entry up in the library and prints one line per missing symbol,
// "[<component>] Missing symbol <name> in <path>". True when every required entry was found.
bool resolveSymbols(DynamicLoader& loader, void* handle, std::span<const RuntimeSymbol> table,
                    std::string_view component, std::string_view libraryPath);

// A function pointer from a looked-up address.
template <class F>
F functionFromSymbol(void* address) {
  return reinterpret_cast<F>(address);
}

// "<bundle>/<Name>" for the bundle "<...>/<Name>.framework" (the name without its extension).
std::string frameworkExecutablePath(const std::string& bundlePath);
// Whether the path is a directory holding its executable as a regular file.
bool isFrameworkBundle(FileProbe& probe, const std::string& bundlePath);
std::string classSymbolName(std::string_view className);
std::string methodSymbolName(std::string_view className, std::string_view selector);

}  // namespace larkspire
