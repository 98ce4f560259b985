#pragma once
// Reading the listeners' "Main queue busy" console lines.
#include <cstdint>
#include <string>
#include <vector>

namespace larkspire::testing {

// The drops that "[component] Main queue busy: dropped N unit(s)" lines report in all; a line
// with another unit counts as none.
inline uint64_t droppedReported(const std::vector<std::string>& lines, const std::string& component,
                                const std::string& unit) {
  const std::string prefix = "[" + component + "] Main queue busy: dropped ";
  uint64_t total = 0;
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::size_t end = 0;
    const uint64_t count = std::stoull(line.substr(prefix.size()), &end);
    const std::string rest = line.substr(prefix.size() + end);
    if (rest == " " + unit + (count == 1 ? "" : "s")) total += count;
  }
  return total;
}

}  // namespace larkspire::testing
