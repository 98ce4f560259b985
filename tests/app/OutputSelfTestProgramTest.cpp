// The output self-test as the program runs it ("--output-selftest DIR"), with the stand-in Syphon
// framework staged and the NDI stand-in runtimes: the transcript, the saved picture, the stored NDI
// switch, the runtime variants and a machine with nothing installed.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "ChildProcess.h"
#include "PngFile.h"
#include "TestSupport.h"
#include "platform/Defaults.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::splitLines;
using testing::TempDir;

const std::string stage = LARKSPIRE_FRAMEWORKS_STAGE;
const std::string standIns = LARKSPIRE_NDI_STANDINS;

// One run in a sandbox of its own: settings, home, the Syphon directory and the output folder.
struct SelfTestRun {
  // Must stay the first member: members are initialised in declaration order, and the paths below
  // are built from it.
  TempDir sandbox;
  fs::path settings = sandbox.path() / "defaults.json";
  fs::path output = sandbox.path() / "out";
  // run creates it and puts nothing in it, so pointing the framework search here finds no
  // Syphon.framework.
  fs::path noFrameworks = sandbox.path() / "no-frameworks";

  // `ndiVariant`: the stand-in runtime's folder, or none for no runtime at all.
  ChildResult run(bool syphon, std::optional<std::string> ndiVariant,
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
    fs::create_directories(noFrameworks);
    // An empty value makes runChild remove the variable, so NDI settings in the tester's own
    // environment do not reach the child. Without a variant the V6 folder is removed as well, and
    // no runtime is named at all.
    std::vector<std::pair<std::string, std::string>> env = {
        {"LARKSPIRE_DEFAULTS", settings.string()},
        {"HOME", sandbox.path().string()},
        {"XDG_RUNTIME_DIR", sandbox.path().string()},  // a Syphon directory no other test shares
        {"LARKSPIRE_PRIVATE_FRAMEWORKS_DIR", syphon ? stage : noFrameworks.string()},
        {"NDI_RUNTIME_DIR_V6", ndiVariant ? standIns + "/" + *ndiVariant : ""},
        {"NDI_RUNTIME_DIR_V5", ""},
        {"NDI_STANDIN_CONNECTIONS", ""},
    };
    // Appended last because runChild applies the pairs in order: a later entry for the same name
    // wins, as NDI_STANDIN_CONNECTIONS=3 does over the removal above.
    env.insert(env.end(), extra.begin(), extra.end());
    return testing::runChild(LARKSPIRE_BINARY, {"--output-selftest", output.string()}, env);
  }
};

// Puts a backslash before each regex metacharacter so that fixed text can stand among patterns:
// "[selftest]" becomes "\[selftest\]". In the replacement, $& is the matched character.
std::string quoted(const std::string& text) {
  return std::regex_replace(text, std::regex(R"~([.^$|()\[\]{}*+?\\])~"), R"~(\$&)~");
}

// Compares line by line, in order. A wrong count ends the helper before the loop, so patterns is
// not read past its end; it does not end the calling test. regex_match needs the whole line to
// fit, so extra text at either end is a failure.
void expectLinesMatch(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
  ASSERT_EQ(lines.size(), patterns.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i] << "\n  vs " << patterns[i];
}

// Keeps the self-test's own lines and drops what the publishers print, such as "[NDI] Sender
// stopped".
std::vector<std::string> selftestLines(const std::string& output) {
  std::vector<std::string> lines = splitLines(output);
  std::erase_if(lines, [](const std::string& l) { return !l.starts_with("[selftest] "); });
  return lines;
}

