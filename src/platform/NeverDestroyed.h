#pragma once
#include <memory>

namespace larkspire {

// A handle on a process-wide instance that is never destroyed, for an interface that takes shared
// ownership: it owns nothing.
template <class T>
std::shared_ptr<T> neverDestroyed(T& instance) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &instance);
}

}  // namespace larkspire
