#pragma once
#include <span>
#include <string>
#include <vector>

namespace larkspire {

// What the process does, decided from its raw arguments alone before anything else starts.
enum class LaunchMode { normal, runTests, snapshot, outputSelfTest };

struct LaunchDecision {
  LaunchMode mode = LaunchMode::normal;
  // The directory of the snapshot mode or the output self-test; empty otherwise.
  std::string directory;
  // "--ghost" anywhere: read only by the snapshot mode.
  bool wantsGhost = false;
  bool operator==(const LaunchDecision&) const = default;
};

// Options are exact, case-sensitive texts; index 0 (the program path) takes part like any other
// argument. "--run-tests" anywhere wins; otherwise the first "--snapshot" followed by anything,
// then the first "--output-selftest" followed by anything; otherwise a normal start.
LaunchDecision decideLaunch(std::span<const std::string> arguments);

// The raw process arguments, captured before a toolkit strips the options it knows.
std::vector<std::string> captureArguments(int argc, char** argv);

}  // namespace larkspire