TEST(OutputSelfTestProgram, BothOutputsWorkEndToEnd) {
  SelfTestRun t;
  Defaults(t.settings).set("ndiOutputEnabled", false);
  fs::create_directories(t.output);
  std::ofstream(t.output / "syphon_received.png") << "an old picture";

  const fs::path settingsLog = t.sandbox.path() / "ndi-settings.log";
  const ChildResult result = t.run(true, "ok", {{"NDI_STANDIN_SETTINGS_LOG", settingsLog.string()}});
  EXPECT_EQ(result.exitStatus, 0) << result.errors;
  const std::string framework = stage + "/Syphon.framework";
  const std::string runtime = standIns + "/ok/libndi.so.6";
  expectLinesMatch(splitLines(result.output),
                   {
                       quoted("[Syphon] Server 'Larkspire' started using " + framework),
                       quoted("[NDI] Sending 'Larkspire' using " + runtime),
                       R"~(\[selftest\] Syphon: (ready, waiting for a client|sending to a client))~",
                       quoted("[selftest] NDI: ready, waiting for a receiver"),
                       quoted("[selftest] Syphon framework: " + framework),
                       quoted("[selftest] NDI runtime: " + runtime),
                       R"~(\[selftest\] Syphon directory sees 1 server\(s\): \["[^"]+ / Larkspire"\])~",
                       quoted("[selftest] Syphon client received a 1920x1080 frame, hasClients=true"),
                       quoted("[selftest] RESULT Syphon: OK (frame saved to syphon_received.png)"),
                       R"~(\[selftest\] NDI discovery sees: \["[^"]+ \(Larkspire\)"\])~",
                       quoted("[selftest] RESULT NDI: OK, source is discoverable"),
                       quoted("[Syphon] Server stopped"),
                       quoted("[NDI] Sender stopped"),
                   });
  EXPECT_EQ(Defaults(t.settings).object("ndiOutputEnabled"), DefaultsValue(false));

  // What the runtime was asked, read against the NDI SDK's documentation: the sender in the
  // machine's default groups (p_groups NULL), unclocked, the tick pacing its frames; the finder
  // reporting sources of this machine (show_local_sources), where our own sender runs, in the
  // default groups, with no extra machines to ask.
  std::vector<std::string> asked;
  std::ifstream log(settingsLog);
  for (std::string line; std::getline(log, line);) asked.push_back(line);
  EXPECT_EQ(asked,
            (std::vector<std::string>{
                R"(send_create p_ndi_name="Larkspire" p_groups=NULL clock_video=false clock_audio=false)",
                "find_create_v2 show_local_sources=true p_groups=NULL p_extra_ips=NULL"}));

  // Opaque 1920 x 1080, grey where the output is transparent, the character upright in the middle:
  // the mask is wider at the brow than at the chin.
  const auto image = testing::readPng((t.output / "syphon_received.png").string());
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 1920);
  ASSERT_EQ(image->height, 1080);
  for (std::size_t i = 3; i < image->rgba.size(); i += 4) ASSERT_EQ(image->rgba[i], 255) << i / 4;
  for (auto [x, y] : {std::pair{0, 0}, {1919, 0}, {0, 1079}, {1919, 1079}})
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(image->pixel(x, y)[c], 89, 1) << x << "," << y;
  EXPECT_NE(image->pixel(960, 540)[0], 89);
  EXPECT_GT(coveredWidth(*image, 300, 89), coveredWidth(*image, 950, 89));
  EXPECT_GT(coveredWidth(*image, 950, 89), 0);
}

// Another process of the user that cuts down, over and over, every segment of the Syphon servers
// listed in `directory`: by their names in /dev/shm and through the descriptors any process holds
// of them, as `truncate -s 0` would. It tells how many paths it found, one byte each.
class SegmentTruncator {
 public:
  explicit SegmentTruncator(const fs::path& directory) {
    if (pipe2(found_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    if (getppid() != parent) _exit(0);
    for (;;) {
      cutOnce(directory);
      usleep(20000);
    }
  }
  // Ends the process; how many paths it found.
  int stop() {
    if (pid_ <= 0) return 0;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
    char bytes[4096];
    int count = 0;
    for (ssize_t n; (n = read(found_[0], bytes, sizeof bytes)) > 0;) count += static_cast<int>(n);
    return count;
  }
  ~SegmentTruncator() {
    stop();
    close(found_[0]);
    close(found_[1]);
  }

 private:
  void cutOnce(const fs::path& directory) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
      if (entry.path().extension() != ".entry") continue;
      const std::string uuid = entry.path().stem().string();
      std::vector<fs::path> paths;
      for (const fs::directory_entry& e : fs::directory_iterator("/dev/shm", error))
        if (e.path().filename().string().find(uuid) != std::string::npos) paths.push_back(e.path());
      for (const fs::directory_entry& process : fs::directory_iterator("/proc", error)) {
        std::error_code unreadable;
        for (const fs::directory_entry& fd : fs::directory_iterator(process.path() / "fd", unreadable))
          if (fs::read_symlink(fd.path(), unreadable).string().find(uuid) != std::string::npos)
            paths.push_back(fd.path());
      }
      for (const fs::path& path : paths) {
        [[maybe_unused]] const ssize_t told = write(found_[1], ".", 1);
        const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        [[maybe_unused]] const int cut = ftruncate(fd, 0);  // refused where the size is sealed
        close(fd);
      }
    }
  }

  pid_t pid_ = 0;
  int found_[2] = {-1, -1};
};

// The program is both the frame share's server and, in the self-test, its client.
TEST(OutputSelfTestProgram, AProcessTruncatingTheFrameShareEndsNeitherSide) {
  SelfTestRun t;
  SegmentTruncator truncator(t.sandbox.path() / "lks-syphon");
  const ChildResult result = t.run(true, "ok");
  const int found = truncator.stop();
  EXPECT_EQ(result.exitStatus, 0) << result.errors;
  EXPECT_GT(found, 0) << "the segments were reached";
  EXPECT_THAT(selftestLines(result.output),
              ::testing::Contains("[selftest] RESULT Syphon: OK (frame saved to syphon_received.png)"));
}

