#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "TestSupport.h"
#include "platform/Defaults.h"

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

// Runs `body` in a child process; true when it exits with status 0 within `seconds` (a child
// that blocks is killed).
bool inChildWithin(double seconds, const std::function<bool()>& body) {
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // they reserve far more address space
    rlimit limit{1ul << 30, 1ul << 30};
    setrlimit(RLIMIT_AS, &limit);
#endif
    bool passed = false;
    try {
      passed = body();
    } catch (...) {  // e.g. out of memory: the child must end here, never run further tests
    }
    _exit(passed ? 0 : 1);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

// A second unreadable file is kept beside the first, never over it.
TEST(Defaults, EveryCorruptFileIsKept) {
  TempDir dir;
  auto file = dir.path() / "defaults.json";
  writeFile(file, "first {");
  Defaults{file};
  writeFile(file, "second {");
  Defaults{file};
  writeFile(file, "third {");
  Defaults{file};
  EXPECT_EQ(readFile(dir.path() / "defaults.json.corrupt"), "first {");
  EXPECT_EQ(readFile(dir.path() / "defaults.json.corrupt.1"), "second {");
  EXPECT_EQ(readFile(dir.path() / "defaults.json.corrupt.2"), "third {");
}

// A link planted where a writer might put its temporary file must not let a write reach, or change
// the mode of, another file.
TEST(Defaults, WritesFollowNoLinkPlantedInTheDirectory) {
  TempDir dir;
  auto file = dir.path() / "defaults.json";
  auto victim = dir.path() / "victim";
  writeFile(victim, "precious");
  ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
  for (const std::string& suffix :
       std::vector<std::string>{".tmp", ".tmp." + std::to_string(getpid()), ".new", "~"})
    std::filesystem::create_symlink(victim, file.string() + suffix);
  Defaults store(file);
  store.set("a", DefaultsValue(true));
  store.set("b", DefaultsValue(int64_t{2}));
  EXPECT_EQ(readFile(victim), "precious");
  struct stat st {};
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*Defaults(file).object("b"), DefaultsValue(int64_t{2}));
  // Nothing is left behind but the planted links.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) entries += !entry.is_symlink();
  EXPECT_EQ(entries, 2u);  // the file and the victim
}

// Only a regular file of bounded size is read. A FIFO in its place must not block start-up, a
// device must not be read forever; both count as empty and are left where they are (never kept as
// ".corrupt"). An oversized regular file counts as empty and is kept.
TEST(Defaults, OnlyABoundedRegularFileIsRead) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    bool keptAsCorrupt;
  };
  const Case cases[] = {
      {"FIFO", [](const auto& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, false},
      {"link to /dev/zero", [](const auto& file) { std::filesystem::create_symlink("/dev/zero", file); },
       false},
      {"oversized file",
       [](const auto& file) { writeFile(file, "{\"a\": true" + std::string(40 << 20, ' ') + "}"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto file = dir.path() / "defaults.json";
    const auto corrupt = dir.path() / "defaults.json.corrupt";
    c.make(file);
    const auto typeBefore = std::filesystem::symlink_status(file).type();
    EXPECT_TRUE(inChildWithin(10.0, [&] {
      Defaults store(file);
      if (store.object("a")) return false;
      if (std::filesystem::exists(corrupt) != c.keptAsCorrupt) return false;
      if (!c.keptAsCorrupt && std::filesystem::symlink_status(file).type() != typeBefore) return false;
      // The next write replaces the entry with a regular file; it neither blocks nor writes into it.
      store.set("b", DefaultsValue(true));
      return std::filesystem::symlink_status(file).type() == std::filesystem::file_type::regular &&
             Defaults(file).object("b").has_value();
    }));
  }
}

// Settings that cannot be saved say so once, not at every change, and again after a recovery.
TEST(Defaults, AFailedSaveIsReportedOnce) {
  TempDir dir;
  const auto folder = dir.path() / "settings";
  const auto file = folder / "defaults.json";
  writeFile(folder, "a file where the folder should be");
  larkspire::testing::ConsoleCapture capture;
  Defaults store(file);
  store.set("a", DefaultsValue(int64_t{1}));
  store.set("b", DefaultsValue(int64_t{2}));
  const std::string failed =
      "[Defaults] Could not save the settings to " + file.string() + ": Not a directory";
  EXPECT_EQ(capture.lines(), std::vector<std::string>{failed});

  std::filesystem::remove(folder);
  store.set("c", DefaultsValue(int64_t{3}));
  EXPECT_EQ(Defaults(file).object("b"), DefaultsValue(int64_t{2}));  // nothing set meanwhile is lost
  std::filesystem::remove_all(folder);
  writeFile(folder, "again");
  store.set("d", DefaultsValue(int64_t{4}));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{failed, failed}));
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
    // The first kill waits for a first write: on a loaded machine the child may not have run yet.
    for (int waited = 0; round == 0 && waited < 10000 && !std::filesystem::exists(file); ++waited)
      usleep(1000);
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
