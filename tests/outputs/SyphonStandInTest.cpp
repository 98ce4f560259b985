// The stand-in framework in this process: frames from server to client, and what it makes of
// directory entries and segments planted by another process.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoaderFakes.h"
#include "SyphonTransport.h"
#include "TestSupport.h"
#include "outputs/SyphonPublisher.h"
#include "outputs/SyphonRuntime.h"
#include "platform/Loader.h"

extern char** environ;

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The stand-in's functions, looked up as the program looks them up.
struct Framework {
  template <class F>
  F get(const std::string& name) {
    return functionFromSymbol<F>(DynamicLoader::system().symbol(handle, name.c_str()));
  }
  void* handle = DynamicLoader::system().open(LARKSPIRE_FRAMEWORKS_STAGE "/Syphon.framework/Syphon");
  decltype(&SyphonMetalServer_alloc) serverAlloc = get<decltype(serverAlloc)>("SyphonMetalServer_alloc");
  decltype(&SyphonMetalServer_initWithName_device_options) serverInit =
      get<decltype(serverInit)>("SyphonMetalServer_initWithName_device_options");
  decltype(&SyphonMetalServer_publishFrameTexture_onCommandBuffer_imageRegion_flipped) publish =
      get<decltype(publish)>("SyphonMetalServer_publishFrameTexture_onCommandBuffer_imageRegion_flipped");
  decltype(&SyphonMetalServer_stop) serverStop = get<decltype(serverStop)>("SyphonMetalServer_stop");
  decltype(&SyphonMetalServer_hasClients) hasClients =
      get<decltype(hasClients)>("SyphonMetalServer_hasClients");
  decltype(&SyphonServerDirectory_sharedDirectory) sharedDirectory =
      get<decltype(sharedDirectory)>("SyphonServerDirectory_sharedDirectory");
  decltype(&SyphonServerDirectory_servers) servers = get<decltype(servers)>("SyphonServerDirectory_servers");
  decltype(&SyphonServerDescription_stringForKey) stringForKey =
      get<decltype(stringForKey)>("SyphonServerDescription_stringForKey");
  decltype(&SyphonMetalClient_alloc) clientAlloc = get<decltype(clientAlloc)>("SyphonMetalClient_alloc");
  decltype(&SyphonMetalClient_initWithServerDescription_device_options_newFrameHandler) clientInit =
      get<decltype(clientInit)>("SyphonMetalClient_initWithServerDescription_device_options_newFrameHandler");
  decltype(&SyphonMetalClient_newFrameImage) newFrameImage =
      get<decltype(newFrameImage)>("SyphonMetalClient_newFrameImage");
  decltype(&SyphonMetalClient_stop) clientStop = get<decltype(clientStop)>("SyphonMetalClient_stop");
  decltype(&SyphonObject_release) release = get<decltype(release)>("SyphonObject_release");

  std::vector<const void*> list() {
    std::vector<const void*> out(64);
    out.resize(static_cast<std::size_t>(servers(sharedDirectory(), out.data(), 64)));
    return out;
  }
  std::string uuidOf(const void* description) {
    const char* uuid = stringForKey(description, SyphonServerDescriptionUUIDKey);
    return uuid ? uuid : "";
  }
  void* connect(const void* description) {
    return clientInit(clientAlloc(), description, nullptr, nullptr, nullptr);
  }
  void* startServer(const char* name) { return serverInit(serverAlloc(), name, nullptr, nullptr); }
};

// A texture held in memory, and a command buffer that runs its scheduled work on demand.
struct MemoryTexture {
  int width, height;
  std::vector<uint8_t> bytes;  // rows top-first
  LksTexture view() {
    return {width, height, this, [](void* ctx, void* destination, int32_t bytesPerRow) {
              auto* t = static_cast<MemoryTexture*>(ctx);
              for (int y = 0; y < t->height; ++y)
                std::memcpy(static_cast<uint8_t*>(destination) + static_cast<std::ptrdiff_t>(y) * bytesPerRow,
                            &t->bytes[static_cast<std::size_t>(y) * t->width * 4],
                            static_cast<std::size_t>(t->width) * 4);
            }};
  }
};