TEST(OutputSelfTestProgram, NothingInstalled) {
  SelfTestRun t;
  const ChildResult result = t.run(false, std::nullopt);
  EXPECT_EQ(result.exitStatus, 0) << result.errors;
  // Compared with the full output rather than the filtered lines, so a publisher that started or
  // stopped would show up as an extra line.
  EXPECT_EQ(
      splitLines(result.output),
      (std::vector<std::string>{
          "[selftest] Syphon: Syphon.framework not found (looked in the app bundle, QLab and OBS)",
          "[selftest] NDI: NDI runtime not found. Install the free NDI Tools from https://ndi.video/tools/",
          "[selftest] Syphon framework: none",
          "[selftest] NDI runtime: none",
          "[selftest] Syphon: server directory class not available",
          "[selftest] RESULT NDI: runtime not loaded, nothing to check",
      }));
  EXPECT_FALSE(fs::exists(t.output / "syphon_received.png"));
  // The test never creates this folder, so the run has to make it even when there is no picture to
  // save.
  EXPECT_TRUE(fs::is_directory(t.output));
}

// The NDI runtime's variants, with no Syphon framework: the self-test lines from the NDI status on.
struct RuntimeVariant {
  // Becomes the end of the test's name, so it must be unique and use only characters GoogleTest
  // accepts there, which rules out spaces and hyphens.
  std::string name;
  std::string folder;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> lines;  // patterns
};

// GoogleTest finds this by argument-dependent lookup and prints the variant's name instead of its
// raw bytes.
void PrintTo(const RuntimeVariant& variant, std::ostream* out) {
  *out << variant.name;
}

class OutputSelfTestRuntime : public ::testing::TestWithParam<RuntimeVariant> {};

TEST_P(OutputSelfTestRuntime, ReportsWhatTheRuntimeDoes) {
  const RuntimeVariant& v = GetParam();
  SelfTestRun t;
  const ChildResult result = t.run(false, v.folder, v.env);
  EXPECT_EQ(result.exitStatus, 0) << result.errors;
  std::vector<std::string> lines = selftestLines(result.output);
  ASSERT_FALSE(lines.empty());
  // Safe on the iterator only because of the emptiness check above. With the Syphon lines taken
  // out, what remains is NDI's status, runtime path and check, the part in which the variants
  // differ.
  lines.erase(lines.begin());  // Syphon's status
  std::erase(lines, "[selftest] Syphon framework: none");
  std::erase(lines, "[selftest] Syphon: server directory class not available");
  // A copy, since the parameter is const and RUNTIME has to be filled in.
  std::vector<std::string> patterns = v.lines;
  // The path is quoted because the result is itself used as a pattern, where a bare dot would
  // match any character. Patterns without the capital word RUNTIME pass through unchanged.
  for (std::string& p : patterns)
    p = std::regex_replace(p, std::regex("RUNTIME"), quoted(standIns + "/" + v.folder));
  expectLinesMatch(lines, patterns);
}

const std::string discovered = R"~(\[selftest\] NDI discovery sees: \["[^"]+ \(Larkspire\)"\])~";

// The name function yields tests such as
// Variants/OutputSelfTestRuntime.ReportsWhatTheRuntimeDoes/receivers. A runtime that loads but
// cannot create a sender still gets its path printed and its discovery run, which then lists
// nothing; one that refuses or lacks a function counts as not loaded, and only the status line
// tells those two apart.
INSTANTIATE_TEST_SUITE_P(
    Variants, OutputSelfTestRuntime,
    ::testing::Values(
        RuntimeVariant{"receivers",
                       "ok",
                       {{"NDI_STANDIN_CONNECTIONS", "3"}},
                       {quoted("[selftest] NDI: sending to 3 receivers"),
                        R"~(\[selftest\] NDI runtime: RUNTIME/libndi\.so\.6)~", discovered,
                        quoted("[selftest] RESULT NDI: OK, source is discoverable")}},
        RuntimeVariant{"noFinder",
                       "nofinder",
                       {},
                       {quoted("[selftest] NDI: ready, waiting for a receiver"),
                        R"~(\[selftest\] NDI runtime: RUNTIME/libndi\.so\.6)~",
                        quoted("[selftest] RESULT NDI: could not start discovery")}},
        RuntimeVariant{"noSender",
                       "nosender",
                       {},
                       {quoted("[selftest] NDI: NDI sender could not be created"),
                        R"~(\[selftest\] NDI runtime: RUNTIME/libndi\.so\.6)~",
                        quoted("[selftest] NDI discovery sees: []"),
                        quoted("[selftest] RESULT NDI: source NOT discovered")}},
        RuntimeVariant{"refusing",
                       "refuse",
                       {},
                       {quoted("[selftest] NDI: NDI runtime refused to initialize (unsupported CPU?)"),
                        quoted("[selftest] NDI runtime: none"),
                        quoted("[selftest] RESULT NDI: runtime not loaded, nothing to check")}},
        RuntimeVariant{"missingFunction",
                       "missing",
                       {},
                       {quoted("[selftest] NDI: NDI runtime not found. Install the free NDI Tools from "
                               "https://ndi.video/tools/"),
                        quoted("[selftest] NDI runtime: none"),
                        quoted("[selftest] RESULT NDI: runtime not loaded, nothing to check")}}),
    [](const ::testing::TestParamInfo<RuntimeVariant>& variant) { return variant.param.name; });

}  // namespace
}  // namespace larkspire
