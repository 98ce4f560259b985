// A Syphon client in its own process, to see what other applications receive:
//   syphon-client list
//   syphon-client save <file.png> [--server NAME] [--frames N] [--timeout SECONDS]
// "save" connects to the first server with that name ("Larkspire" unless given), waits until N
// frames (1 unless given) have arrived since it connected, and writes the latest as a PNG.
// The framework is loaded from the private frameworks folder, as the program itself loads it.
// Exit status: 0 on success, 1 when no server, no frame or no file, 2 for a usage error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gpu/PngWriter.h"
#include "outputs/SyphonRuntime.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Loader.h"

namespace larkspire {
namespace {

struct Framework {
  void* sharedDirectory = nullptr;
  void* servers = nullptr;
  void* stringForKey = nullptr;
  void* clientAlloc = nullptr;
  void* clientInit = nullptr;
  void* newFrameImage = nullptr;
  void* clientStop = nullptr;
  void* release = nullptr;

  bool load() {
    auto dir = privateFrameworksPath();
    if (!dir) return false;
    const std::string executable = frameworkExecutablePath(*dir + "/Syphon.framework");
    DynamicLoader& loader = DynamicLoader::system();
    void* handle = loader.open(executable);
    if (!handle) {
      std::fprintf(stderr, "syphon-client: cannot load %s\n", escapeForConsole(executable).c_str());
      return false;
    }
    const RuntimeSymbol table[] = {
        {methodSymbolName("SyphonServerDirectory", "sharedDirectory"), true, &sharedDirectory},
        {methodSymbolName("SyphonServerDirectory", "servers"), true, &servers},
        {"SyphonServerDescription_stringForKey", true, &stringForKey},
        {methodSymbolName("SyphonMetalClient", "alloc"), true, &clientAlloc},
        {methodSymbolName("SyphonMetalClient", "initWithServerDescription:device:options:newFrameHandler:"),
         true, &clientInit},
        {methodSymbolName("SyphonMetalClient", "newFrameImage"), true, &newFrameImage},
        {methodSymbolName("SyphonMetalClient", "stop"), true, &clientStop},
        {"SyphonObject_release", true, &release},
    };
    return resolveSymbols(loader, handle, table, "syphon-client", executable);
  }

  std::vector<const void*> descriptions() const {
    void* directory = functionFromSymbol<decltype(&SyphonServerDirectory_sharedDirectory)>(sharedDirectory)();
    auto list = functionFromSymbol<decltype(&SyphonServerDirectory_servers)>(servers);
    std::vector<const void*> out(64);
    int32_t n = list(directory, out.data(), static_cast<int32_t>(out.size()));
    out.resize(static_cast<std::size_t>(std::clamp(n, 0, 64)));
    return out;
  }

  std::string text(const void* description, const char* key) const {
    const char* value =
        functionFromSymbol<decltype(&SyphonServerDescription_stringForKey)>(stringForKey)(description, key);
    return value ? escapeForConsole(value) : std::string("?");
  }
};

int list(const Framework& framework) {
  auto descriptions = framework.descriptions();
  std::printf("%zu server(s)\n", descriptions.size());
  for (const void* d : descriptions)
    std::printf("%s / %s  %s\n", framework.text(d, SyphonServerDescriptionAppNameKey).c_str(),
                framework.text(d, SyphonServerDescriptionNameKey).c_str(),
                framework.text(d, SyphonServerDescriptionUUIDKey).c_str());
  return 0;
}

int save(const Framework& framework, const std::string& path, const std::string& serverName, long frames,
         double timeout) {
  const void* chosen = nullptr;
  const double deadline = monotonicSeconds() + timeout;
  while (!chosen && monotonicSeconds() < deadline) {
    auto stringForKey =
        functionFromSymbol<decltype(&SyphonServerDescription_stringForKey)>(framework.stringForKey);
    for (const void* d : framework.descriptions()) {
      const char* name = stringForKey(d, SyphonServerDescriptionNameKey);
      if (name && serverName == name) {
        chosen = d;
        break;
      }
    }
    if (!chosen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!chosen) {
    std::printf("no server named '%s'\n", escapeForConsole(serverName).c_str());
    return 1;
  }
  const std::string label = framework.text(chosen, SyphonServerDescriptionAppNameKey) + " / " +
                            framework.text(chosen, SyphonServerDescriptionNameKey);
  void* object = functionFromSymbol<decltype(&SyphonMetalClient_alloc)>(framework.clientAlloc)();
  void* client =
      object ? functionFromSymbol<
                   decltype(&SyphonMetalClient_initWithServerDescription_device_options_newFrameHandler)>(
                   framework.clientInit)(object, chosen, nullptr, nullptr, nullptr)
             : nullptr;
  if (!client) {
    std::printf("could not connect to '%s'\n", label.c_str());
    return 1;
  }
  std::printf("connected to '%s'\n", label.c_str());
  std::fflush(stdout);

  auto newFrame = functionFromSymbol<decltype(&SyphonMetalClient_newFrameImage)>(framework.newFrameImage);
  LksImage* latest = nullptr;
  uint64_t lastNumber = 0;
  long seen = 0;
  while (seen < frames && monotonicSeconds() < deadline) {
    LksImage* image = newFrame(client);
    if (image && image->frameNumber != lastNumber) {
      lastNumber = image->frameNumber;
      ++seen;
      if (latest) latest->release(latest);
      latest = image;
    } else {
      if (image) image->release(image);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  functionFromSymbol<decltype(&SyphonMetalClient_stop)>(framework.clientStop)(client);
  functionFromSymbol<decltype(&SyphonObject_release)>(framework.release)(client);
  if (!latest || seen < frames) {
    std::printf("%ld of %ld frame(s) arrived\n", seen, frames);
    if (latest) latest->release(latest);
    return 1;
  }
  const bool written = writePngFromBGRA(path, latest->width, latest->height, latest->bytes,
                                        static_cast<std::size_t>(latest->bytesPerRow));
  std::printf("frame %llu, %dx%d: %s %s\n", static_cast<unsigned long long>(latest->frameNumber),
              latest->width, latest->height, written ? "saved to" : "could not be written to",
              escapeForConsole(path).c_str());
  latest->release(latest);
  return written ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: syphon-client list\n"
               "       syphon-client save FILE.png [--server NAME] [--frames N] [--timeout SECONDS]\n");
  return 2;
}

}  // namespace
}  // namespace larkspire

int main(int argc, char** argv) {
  using namespace larkspire;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  Framework framework;
  if (args[0] == "list" && args.size() == 1) return framework.load() ? list(framework) : 1;
  if (args[0] != "save" || args.size() < 2) return usage();
  std::string serverName = "Larkspire";
  long frames = 1;
  double timeout = 10;
  for (std::size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage();
    char* end = nullptr;
    if (args[i] == "--server") {
      serverName = args[i + 1];
    } else if (args[i] == "--frames") {
      frames = std::strtol(args[i + 1].c_str(), &end, 10);
      if (*end || frames < 1) return usage();
    } else if (args[i] == "--timeout") {
      timeout = std::strtod(args[i + 1].c_str(), &end);
      if (*end || !(timeout > 0)) return usage();
    } else {
      return usage();
    }
  }
  return framework.load() ? save(framework, args[1], serverName, frames, timeout) : 1;
}