struct ManualCommandBuffer {
  std::vector<std::pair<LksScheduledWork, void*>> work;
  LksCommandBuffer view() {
    return {this, [](void* ctx, LksScheduledWork fn, void* arg) {
              static_cast<ManualCommandBuffer*>(ctx)->work.emplace_back(fn, arg);
            }};
  }
  void execute(int run = 1) {
    for (auto [fn, arg] : work) fn(arg, run);
    work.clear();
  }
};

MemoryTexture pattern(int width, int height, uint8_t seed) {
  MemoryTexture t{width, height, std::vector<uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (std::size_t i = 0; i < t.bytes.size(); ++i) t.bytes[i] = static_cast<uint8_t>(i * 7 + seed);
  return t;
}

// Whether an image holds the texture's bytes, rows top-first.
bool holds(const LksImage* image, const MemoryTexture& texture) {
  return image && image->width == texture.width && image->height == texture.height &&
         image->bytesPerRow == texture.width * 4 &&
         std::memcmp(image->bytes, texture.bytes.data(), texture.bytes.size()) == 0;
}

// Every path by which a process of this user reaches the segments of the server `uuid`: names in
// /dev/shm, and this process's descriptors of them under /proc/<pid>/fd.
std::vector<std::string> segmentPaths(const std::string& uuid) {
  std::vector<std::string> paths;
  std::error_code error;
  for (const fs::directory_entry& e : fs::directory_iterator("/dev/shm", error))
    if (e.path().filename().string().find(uuid) != std::string::npos) paths.push_back(e.path());
  const fs::path descriptors = "/proc/" + std::to_string(getpid()) + "/fd";
  for (const fs::directory_entry& e : fs::directory_iterator(descriptors, error)) {
    std::error_code unreadable;
    const fs::path target = fs::read_symlink(e.path(), unreadable);
    if (!unreadable && target.string().find(uuid) != std::string::npos) paths.push_back(e.path());
  }
  return paths;
}

// `truncate -s <size> <path>` in another process, as a user at a shell would type it.
void truncateFromAnotherProcess(const std::string& path, std::size_t size) {
  std::vector<std::string> args = {"truncate", "-s", std::to_string(size), path};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "truncate", nullptr, nullptr, argv.data(), environ) == 0) waitpid(pid, nullptr, 0);
}

// Sends a segment message with these descriptors (none, one or more) on a connection.
void sendSegment(int connection, const std::vector<int>& descriptors, uint32_t magic = LKS_MESSAGE_MAGIC) {
  LksSegmentMessage message{magic, LKS_TRANSPORT_VERSION, 1};
  iovec data{&message, sizeof message};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<std::size_t>(descriptors.size(), 1)));
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  if (!descriptors.empty()) {
    header.msg_control = control.data();
    header.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof(int) * descriptors.size());
  }
  sendmsg(connection, &header, MSG_NOSIGNAL);
}

// A server of the test's making listening at the socket of entry `id`: it hands each client what
// `greet` puts on the connection, then holds the connection until the client goes.
class PlantedServer {
 public:
  PlantedServer(const fs::path& directory, const std::string& id, std::function<void(int)> greet)
      : greet_(std::move(greet)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (directory / (id + ".sock")).c_str());
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener_, 4) == 0)
      thread_ = std::thread([this] { serve(); });
  }
  ~PlantedServer() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

 private:
  void serve() {
    while (!done_) {
      pollfd watched{listener_, POLLIN, 0};
      if (poll(&watched, 1, 20) <= 0) continue;
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      greet_(connection);
      char byte;
      for (pollfd c{connection, POLLIN, 0}; !done_;)
        if (poll(&c, 1, 20) > 0 && recv(connection, &byte, 1, 0) <= 0) break;
      close(connection);
    }
  }

  std::function<void(int)> greet_;
  int listener_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A memory file holding `header` in `size` bytes, with these seals.
int memorySegment(const LksSegmentHeader& header, std::size_t size, unsigned seals) {
  const int fd = memfd_create("planted", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      pwrite(fd, &header, std::min(sizeof header, size), 0) !=
          static_cast<ssize_t>(std::min(sizeof header, size)) ||
      (seals && fcntl(fd, F_ADD_SEALS, seals) != 0))
    ADD_FAILURE() << "planted segment";
  return fd;
}

class SyphonStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(framework.handle, nullptr);
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }

  fs::path directory() const { return runtime.path() / "lks-syphon"; }

  static std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
  }

  // Writes a directory entry as another process of the user would.
  void plantEntry(const std::string& fileUuid, std::function<void(LksDirectoryEntry&)> change = {},
                  mode_t mode = 0600, std::size_t size = sizeof(LksDirectoryEntry)) {
    fs::create_directories(directory());
    chmod(directory().c_str(), 0700);
    LksDirectoryEntry entry{};
    entry.magic = LKS_ENTRY_MAGIC;
    entry.version = LKS_TRANSPORT_VERSION;
    entry.pid = getpid();
    entry.uid = geteuid();
    std::snprintf(entry.uuid, sizeof entry.uuid, "%s", fileUuid.c_str());
    std::snprintf(entry.appName, sizeof entry.appName, "planted");
    std::snprintf(entry.serverName, sizeof entry.serverName, "Planted");
    if (change) change(entry);
    const fs::path file = directory() / (fileUuid + ".entry");
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, &entry, size), static_cast<ssize_t>(size));
    fchmod(fd, mode);
    close(fd);
  }

  // A header describing one 2 x 2 frame in buffer 0.
  static LksSegmentHeader soundHeader(const std::string& segmentUuid) {
    LksSegmentHeader h{};
    h.magic = LKS_SEGMENT_MAGIC;
    h.version = LKS_TRANSPORT_VERSION;
    h.headerSize = LKS_HEADER_SIZE;
    h.serverPid = getpid();
    std::snprintf(h.uuid, sizeof h.uuid, "%s", segmentUuid.c_str());
    h.frameNumber = 1;
    h.width = 2;
    h.height = 2;
    h.stride = 8;
    return h;
  }

  // A server of the stand-in and a client connected to it; the client is null when either could
  // not be made.
  struct Connected {
    void* server = nullptr;
    void* client = nullptr;
    std::string uuid;
  };
  Connected serverWithClient() {
    Connected c;
    c.server = framework.startServer("Larkspire");
    auto listed = framework.list();
    if (!c.server || listed.size() != 1) return c;
    c.uuid = framework.uuidOf(listed[0]);
    c.client = framework.connect(listed[0]);
    return c;
  }

  Framework framework;
  TempDir runtime;
};

TEST_F(SyphonStandIn, FramesReachAClientTopFirstWhenTheBufferExecutes) {
  void* server = framework.startServer("Larkspire");
  ASSERT_NE(server, nullptr);
  auto listed = framework.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_STREQ(framework.stringForKey(listed[0], SyphonServerDescriptionNameKey), "Larkspire");
  EXPECT_STREQ(framework.stringForKey(listed[0], SyphonServerDescriptionAppNameKey),
               program_invocation_short_name);
  EXPECT_EQ(framework.stringForKey(listed[0], "NoSuchKey"), nullptr);

  void* client = framework.connect(listed[0]);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(framework.hasClients(server), 1);
  EXPECT_EQ(framework.newFrameImage(client), nullptr) << "no frame yet";

  // Flipped (a top-first source) and not flipped, then a frame of another size.
  struct Case {
    int width, height, flipped;
  };
  for (Case c : {Case{4, 2, 1}, Case{4, 2, 0}, Case{3, 5, 1}}) {
    MemoryTexture texture = pattern(c.width, c.height, static_cast<uint8_t>(c.width + c.flipped));
    LksTexture view = texture.view();
    ManualCommandBuffer buffer;
    LksCommandBuffer bufferView = buffer.view();
    framework.publish(server, &view, &bufferView, 0, 0, c.width, c.height, c.flipped);
    LksImage* before = framework.newFrameImage(client);
    buffer.execute();
    LksImage* image = framework.newFrameImage(client);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->format, LKS_IMAGE_FORMAT_BGRA);
    std::vector<uint8_t> received(
        image->bytes, image->bytes + static_cast<std::size_t>(image->bytesPerRow) * image->height);
    std::vector<uint8_t> expected = texture.bytes;
    if (!c.flipped)  // the source was bottom-first, so it comes back turned over
      for (int y = 0; y < c.height; ++y)
        std::memcpy(&expected[static_cast<std::size_t>(y) * c.width * 4],
                    &texture.bytes[static_cast<std::size_t>(c.height - 1 - y) * c.width * 4],
                    static_cast<std::size_t>(c.width) * 4);
    EXPECT_EQ(received, expected) << c.width << "x" << c.height << " flipped " << c.flipped;
    if (before) {
      EXPECT_EQ(image->frameNumber, before->frameNumber + 1) << "the frame arrives when the buffer executes";
      before->release(before);
    }
    image->release(image);
  }

  // A sub-region is clipped to the texture.
  MemoryTexture texture = pattern(4, 4, 9);
  LksTexture view = texture.view();
  ManualCommandBuffer buffer;
  LksCommandBuffer bufferView = buffer.view();
  framework.publish(server, &view, &bufferView, 2, 1, 10, 10, 1);
  buffer.execute();
  LksImage* clipped = framework.newFrameImage(client);
  ASSERT_NE(clipped, nullptr);
  EXPECT_EQ(clipped->width, 2);
  EXPECT_EQ(clipped->height, 3);
  EXPECT_EQ(0, std::memcmp(clipped->bytes, &texture.bytes[(1 * 4 + 2) * 4], 8));
  clipped->release(clipped);

  framework.clientStop(client);
  EXPECT_EQ(framework.hasClients(server), 0);
  framework.release(client);

  // Work dropped unrun, or run after the server stopped, copies nothing and frees its hold.
  framework.publish(server, &view, &bufferView, 0, 0, 4, 4, 1);
  buffer.execute(0);
  framework.publish(server, &view, &bufferView, 0, 0, 4, 4, 1);
  framework.serverStop(server);
  EXPECT_TRUE(framework.list().empty());
  buffer.execute();
  framework.release(server);
}

