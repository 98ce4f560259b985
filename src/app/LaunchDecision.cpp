#include "app/LaunchDecision.h"

#include <algorithm>

namespace larkspire {

namespace {

// The argument after the first occurrence of `option`, when there is one.
const std::string* argumentAfter(std::span<const std::string> arguments, std::string_view option) {
  auto it = std::find(arguments.begin(), arguments.end(), option);
  if (it == arguments.end() || std::next(it) == arguments.end()) return nullptr;
  return &*std::next(it);
}

}  // namespace

LaunchDecision decideLaunch(std::span<const std::string> arguments) {
  LaunchDecision decision;
  decision.wantsGhost = std::find(arguments.begin(), arguments.end(), "--ghost") != arguments.end();
  if (std::find(arguments.begin(), arguments.end(), "--run-tests") != arguments.end()) {
    decision.mode = LaunchMode::runTests;
  } else if (const std::string* dir = argumentAfter(arguments, "--snapshot")) {
    decision.mode = LaunchMode::snapshot;
    decision.directory = *dir;
  } else if (const std::string* selfTestDir = argumentAfter(arguments, "--output-selftest")) {
    decision.mode = LaunchMode::outputSelfTest;
    decision.directory = *selfTestDir;
  }
  return decision;
}

std::vector<std::string> captureArguments(int argc, char** argv) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(std::max(argc, 0)));
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

}  // namespace larkspire
