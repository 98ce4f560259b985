#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <set>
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

TEST(Defaults, TextThatIsNotJSONStartsEmptyAndIsKeptAsCorrupt) {
  for (std::string_view bad :
       {std::string_view("{\"a\": tru"), std::string_view("[1,2]"), std::string_view("\x01\x02"),
        std::string_view(""), std::string_view("{\"a\": 1} {"), std::string_view("{\"a\": 01}"),
        std::string_view("{\"a\": [1,]}"), std::string_view("{\"a\": \"tab\there\"}")}) {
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

// A file an editor saved with a UTF-8 byte order mark is read as the JSON library reads it: its
// settings stay, nothing is set aside, and the next save keeps them.
TEST(Defaults, AByteOrderMarkBeforeTheSettingsIsSkipped) {
  TempDir dir;
  const auto file = dir.path() / "defaults.json";
  writeFile(file, "\xEF\xBB\xBF{\"characterModel\": \"cartoon_ghost\"}");
  Defaults store(file);
  EXPECT_EQ(store.object("characterModel"), DefaultsValue("cartoon_ghost"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "defaults.json.corrupt"));
  store.set("oscCuePort", DefaultsValue(int64_t{2000}));
  Defaults reloaded(file);
  EXPECT_EQ(reloaded.object("characterModel"), DefaultsValue("cartoon_ghost"));
  EXPECT_EQ(reloaded.object("oscCuePort"), DefaultsValue(int64_t{2000}));
  // Only at the start of the text.
  EXPECT_FALSE(Defaults::decode("{\"a\": 1}\xEF\xBB\xBF"));
}
// A value the store cannot hold costs only its own key: the other settings keep their stored
// values, nothing is set aside, and a later save leaves the value in the file as it was written.
TEST(Defaults, AValueTheStoreCannotHoldCostsOnlyItsKey) {
  const std::string deep = std::string(300, '[') + "1" + std::string(300, ']');
  const std::string unheld[] = {
      "null",
      "9223372036854775808",             // one past the largest 64-bit integer
      "123456789012345678901234567890",  // far beyond 64 bits
      "-1e400",
      "1e400",
      deep,
      "[1, null]",
      "{\"$data\": \"%%%\"}",
      "\"\\ud800\"",   // a lone surrogate
      "\"\xff\xfe\"",  // not UTF-8
  };
  for (const std::string& value : unheld) {
    SCOPED_TRACE(value.substr(0, 40));
    TempDir dir;
    const auto file = dir.path() / "defaults.json";
    const std::string member = "\"unrelated\": " + value;
    writeFile(file, "{\"characterModel\": \"cartoon_ghost\", " + member +
                        ", \"isOSCEnabled\": false, \"oscCuePort\": 2000}");
    Defaults store(file);
    EXPECT_EQ(store.object("characterModel"), DefaultsValue("cartoon_ghost"));
    EXPECT_EQ(store.object("isOSCEnabled"), DefaultsValue(false));
    EXPECT_EQ(store.object("oscCuePort"), DefaultsValue(int64_t{2000}));
    EXPECT_FALSE(store.object("unrelated"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "defaults.json.corrupt"));

    store.set("trackingDetail", DefaultsValue(int64_t{3}));
    const std::string saved = readFile(file);
    EXPECT_NE(saved.find(member), std::string::npos) << saved.substr(0, 200);
    Defaults reloaded(file);
    EXPECT_EQ(reloaded.object("trackingDetail"), DefaultsValue(int64_t{3}));
    EXPECT_EQ(reloaded.object("characterModel"), DefaultsValue("cartoon_ghost"));
    EXPECT_FALSE(reloaded.object("unrelated"));
    // Setting the key itself replaces the value.
    reloaded.set("unrelated", DefaultsValue(int64_t{1}));
    EXPECT_EQ(Defaults(file).object("unrelated"), DefaultsValue(int64_t{1}));
  }
}

// Runs `body` in a child process that cannot read files of other users (as root it becomes
// "nobody"); true when the body returned true.
bool asAnotherUser(const std::function<bool()>& body) {
  return inChildWithin(20.0, [&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return false;
    return body();
  });
}

// A settings file that exists but cannot be read is never replaced: one console line says so, and
// the changes wait in memory until the file can be read again, then join its settings.
TEST(Defaults, AFileThatCannotBeReadIsNeverReplaced) {
  TempDir dir;
  const auto file = dir.path() / "defaults.json";
  const std::string stored = "{\"characterModel\": \"cartoon_ghost\", \"isOSCEnabled\": false}";
  writeFile(file, stored);
  // The folder is the child's to write in; the file it reads is its own.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  }

  const auto leftovers = [&] {
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      entries += entry.path().filename().string().find(".lock") == std::string::npos;
    return entries;
  };
  EXPECT_TRUE(asAnotherUser([&] {
    larkspire::testing::ConsoleCapture capture;
    if (chmod(file.c_str(), 0) != 0) return false;
    Defaults store(file);
    if (store.object("characterModel")) return false;
    store.set("trackingDetail", DefaultsValue(int64_t{3}));
    store.set("ndiOutputEnabled", DefaultsValue(true));
    const auto lines = capture.lines();
    if (lines.size() != 1 || lines[0].find(file.string()) == std::string::npos ||
        lines[0].find("Permission denied") == std::string::npos)
      return false;
    if (chmod(file.c_str(), 0644) != 0 || readFile(file) != stored || leftovers() != 1) return false;

    // Readable again: the next save keeps the file's settings and adds the waiting changes.
    store.set("oscCuePort", DefaultsValue(int64_t{2000}));
    Defaults reloaded(file);
    return reloaded.object("characterModel") == DefaultsValue("cartoon_ghost") &&
           reloaded.object("isOSCEnabled") == DefaultsValue(false) &&
           reloaded.object("trackingDetail") == DefaultsValue(int64_t{3}) &&
           reloaded.object("ndiOutputEnabled") == DefaultsValue(true) &&
           reloaded.object("oscCuePort") == DefaultsValue(int64_t{2000}) && capture.lines().size() == 1;
  }));

  // A file that becomes unreadable while the program runs is not replaced either.
  writeFile(file, stored);
  EXPECT_TRUE(asAnotherUser([&] {
    Defaults store(file);
    if (store.object("characterModel") != DefaultsValue("cartoon_ghost")) return false;
    if (chmod(file.c_str(), 0) != 0) return false;
    store.set("trackingDetail", DefaultsValue(int64_t{3}));
    return chmod(file.c_str(), 0644) == 0 && readFile(file) == stored;
  }));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "defaults.json.corrupt"));
}

