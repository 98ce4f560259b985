#pragma once
#include <benchmark/benchmark.h>
#include <sys/resource.h>

namespace larkspire::bench {

// CPU time of the whole process (every thread, llvmpipe's included) in milliseconds: the work a
// frame costs, less disturbed by other load on the machine than the wall time.
inline double processCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-3;
}

// Reports the process CPU per iteration since `startMs` as the counter "process_cpu_ms".
inline void reportProcessCpu(benchmark::State& state, double startMs) {
  state.counters["process_cpu_ms"] =
      benchmark::Counter((processCpuMs() - startMs) / static_cast<double>(state.iterations()));
}

}  // namespace larkspire::bench
