#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace larkspire {

// Writes one whole line plus "\n" to standard output under a lock and flushes it.
void consoleLine(std::string_view line);

// Replaces C0 control characters and DEL with "\xNN" so that text from the network cannot
// break a console line or drive the terminal.
std::string escapeForConsole(std::string_view text);

// Tests capture console lines; while a sink is set nothing reaches standard output.
// Returns the previous sink. Passing an empty function restores standard output.
using ConsoleSink = std::function<void(std::string_view line)>;
ConsoleSink setConsoleSinkForTesting(ConsoleSink sink);

}  // namespace larkspire
