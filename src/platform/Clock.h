#pragma once
#include <functional>

namespace larkspire {

// Seconds of monotonic uptime: the one clock behind "system uptime" and "media time".
double monotonicSeconds();

// Injectable clock for components that read time; production default is monotonicSeconds.
using Clock = std::function<double()>;

}  // namespace larkspire
