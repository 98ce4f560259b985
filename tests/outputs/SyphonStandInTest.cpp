// The stand-in framework in this process: frames from server to client, and what it makes of
// directory entries and segments planted by another process.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "SyphonTransport.h"
#include "TestSupport.h"
#include "outputs/SyphonRuntime.h"
#include "platform/Loader.h"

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

  // Creates the segment of `segmentUuid` holding `header` and `size` bytes in all.
  void plantSegment(const std::string& segmentUuid, const LksSegmentHeader& header, std::size_t size,
                    mode_t mode = 0600) {
    // The name the transport gives the segment of a server.
    const std::string name = "/lks-syphon-" + std::to_string(geteuid()) + "-" + segmentUuid;
    segments.push_back(name);
    int fd = shm_open(name.c_str(), O_CREAT | O_RDWR | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    fchmod(fd, mode);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(pwrite(fd, &header, std::min(sizeof header, size), 0),
              static_cast<ssize_t>(std::min(sizeof header, size)));
    if (mode == 0) fchown(fd, 65534, 65534);  // another user's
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

  ~SyphonStandIn() override {
    for (const std::string& name : segments) shm_unlink(name.c_str());
  }

  Framework framework;
  TempDir runtime;
  std::vector<std::string> segments;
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

TEST_F(SyphonStandIn, ClientRefusesUnsoundSegments) {
  struct Case {
    const char* what;
    std::function<void(LksSegmentHeader&)> change;
    std::size_t size;
    mode_t mode;
    bool connects;  // init succeeds; the frame is still refused
  };
  const std::size_t full = LKS_HEADER_SIZE + 2 * 8 * 2;
  const Case cases[] = {
      {"open to others", {}, full, 0644, false},
      {"another user's", {}, full, 0, false},
      {"shorter than a header", {}, 100, 0600, false},
      {"not a segment", [](LksSegmentHeader& h) { h.magic = 1; }, full, 0600, false},
      {"another version", [](LksSegmentHeader& h) { h.version = 99; }, full, 0600, false},
      {"another server's",
       [](LksSegmentHeader& h) { std::snprintf(h.uuid, sizeof h.uuid, "%s", uuid(99).c_str()); }, full, 0600,
       false},
      {"a frame larger than the segment",
       [](LksSegmentHeader& h) { h.width = h.height = 1000, h.stride = 4000; }, full, 0600, true},
      {"a stride shorter than a row", [](LksSegmentHeader& h) { h.stride = 4; }, full, 0600, true},
      {"no width", [](LksSegmentHeader& h) { h.width = 0; }, full, 0600, true},
      {"a width beyond the limit", [](LksSegmentHeader& h) { h.width = 20000, h.stride = 80000; }, full, 0600,
       true},
      {"a third buffer", [](LksSegmentHeader& h) { h.latestBuffer = 7; }, full, 0600, true},
  };
  // The sound segment first: the refusals below are then the checks' doing.
  plantEntry(uuid(1));
  plantSegment(uuid(1), soundHeader(uuid(1)), full);
  {
    auto listed = framework.list();
    ASSERT_EQ(listed.size(), 1u);
    void* client = framework.connect(listed[0]);
    ASSERT_NE(client, nullptr);
    LksImage* image = framework.newFrameImage(client);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 2);
    image->release(image);
    framework.release(client);
  }
  fs::remove(directory() / (uuid(1) + ".entry"));

  int n = 10;
  for (const Case& c : cases) {
    if (c.mode == 0 && geteuid() != 0) continue;  // only root can give a segment away
    const std::string id = uuid(++n);
    plantEntry(id);
    LksSegmentHeader header = soundHeader(id);
    if (c.change) c.change(header);
    plantSegment(id, header, c.size, c.mode);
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
  // An entry whose segment is gone.
  plantEntry(uuid(2));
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

}  // namespace
}  // namespace larkspire
