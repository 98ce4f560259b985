#pragma once
#include <string>
#include <utility>
#include <vector>

namespace larkspire::testing {

struct ChildResult {
  int exitStatus = -1;  // -1 when the child did not exit normally
  std::string output;   // standard output
  std::string errors;   // standard error
};

// Runs `program` with `arguments` and the test's environment plus `environment` (NAME, value;
// an empty value removes the variable), waits for it and returns what it printed.
ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const std::vector<std::pair<std::string, std::string>>& environment = {});

// The lines of a text, without their "\n".
std::vector<std::string> splitLines(const std::string& text);

}  // namespace larkspire::testing
