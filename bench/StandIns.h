#pragma once
// The benchmarks' publishers over the stand-ins: the Syphon framework staged beside the program and
// the working NDI stand-in runtime.
#include <stdlib.h>

#include <optional>
#include <string>

namespace larkspire::bench {

// The environment the publishers read: the staged frameworks folder and the NDI runtime folder.
inline std::optional<std::string> standInEnvironment(const char* name) {
  const std::string key = name;
  if (key == "LARKSPIRE_PRIVATE_FRAMEWORKS_DIR") return std::string(LARKSPIRE_FRAMEWORKS_STAGE);
  if (key == "NDI_RUNTIME_DIR_V6") return std::string(LARKSPIRE_NDI_STANDINS "/ok");
  return std::nullopt;
}

// Points XDG_RUNTIME_DIR at a folder of this run's own, where the Syphon stand-in lists its server.
inline void useScratchRuntimeDirectory() {
  static const std::string runtime = [] {
    std::string dir = "/tmp/larkspire-bench-XXXXXX";
    return mkdtemp(dir.data()) ? dir : std::string();
  }();
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

}  // namespace larkspire::bench