TEST_F(SyphonStandIn, DirectoryListsOnlySoundEntries) {
  plantEntry(uuid(1));                                             // sound
  plantEntry(uuid(2), {}, 0644);                                   // open to others
  plantEntry(uuid(3), {}, 0600, sizeof(LksDirectoryEntry) - 1);    // short
  plantEntry(uuid(4), [](LksDirectoryEntry& e) { e.magic = 0; });  // not an entry
  plantEntry(uuid(5),
             [](LksDirectoryEntry& e) { std::snprintf(e.uuid, sizeof e.uuid, "%s", uuid(50).c_str()); });
  plantEntry(uuid(6), [](LksDirectoryEntry& e) { e.pid = 0x7ffffff0; });  // a dead server
  plantEntry(uuid(7), [](LksDirectoryEntry& e) { std::memset(e.serverName, 'x', sizeof e.serverName); });
  plantEntry(uuid(8));
  ASSERT_EQ(chown((directory() / (uuid(8) + ".entry")).c_str(), 65534, 65534), geteuid() == 0 ? 0 : -1);
  // A symlink to a sound entry elsewhere, and a FIFO that would block a careless reader.
  plantEntry(uuid(9));
  fs::rename(directory() / (uuid(9) + ".entry"), runtime.path() / "elsewhere");
  fs::create_symlink(runtime.path() / "elsewhere", directory() / (uuid(9) + ".entry"));
  ASSERT_EQ(mkfifo((directory() / (uuid(10) + ".entry")).c_str(), 0600), 0);

  std::vector<std::string> listed;
  for (const void* d : framework.list()) listed.push_back(framework.uuidOf(d));
  std::vector<std::string> expected = {uuid(1), uuid(7)};
  if (geteuid() != 0) expected.push_back(uuid(8));  // not owned by another user after all
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
  // A name that fills its field comes back cut, NUL-terminated.
  for (const void* d : framework.list()) {
    if (framework.uuidOf(d) != uuid(7)) continue;
    EXPECT_EQ(std::strlen(framework.stringForKey(d, SyphonServerDescriptionNameKey)), LKS_NAME_SIZE - 1u);
  }
  EXPECT_FALSE(fs::exists(directory() / (uuid(6) + ".entry"))) << "a dead server's entry is cleared";
}

