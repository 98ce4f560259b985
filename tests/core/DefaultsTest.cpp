#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "Platform/Defaults.h"
#include "TestSupport.h"

using namespace larkspire;
using larkspire::testing::TempDir;

namespace {
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

DefaultsValue::Dictionary sampleValues() {
  DefaultsValue::Dictionary nested{{"$odd", DefaultsValue(int64_t{1})}, {"plain", DefaultsValue("x")}};
  return {
      {"bool", DefaultsValue(true)},
      {"int", DefaultsValue(int64_t{-42})},
      {"double", DefaultsValue(2.0)},
      {"tiny", DefaultsValue(0.1)},
      {"text", DefaultsValue("2000")},
      {"bytes", DefaultsValue(DefaultsValue::Bytes{0, 1, 2, 250, 255})},
      {"emptyBytes", DefaultsValue(DefaultsValue::Bytes{})},
      {"array", DefaultsValue(DefaultsValue::Array{DefaultsValue(0.5), DefaultsValue(int64_t{1})})},
      {"dict", DefaultsValue(nested)},
  };
}
}  // namespace

TEST(Defaults, FileKeepsEveryKindStrictlyAcrossReload) {
  TempDir dir;
  auto file = dir.path() / "sub" / "defaults.json";
  {
    Defaults store(file);
    for (auto& [k, v] : sampleValues()) store.set(k, v);
  }
  Defaults reloaded(file);
  for (auto& [k, v] : sampleValues()) {
    auto got = reloaded.object(k);
    ASSERT_TRUE(got) << k;
    EXPECT_EQ(*got, v) << k;
  }
  // 2.0 stays a double and -42 an integer; "2000" stays text.
  EXPECT_TRUE(reloaded.object("double")->as<double>());
  EXPECT_TRUE(reloaded.object("int")->as<int64_t>());
  EXPECT_FALSE(reloaded.object("text")->as<int64_t>());
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Defaults, NonFiniteNumbersAreNotStored) {
  TempDir dir;
  Defaults store(dir.path() / "d.json");
  store.set("a", DefaultsValue(1.0));
  store.set("a", DefaultsValue(std::nan("")));
  store.set("b", DefaultsValue(DefaultsValue::Array{DefaultsValue(HUGE_VAL)}));
  EXPECT_EQ(*store.object("a"), DefaultsValue(1.0));
  EXPECT_FALSE(store.object("b"));
  EXPECT_TRUE(Defaults(dir.path() / "d.json").object("a"));
}

TEST(Defaults, UnreadableFileStartsEmptyAndIsKeptAsCorrupt) {
  for (std::string_view bad :
       {std::string_view("{\"a\": tru"), std::string_view("[1,2]"), std::string_view("\x01\x02"),
        std::string_view("{\"a\": null}"), std::string_view("{\"a\": {\"$data\": \"%%%\"}}")}) {
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    writeFile(file, bad);
    Defaults store(file);
    EXPECT_FALSE(store.object("a")) << bad;
    EXPECT_EQ(readFile(dir.path() / "defaults.json.corrupt"), bad);
    store.set("a", DefaultsValue(true));
    EXPECT_EQ(*Defaults(file).object("a"), DefaultsValue(true));
  }
}

TEST(Defaults, StandardPathFollowsTheEnvironment) {
  // ctest sets LARKSPIRE_DEFAULTS; the store of the running user must be that file.
  const char* env = std::getenv("LARKSPIRE_DEFAULTS");
  ASSERT_NE(env, nullptr) << "tests must run with LARKSPIRE_DEFAULTS set";
  EXPECT_EQ(Defaults::standardPath(), std::filesystem::path(env));
}

// A process writing settings in a tight loop is killed at a random moment; the file it leaves
// must always load whole: the old contents or the new, never a torn file.
TEST(Defaults, KilledWriterNeverLeavesATornFile) {
  TempDir dir;
  auto file = dir.path() / "defaults.json";
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Defaults store(file);
      DefaultsValue::Array big;
      for (int i = 0; i < 400; ++i) big.emplace_back(static_cast<double>(i) * 0.25);
      for (int64_t i = 0;; ++i) {
        store.set("counter", DefaultsValue(i));
        store.set("payload", DefaultsValue(big));
      }
    }
    usleep(std::uniform_int_distribution<int>(2000, 30000)(rng));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(std::filesystem::exists(file)) << "round " << round;
    auto decoded = Defaults::decode(readFile(file));
    ASSERT_TRUE(decoded) << "torn file in round " << round;
    EXPECT_TRUE(decoded->count("counter"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "defaults.json.corrupt"));
  }
}