// Two instances on one settings file: each save replaces only the keys its own process changed,
// so neither removes what the other stored.
TEST(Defaults, TwoStoresOnOneFileKeepEachOthersChanges) {
  TempDir dir;
  const auto file = dir.path() / "defaults.json";
  writeFile(file, "{\"characterModel\": \"cartoon_ghost\", \"shared\": 1}");
  Defaults first(file), second(file);
  first.set("key", DefaultsValue(2.0));
  second.set("ndiOutputEnabled", DefaultsValue(true));
  first.set("shared", DefaultsValue(int64_t{10}));
  second.set("shared", DefaultsValue(int64_t{20}));  // the later change of one key wins
  first.set("other", DefaultsValue("x"));            // and is not undone by an unrelated save
  second.remove("characterModel");
  first.set("last", DefaultsValue(true));

  Defaults reloaded(file);
  EXPECT_EQ(reloaded.object("key"), DefaultsValue(2.0));
  EXPECT_EQ(reloaded.object("ndiOutputEnabled"), DefaultsValue(true));
  EXPECT_EQ(reloaded.object("shared"), DefaultsValue(int64_t{20}));
  EXPECT_EQ(reloaded.object("other"), DefaultsValue("x"));
  EXPECT_FALSE(reloaded.object("characterModel"));
  EXPECT_EQ(reloaded.object("last"), DefaultsValue(true));
  // A save also brings in what the other instance stored meanwhile.
  EXPECT_EQ(first.object("ndiOutputEnabled"), DefaultsValue(true));
}