// What a server hands over is checked before it is mapped: a segment that could shrink under the
// mapping, or that is no memory segment at all, is refused, and so is a layout it cannot hold.
TEST_F(SyphonStandIn, ClientRefusesSegmentsThatCouldShrinkOrDoNotFit) {
  static constexpr std::size_t full = LKS_HEADER_SIZE + 2 * 8 * 2;
  static constexpr unsigned sealed = F_SEAL_SHRINK | F_SEAL_GROW;
  // A greeting that hands over the one descriptor `open` gives for the entry's UUID.
  const auto handsOver = [](std::function<int(const std::string&)> open) {
    return [open](int connection, const std::string& id) {
      const int fd = open(id);
      sendSegment(connection, {fd});
      close(fd);
    };
  };
  // A sealed memory segment with the sound header, changed.
  const auto withHeader = [&](std::function<void(LksSegmentHeader&)> change) {
    return handsOver([change](const std::string& id) {
      LksSegmentHeader header = soundHeader(id);
      change(header);
      return memorySegment(header, full, sealed);
    });
  };
  // A file of another kind, `full` bytes long, holding the sound header.
  const auto filled = [](int fd, const std::string& id) {
    const LksSegmentHeader header = soundHeader(id);
    if (ftruncate(fd, full) != 0 || pwrite(fd, &header, sizeof header, 0) != sizeof header) ADD_FAILURE();
    return fd;
  };
  struct Case {
    const char* what;
    std::function<void(int connection, const std::string& id)> greet;
    bool connects;  // init succeeds; the frame is still refused
  };
  const fs::path scratch = runtime.path();
  const Case cases[] = {
      {"a segment that can shrink",
       handsOver([](const std::string& id) { return memorySegment(soundHeader(id), full, 0); }), false},
      {"a shared-memory file, which cannot be sealed", handsOver([&](const std::string& id) {
         const std::string name = "/lks-planted-" + id;
         const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
         shm_unlink(name.c_str());
         return filled(fd, id);
       }),
       false},
      {"a file on disk", handsOver([&](const std::string& id) {
         return filled(open(scratch.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), id);
       }),
       false},
      {"shorter than a header",
       handsOver([](const std::string& id) { return memorySegment(soundHeader(id), 100, sealed); }), false},
      {"no segment with the message", [](int connection, const std::string&) { sendSegment(connection, {}); },
       false},
      {"two segments",
       [&](int connection, const std::string& id) {
         const int a = memorySegment(soundHeader(id), full, sealed),
                   b = memorySegment(soundHeader(id), full, sealed);
         sendSegment(connection, {a, b});
         close(a);
         close(b);
       },
       false},
      {"another message",
       [&](int connection, const std::string& id) {
         const int fd = memorySegment(soundHeader(id), full, sealed);
         sendSegment(connection, {fd}, 0x12345678);
         close(fd);
       },
       false},
      {"nothing at all", [](int, const std::string&) {}, false},
      {"not a segment", withHeader([](LksSegmentHeader& h) { h.magic = 1; }), false},
      {"another version", withHeader([](LksSegmentHeader& h) { h.version = 99; }), false},
      {"another server's",
       withHeader([](LksSegmentHeader& h) { std::snprintf(h.uuid, sizeof h.uuid, "%s", uuid(99).c_str()); }),
       false},
      {"a frame larger than the segment",
       withHeader([](LksSegmentHeader& h) { h.width = h.height = 1000, h.stride = 4000; }), true},
      {"a stride shorter than a row", withHeader([](LksSegmentHeader& h) { h.stride = 4; }), true},
      {"no width", withHeader([](LksSegmentHeader& h) { h.width = 0; }), true},
      {"a width beyond the limit", withHeader([](LksSegmentHeader& h) { h.width = 20000, h.stride = 80000; }),
       true},
      {"a third buffer", withHeader([](LksSegmentHeader& h) { h.latestBuffer = 7; }), true},
  };
  // The sound segment first: the refusals below are then the checks' doing.
  {
    plantEntry(uuid(1));
    PlantedServer server(directory(), uuid(1),
                         [&](int connection) { withHeader([](LksSegmentHeader&) {})(connection, uuid(1)); });
    void* client = framework.connect(framework.list().at(0));
    ASSERT_NE(client, nullptr);
    LksImage* image = framework.newFrameImage(client);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 2);
    image->release(image);
    framework.release(client);
    fs::remove(directory() / (uuid(1) + ".entry"));
  }
  int n = 10;
  for (const Case& c : cases) {
    const std::string id = uuid(++n);
    plantEntry(id);
    PlantedServer server(directory(), id, [&](int connection) { c.greet(connection, id); });
    auto listed = framework.list();
    ASSERT_EQ(listed.size(), 1u) << c.what;
    void* client = framework.connect(listed[0]);
    EXPECT_EQ(client != nullptr, c.connects) << c.what;
    if (client) {
      EXPECT_EQ(framework.newFrameImage(client), nullptr) << c.what;
      framework.release(client);
    }
    fs::remove(directory() / (id + ".entry"));
  }
  // An entry whose server is gone, and one whose socket another process holds.
  plantEntry(uuid(2));
  EXPECT_EQ(framework.connect(framework.list().at(0)), nullptr);
  fs::remove(directory() / (uuid(2) + ".entry"));
  plantEntry(uuid(3), [](LksDirectoryEntry& e) { e.pid = 1; });
  PlantedServer impostor(directory(), uuid(3),
                         [&](int connection) { withHeader([](LksSegmentHeader&) {})(connection, uuid(3)); });
  EXPECT_EQ(framework.connect(framework.list().at(0)), nullptr);
}

