#pragma once
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

namespace larkspire {

// The mode a newly created file would have (0666 less the process's umask).
inline constexpr mode_t modeOfANewFile = static_cast<mode_t>(-1);

// Writes a file through `encode` into a fresh file beside `path`, created exclusively so that no
// file or link planted at either name is followed, and renames it over `path`. A failed write
// leaves `path` as it was and nothing beside it, and returns false with errno as the
// failed call left it.
bool writeFileReplacing(const std::string& path, const std::function<bool(std::FILE*)>& encode,
                        mode_t mode = modeOfANewFile);

// Removes the temporaries that writes of `path` killed halfway left beside it: regular files of
// this user named as the writer names them, unchanged for `olderThanSeconds` (a write in flight,
// another process's too, changes its temporary within moments).
void removeStaleTemporaries(const std::string& path, int olderThanSeconds);

}  // namespace larkspire