// Two processes saving at the same moment, many times: the re-reading under the lock loses none
// of either's changes.
TEST(Defaults, TwoProcessesSavingAtOnceLoseNothing) {
  TempDir dir;
  const auto file = dir.path() / "defaults.json";
  constexpr int keysEach = 150;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::vector<pid_t> children;
  for (const char* prefix : {"a", "b"}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[1]);
      Defaults store(file);
      char go;
      if (read(ready[0], &go, 1) != 1) _exit(2);
      for (int i = 0; i < keysEach; ++i) store.set(prefix + std::to_string(i), DefaultsValue(int64_t{i}));
      _exit(0);
    }
    children.push_back(child);
  }
  close(ready[0]);
  ASSERT_EQ(write(ready[1], "go", 2), 2);  // both start together
  close(ready[1]);
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Defaults reloaded(file);
  int found = 0;
  for (const char* prefix : {"a", "b"})
    for (int i = 0; i < keysEach; ++i) found += reloaded.object(prefix + std::to_string(i)).has_value();
  EXPECT_EQ(found, 2 * keysEach);
}

// A process that holds the lock and never lets go (stopped in mid-save) delays a save briefly,
// never for good: the settings are still saved.
TEST(Defaults, AStuckLockHolderNeverBlocksASave) {
  TempDir dir;
  const auto file = dir.path() / "defaults.json";
  EXPECT_TRUE(inChildWithin(20.0, [&] {
    // Another open file description: it excludes the store's own as another process's would.
    const int held = open((dir.path() / ".defaults.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (held < 0 || flock(held, LOCK_EX) != 0) return false;
    Defaults store(file);
    for (int64_t i = 0; i < 100; ++i) store.set("counter", DefaultsValue(i));
    return Defaults(file).object("counter") == DefaultsValue(int64_t{99});
  }));
}

// A settings file that is a symbolic link (a dotfiles folder) is saved into the link's target,
// through chains and relative links; the links stay. A dangling link gets its target made, in a
// folder that exists; a loop is a file that cannot be read and is left alone.
TEST(Defaults, ALinkedFileIsSavedIntoItsTarget) {
  struct Case {
    const char* what;
    // Makes the links and returns the file the settings must reach.
    std::function<std::filesystem::path(const std::filesystem::path& root, const std::filesystem::path& file)>
        make;
    bool saved;
  };
  const Case cases[] = {
      {"absolute link",
       [](const auto& root, const auto& file) {
         writeFile(root / "dotfiles" / "larkspire.json", "{\"kept\": 1}");
         std::filesystem::create_symlink(root / "dotfiles" / "larkspire.json", file);
         return root / "dotfiles" / "larkspire.json";
       },
       true},
      {"relative chain across folders",
       [](const auto& root, const auto& file) {
         std::filesystem::create_directories(root / "dotfiles" / "real");
         writeFile(root / "dotfiles" / "real" / "settings.json", "{\"kept\": 1}");
         std::filesystem::create_symlink("real/settings.json", root / "dotfiles" / "hop");
         std::filesystem::create_symlink("../dotfiles/hop", file);
         return root / "dotfiles" / "real" / "settings.json";
       },
       true},
      {"dangling link",
       [](const auto& root, const auto& file) {
         std::filesystem::create_symlink("../dotfiles/new.json", file);
         return root / "dotfiles" / "new.json";
       },
       true},
      {"dangling link into a missing folder",
       [](const auto& root, const auto& file) {
         std::filesystem::create_symlink(root / "missing" / "new.json", file);
         return root / "missing" / "new.json";
       },
       false},
      {"loop",
       [](const auto& root, const auto& file) {
         std::filesystem::create_symlink(root / "dotfiles" / "b", root / "dotfiles" / "a");
         std::filesystem::create_symlink(root / "dotfiles" / "a", root / "dotfiles" / "b");
         std::filesystem::create_symlink(root / "dotfiles" / "a", file);
         return root / "dotfiles" / "a";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "dotfiles");
    std::filesystem::create_directories(dir.path() / "config");
    const auto file = dir.path() / "config" / "defaults.json";
    const auto target = c.make(dir.path(), file);
    const auto linkText = std::filesystem::read_symlink(file);
    larkspire::testing::ConsoleCapture capture;
    {
      Defaults store(file);
      store.set("a", DefaultsValue(true));
      store.set("b", DefaultsValue(int64_t{2}));
    }
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(std::filesystem::read_symlink(file), linkText);
    if (c.saved) {
      Defaults reloaded(target);
      EXPECT_EQ(reloaded.object("b"), DefaultsValue(int64_t{2}));
      if (std::string(c.what) != "dangling link") {
        EXPECT_EQ(reloaded.object("kept"), DefaultsValue(int64_t{1}));
      }
      EXPECT_EQ(Defaults(file).object("b"), DefaultsValue(int64_t{2}));
      EXPECT_TRUE(capture.lines().empty());
    } else {
      EXPECT_EQ(capture.lines().size(), 1u);
    }
    // Nothing but the links and the target in either folder.
    for (const auto& folder : {dir.path() / "config", dir.path() / "dotfiles"})
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(entry.is_symlink() || entry.is_directory() || entry.path() == target ||
                    name.ends_with(".lock"))
            << name;
      }
  }
}

// Temporaries of a save killed halfway ("." + name + ".tmp-" + six letters or digits) are removed at
// start: only regular files of this user that have not changed for a while, so that another
// instance's save in flight keeps its own.
TEST(Defaults, StaleTemporariesOfTheWriterAreRemovedAtStart) {
  TempDir dir;
  const auto file = dir.path() / "defaults.json";
  writeFile(file, "{\"a\": true}");
  const auto backdate = [&](const std::string& name) {
    const timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir.path() / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const auto plant = [&](const std::string& name, bool old) {
    writeFile(dir.path() / name, "temporary");
    if (old) backdate(name);
  };
  plant(".defaults.json.tmp-Ab12Cd", true);
  plant(".defaults.json.tmp-zzzzzz", true);
  plant(".defaults.json.tmp-Fresh1", false);  // another instance's save in flight
  plant(".defaults.json.tmp-Ab12C", true);
  plant(".defaults.json.tmp-Ab12Cde", true);
  plant(".defaults.json.tmp-Ab-2Cd", true);
  plant(".defaults.json.corrupt", true);
  plant(".defaults.json.backup", true);  // the user's own file: six letters, no marker
  plant(".defaults.json.Ab12Cd", true);  // named as earlier versions named their temporaries
  plant(".other.json.tmp-Ab12Cd", true);
  plant("defaults.json.tmp-Ab12Cd", true);
  std::filesystem::create_directory(dir.path() / ".defaults.json.tmp-Dir123");
  backdate(".defaults.json.tmp-Dir123");
  writeFile(dir.path() / "victim", "precious");
  std::filesystem::create_symlink(dir.path() / "victim", dir.path() / ".defaults.json.tmp-Link12");
  backdate(".defaults.json.tmp-Link12");
  if (geteuid() == 0) {
    plant(".defaults.json.tmp-Other1", true);
    ASSERT_EQ(lchown((dir.path() / ".defaults.json.tmp-Other1").c_str(), 65534, 65534), 0);
  }

  Defaults store(file);
  EXPECT_EQ(store.object("a"), DefaultsValue(true));
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    left.insert(entry.path().filename().string());
  EXPECT_FALSE(left.count(".defaults.json.tmp-Ab12Cd"));
  EXPECT_FALSE(left.count(".defaults.json.tmp-zzzzzz"));
  for (const char* kept :
       {".defaults.json.tmp-Fresh1", ".defaults.json.tmp-Ab12C", ".defaults.json.tmp-Ab12Cde",
        ".defaults.json.tmp-Ab-2Cd", ".defaults.json.corrupt", ".defaults.json.backup",
        ".defaults.json.Ab12Cd", ".other.json.tmp-Ab12Cd", "defaults.json.tmp-Ab12Cd",
        ".defaults.json.tmp-Dir123", ".defaults.json.tmp-Link12", "victim"})
    EXPECT_TRUE(left.count(kept)) << kept;
  if (geteuid() == 0) {
    EXPECT_TRUE(left.count(".defaults.json.tmp-Other1"));
  }
  EXPECT_EQ(readFile(dir.path() / "victim"), "precious");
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
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    entries += !entry.is_symlink() && entry.path().filename() != ".defaults.json.lock";
  EXPECT_EQ(entries, 2u);  // the file and the victim, beside the lock file of the saves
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
  // What the kills left behind goes at the next start, once it is old.
  const auto temporaries = [&] {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (const std::string name = entry.path().filename().string();
          name.starts_with(".defaults.json.tmp-") &&
          name.size() == std::string(".defaults.json.tmp-").size() + 6)
        found.push_back(entry.path());
    return found;
  };
  for (const auto& temporary : temporaries()) {
    const timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, temporary.c_str(), times, 0), 0);
  }
  Defaults{file};
  EXPECT_TRUE(temporaries().empty());
}