TEST_F(SyphonStandIn, RefusesADirectoryThatIsALinkOrOpenToOthers) {
  // A planted symlink to somewhere the user can write is neither listed nor written into.
  fs::create_directories(runtime.path() / "target");
  chmod((runtime.path() / "target").c_str(), 0700);
  fs::create_directory_symlink(runtime.path() / "target", directory());
  EXPECT_EQ(framework.startServer("Larkspire"), nullptr);
  EXPECT_TRUE(fs::is_empty(runtime.path() / "target"));
  fs::remove(directory());

  plantEntry(uuid(1));
  EXPECT_EQ(framework.list().size(), 1u);
  chmod(directory().c_str(), 0755);
  EXPECT_TRUE(framework.list().empty());
  EXPECT_EQ(framework.startServer("Larkspire"), nullptr);
}

// Publishes the whole texture, top-first, and runs the copy at once.
void publishNow(Framework& framework, void* server, MemoryTexture& texture) {
  LksTexture view = texture.view();
  ManualCommandBuffer buffer;
  LksCommandBuffer bufferView = buffer.view();
  framework.publish(server, &view, &bufferView, 0, 0, texture.width, texture.height, 1);
  buffer.execute();
}

// In a process of its own, so that a fault shows as that process's end, not this one's.
TEST_F(SyphonStandIn, AClientThatTruncatesTheSegmentCannotStopThePublisher) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [&] {
    const auto [server, client, uuid] = serverWithClient();
    if (!client) std::_Exit(2);
    for (uint64_t frame = 1; frame <= 12; ++frame) {
      MemoryTexture texture = pattern(64, 32, static_cast<uint8_t>(frame));
      publishNow(framework, server, texture);
      LksImage* image = framework.newFrameImage(client);
      if (!holds(image, texture) || image->frameNumber != frame) std::_Exit(3);
      image->release(image);
      if (frame == 2) {  // the client, or any process of the user, cuts the segment down
        const std::vector<std::string> paths = segmentPaths(uuid);
        if (paths.empty()) std::_Exit(5);
        for (const std::string& path : paths) truncateFromAnotherProcess(path, 0);
      }
    }
    std::_Exit(framework.hasClients(server) == 1 ? 0 : 4);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST_F(SyphonStandIn, AServerWhoseSegmentShrinksWhileAClientCopiesCannotCrashTheClient) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [&] {
    const auto [server, client, uuid] = serverWithClient();
    if (!client) std::_Exit(2);
    MemoryTexture texture = pattern(256, 128, 5);
    publishNow(framework, server, texture);
    // The server's side shrinks the segment over and over while the client copies frames.
    const std::vector<std::string> paths = segmentPaths(uuid);
    if (paths.empty()) std::_Exit(5);
    std::atomic<bool> done{false};
    std::thread shrinking([&] {
      while (!done.load())
        for (const std::string& path : paths) {
          const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
          if (fd < 0) continue;
          const off_t full = lseek(fd, 0, SEEK_END);
          for (off_t size : {off_t{0}, off_t{LKS_HEADER_SIZE}, full})
            if (ftruncate(fd, size) != 0) break;
          close(fd);
        }
    });
    int copies = 0, wrong = 0;
    for (; copies < 2000; ++copies) {
      LksImage* image = framework.newFrameImage(client);
      if (image && !holds(image, texture)) ++wrong;  // refused or right, never wrong
      if (image) image->release(image);
    }
    done = true;
    shrinking.join();
    std::_Exit(wrong == 0 ? 0 : 3);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// The main thread asks at every status refresh: the answer must not wait for a frame's copy.
TEST_F(SyphonStandIn, HasClientsAnswersWhileAFrameIsBeingCopied) {
  const auto [server, client, uuid] = serverWithClient();
  ASSERT_NE(client, nullptr);

  // A texture whose bytes are handed over only once hasClients has answered, or after a long
  // while: the copy is provably still running while the question is asked.
  struct HeldTexture {
    MemoryTexture texture = pattern(64, 32, 3);
    std::mutex mutex;
    std::condition_variable changed;
    bool copying = false, answered = false, releasedByTheAnswer = false;
  } held;
  LksTexture view{64, 32, &held, [](void* ctx, void* destination, int32_t bytesPerRow) {
                    auto* h = static_cast<HeldTexture*>(ctx);
                    std::unique_lock lock(h->mutex);
                    h->copying = true;
                    h->changed.notify_all();
                    h->releasedByTheAnswer =
                        h->changed.wait_for(lock, std::chrono::seconds(20), [h] { return h->answered; });
                    LksTexture inner = h->texture.view();
                    inner.getBytes(inner.ctx, destination, bytesPerRow);
                  }};
  ManualCommandBuffer buffer;
  LksCommandBuffer bufferView = buffer.view();
  framework.publish(server, &view, &bufferView, 0, 0, 64, 32, 1);
  std::thread gpu([&] { buffer.execute(); });
  {
    std::unique_lock lock(held.mutex);
    held.changed.wait(lock, [&] { return held.copying; });
  }
  const int answer = framework.hasClients(server);
  {
    std::lock_guard lock(held.mutex);
    held.answered = true;
  }
  held.changed.notify_all();
  gpu.join();
  EXPECT_EQ(answer, 1);
  EXPECT_TRUE(held.releasedByTheAnswer) << "hasClients waited for the copy";
  LksImage* image = framework.newFrameImage(client);
  EXPECT_TRUE(holds(image, held.texture));
  if (image) image->release(image);
  framework.release(client);
  framework.serverStop(server);
  framework.release(server);
}

// The status line names the folder that cannot be used and why.
TEST_F(SyphonStandIn, AFolderThatCannotBeUsedIsNamedWithTheReason) {
  SyphonPublisher publisher{
      DynamicLoader::system(), FileProbe::system(),
      testing::fakeEnvironment({{"LARKSPIRE_PRIVATE_FRAMEWORKS_DIR", LARKSPIRE_FRAMEWORKS_STAGE}})};
  const std::string dir = directory().string();
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string reason;
  };
  const Case cases[] = {
      {"a link",
       [&] {
         fs::create_directories(runtime.path() / "target");
         chmod((runtime.path() / "target").c_str(), 0700);
         fs::create_directory_symlink(runtime.path() / "target", directory());
       },
       dir + " is a symbolic link"},
      {"open to others",
       [&] {
         fs::create_directories(directory());
         chmod(dir.c_str(), 0755);
       },
       dir + " is open to other users (mode 0755)"},
      {"another user's",
       [&] {
         fs::create_directories(directory());
         chmod(dir.c_str(), 0700);
         if (chown(dir.c_str(), 65534, 65534) != 0) {
         }
       },
       dir + " belongs to user 65534, not to user " + std::to_string(geteuid())},
      {"a file", [&] { std::ofstream(directory()) << "x"; }, dir + " is not a directory"},
  };
  for (const Case& c : cases) {
    if (std::string(c.what) == "another user's" && geteuid() != 0) continue;  // only root can give it away
    c.plant();
    EXPECT_FALSE(publisher.start(nullptr)) << c.what;
    EXPECT_EQ(publisher.lastError(), "Syphon server could not be created: " + c.reason) << c.what;
    fs::remove_all(directory());
    fs::remove_all(runtime.path() / "target");
  }
  // A folder that cannot be made.
  const fs::path missing = runtime.path() / "missing";
  setenv("XDG_RUNTIME_DIR", missing.c_str(), 1);
  EXPECT_FALSE(publisher.start(nullptr));
  EXPECT_EQ(publisher.lastError(),
            "Syphon server could not be created: " + (missing / "lks-syphon").string() +
                " could not be created (No such file or directory)");
  // Once the folder is sound, the server starts and the error is gone.
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  EXPECT_TRUE(publisher.start(nullptr));
  EXPECT_EQ(publisher.lastError(), std::nullopt);
  publisher.stop();
}

}  // namespace
}  // namespace larkspire
