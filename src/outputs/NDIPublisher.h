#pragma once
// Sends the output texture over the network as the NDI source "Larkspire". The NDI runtime is
// not linked: it is searched for at run time, opened with the dynamic loader and called through
// the functions it exports (outputs/NDIRuntime.h). Frames are read back and sent on the NDI
// queue, one at a time: a frame that arrives while another is in flight is dropped.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "outputs/OutputPublishers.h"
#include "platform/Dispatch.h"
#include "platform/FileProbe.h"
#include "platform/Loader.h"

namespace larkspire {

class NDIPublisher final : public NDIOutput {
 public:
  explicit NDIPublisher(DynamicLoader& loader = DynamicLoader::system(),
                        FileProbe& probe = FileProbe::system(), EnvReader env = processEnvironment);
  // Stops the sender and closes the runtime (test instances; the shared one lives to the end).
  ~NDIPublisher() override;
  NDIPublisher(const NDIPublisher&) = delete;
  NDIPublisher& operator=(const NDIPublisher&) = delete;

  // Created on first use, never destroyed.
  static NDIPublisher& shared();

  bool start() override;
  void stop() override;
  bool isRunning() const override;
  int32_t connectionCount() override;
  std::optional<std::string> lastError() const override { return lastError_; }
  void send(const std::shared_ptr<gpu::Texture>& texture) override;

  const std::string& sourceName() const { return sourceName_; }
  const std::optional<std::string>& runtimePath() const { return runtimePath_; }
  // The opened runtime library (the self-test looks its finding functions up there); nullptr
  // until a runtime is loaded.
  void* handle() const { return handle_; }
  DynamicLoader& loader() const { return loader_; }

  // Where the runtime is looked for, in order; built afresh on each call.
  static std::vector<std::string> candidateRuntimePaths(const EnvReader& env = processEnvironment);

 private:
  struct Functions {
    void* initialize = nullptr;
    void* sendCreate = nullptr;
    void* sendVideo = nullptr;
    void* connections = nullptr;
    void* destroySender = nullptr;
  };

  bool loadRuntime();
  void readBackAndSend(const gpu::Texture& texture);

  DynamicLoader& loader_;
  FileProbe& probe_;
  EnvReader env_;

  const std::string sourceName_ = "Larkspire";
  std::optional<std::string> runtimePath_;
  std::optional<std::string> lastError_;
  void* handle_ = nullptr;
  Functions functions_;  // set once, before the first sender exists
  // Candidates that failed, by the identity of their file then: not opened again until it changes.
  std::map<std::string, FileIdentity> failedRuntimes_;

  mutable std::mutex lock_;  // guards busy_ and sender_
  bool busy_ = false;
  void* sender_ = nullptr;

  std::vector<uint8_t> pixels_;  // the read-back buffer; grows, never shrinks; NDI queue only

  SerialQueue queue_{"NDI"};  // last: its thread stops before the fields it uses go
};

}  // namespace larkspire
