// Cost of saving one setting into a settings file the size the show keeps (a look, 52 ranges, the
// command window's geometry): the save re-reads the file under the lock and replaces one key.
// Baseline in the same run: writing the whole store through the same writer without reading,
// which is what a save cost when each save wrote every key.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "BenchSupport.h"
#include "core/ARKitBlendShape.h"
#include "core/LightingSettings.h"
#include "platform/Defaults.h"
#include "platform/ReplacingFile.h"

using namespace larkspire;

namespace {

class SettingsFolder {
 public:
  SettingsFolder() {
    std::string templ = (std::filesystem::temp_directory_path() / "larkspire-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    path_ = templ;
  }
  ~SettingsFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path file() const { return path_ / "defaults.json"; }

 private:
  std::filesystem::path path_;
};

DefaultsValue::Dictionary showSettings() {
  DefaultsValue::Dictionary ranges;
  for (auto b : arkit::allCases())
    ranges.emplace(std::string(arkit::rawValue(b)), DefaultsValue::Array{0.05, 0.95});
  const std::string look = *LightingSettings::presets()[3].encodeJSON();
  return {
      {"blendshapeRanges", DefaultsValue(std::move(ranges))},
      {"characterModel", DefaultsValue("cartoon_ghost")},
      {"isOSCEnabled", DefaultsValue(true)},
      {"lightingSettings", DefaultsValue(DefaultsValue::Bytes(look.begin(), look.end()))},
      {"ndiOutputEnabled", DefaultsValue(false)},
      {"oscCuePort", DefaultsValue(int64_t{53100})},
      {"oscWindowFrame", DefaultsValue(DefaultsValue::Bytes(66, 7))},
      {"trackingDetail", DefaultsValue(int64_t{2})},
  };
}

}  // namespace

static void BM_SaveOneSetting(benchmark::State& bench) {
  SettingsFolder folder;
  Defaults store(folder.file());
  for (const auto& [key, value] : showSettings()) store.set(key, value);
  double warmth = 0;
  const double cpuStart = bench::processCpuMs();
  for (auto _ : bench) {
    LightingSettings look = LightingSettings::presets()[3];
    look.warmth = warmth = warmth > 0.9 ? 0 : warmth + 0.01;
    look.save(store);
  }
  bench::reportProcessCpu(bench, cpuStart);
}
BENCHMARK(BM_SaveOneSetting);

static void BM_WriteWholeStoreBaseline(benchmark::State& bench) {
  SettingsFolder folder;
  DefaultsValue::Dictionary values = showSettings();
  double warmth = 0;
  const double cpuStart = bench::processCpuMs();
  for (auto _ : bench) {
    LightingSettings look = LightingSettings::presets()[3];
    look.warmth = warmth = warmth > 0.9 ? 0 : warmth + 0.01;
    const std::string json = *look.encodeJSON();
    values["lightingSettings"] = DefaultsValue::Bytes(json.begin(), json.end());
    const std::string text = Defaults::encode(values);
    writeFileReplacing(
        folder.file().string(),
        [&](std::FILE* file) { return std::fwrite(text.data(), 1, text.size(), file) == text.size(); }, 0600);
  }
  bench::reportProcessCpu(bench, cpuStart);
}
BENCHMARK(BM_WriteWholeStoreBaseline);

BENCHMARK_MAIN();
