#pragma once
#include <cstdio>
#include <functional>
#include <string>

namespace larkspire {

// Writes a file through `encode` into a fresh file beside `path`, created exclusively so that no
// file or link planted at either name is followed, and renames it over `path`. A failed write
// leaves `path` as it was and nothing beside it. The file gets the mode a new file would have.
bool writeFileReplacing(const std::string& path, const std::function<bool(std::FILE*)>& encode);

}  // namespace larkspire
