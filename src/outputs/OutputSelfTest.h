#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::gpu {
class Device;
class Texture;
}  // namespace larkspire::gpu

namespace larkspire {

class FaceTrackingState;
class NDIPublisher;
class SyphonPublisher;

// The output self-test of "--output-selftest DIR": switches both outputs on, renders frames,
// receives its own Syphon frame as another application would, saves it as a PNG and looks for its
// own NDI source. Reports in "[selftest] " lines. Main thread, before any window.
namespace OutputSelfTest {

inline constexpr std::string_view receivedFileName = "syphon_received.png";
// Grey 0.35 in 8 bits: what is transparent in the output shows as this in the saved file.
inline constexpr uint8_t backgroundGrey = 89;

// The Syphon side: the publisher's fields and, through the framework it loaded, the server
// directory and a client, as another application would use them.
class SyphonProbe {
 public:
  struct Server {
    std::optional<std::string> name;     // "SyphonServerDescriptionNameKey", when a text
    std::optional<std::string> appName;  // "SyphonServerDescriptionAppNameKey", when a text
    const void* description = nullptr;   // the framework's own description
  };
  // A connected client; destroying it performs "stop".
  class Client {
   public:
    virtual ~Client() = default;
    // "newFrameImage": the latest frame, or none yet.
    virtual std::shared_ptr<gpu::Texture> newFrameImage() = 0;
  };

  virtual ~SyphonProbe() = default;
  virtual std::string serverName() const = 0;
  virtual std::optional<std::string> frameworkPath() const = 0;
  virtual bool hasClients() = 0;
  virtual void stopPublisher() = 0;
  // Whether the loaded framework has the object class "SyphonServerDirectory".
  virtual bool hasDirectoryClass() = 0;
  // Performs "sharedDirectory" on that class.
  virtual void openSharedDirectory() = 0;
  // The directory's "servers" now; empty without a directory or a list.
  virtual std::vector<Server> servers() = 0;
  virtual bool hasClientClass() = 0;
  // A "SyphonMetalClient" made for `server` on `device`, with no options and no frame handler.
  virtual std::unique_ptr<Client> connect(const Server& server,
                                          const std::shared_ptr<gpu::Device>& device) = 0;
};

// The NDI side: the publisher's fields and the finder functions of the runtime it opened.
class NDIProbe {
 public:
  // A running finder; destroying it calls "NDIlib_find_destroy".
  class Finder {
   public:
    virtual ~Finder() = default;
    virtual void waitForSources(uint32_t timeoutMs) = 0;
    // The names of the current sources (absent names left out).
    virtual std::vector<std::string> currentSources() = 0;
  };

  virtual ~NDIProbe() = default;
  virtual std::string sourceName() const = 0;
  virtual std::optional<std::string> runtimePath() const = 0;
  virtual void stopPublisher() = 0;
  // Whether a runtime is open and has the four finder functions.
  virtual bool hasFinderFunctions() = 0;
  // A finder showing local sources, with no groups and no extra addresses; none when it fails.
  virtual std::unique_ptr<Finder> startFinder() = 0;
};

// What the test drives; the composition root hands the running program's.
struct Services {
  FaceTrackingState& state;
  std::function<void()> renderOffscreenFrame;
  std::function<void(double seconds)> runMainLoop;
  std::shared_ptr<gpu::Device> device;  // the system's default device, or none
  SyphonProbe& syphon;
  NDIProbe& ndi;
};

void run(const std::string& outputDirectory, Services& services);

// The probes of the program's publishers, through the framework and runtime they loaded.
std::unique_ptr<SyphonProbe> probe(SyphonPublisher& publisher);
std::unique_ptr<NDIProbe> probe(NDIPublisher& publisher);

// Copies `texture` through a staging texture on a new command queue of `device`, composes it over
// opaque grey 0.35 and writes it as a PNG at `path`. The file is written under a temporary name in
// the same directory and renamed into place, so a link planted at `path` is replaced, never
// followed. Returns whether the file was written.
bool writePNG(const std::shared_ptr<gpu::Texture>& texture, const std::string& path,
              const std::shared_ptr<gpu::Device>& device);

// Premultiplied B,G,R,A pixels drawn over opaque `backgroundGrey`, in place.
void composeOverGrey(std::span<uint8_t> bgra);

// `["a", "b"]`: each label quoted with its quotes, backslashes and control characters escaped, so
// that names from other processes or the network cannot forge a line or drive the terminal.
std::string labelList(const std::vector<std::string>& labels);

}  // namespace OutputSelfTest
}  // namespace larkspire
