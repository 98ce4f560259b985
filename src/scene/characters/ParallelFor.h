#pragma once
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace larkspire::characters {

// Parallel loop over [0, count) for pure per-index work with disjoint outputs, so that the result
// does not depend on the number of threads. Indices are handed out in chunks as threads become
// free. `threadLimit` caps the threads (0: as many as the machine has, at most 16).
template <typename F>
void parallelFor(int count, F&& body, int chunk = 64, int threadLimit = 0) {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const unsigned limit = threadLimit > 0 ? static_cast<unsigned>(threadLimit) : 16u;
  const int chunks = (count + chunk - 1) / chunk;
  const int threads =
      static_cast<int>(std::min<unsigned>({hw, limit, static_cast<unsigned>(std::max(chunks, 1))}));
  std::atomic<int> next{0};
  auto work = [&] {
    for (int begin; (begin = next.fetch_add(chunk)) < count;) {
      const int end = std::min(begin + chunk, count);
      for (int i = begin; i < end; ++i) body(i);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads > 0 ? threads - 1 : 0);
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& th : pool) th.join();
}

}  // namespace larkspire::characters
