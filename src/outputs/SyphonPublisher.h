#pragma once
// Shares the output texture with other applications as a Syphon server named "Larkspire". The
// framework is not linked: it is searched for on disk, loaded once per process and called by
// class and selector names through the loader's mapping (platform/Loader.h). Main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "outputs/OutputPublishers.h"
#include "platform/FileProbe.h"
#include "platform/Loader.h"

namespace larkspire {

class SyphonPublisher final : public SyphonOutput {
 public:
  explicit SyphonPublisher(DynamicLoader& loader = DynamicLoader::system(),
                           FileProbe& probe = FileProbe::system(), EnvReader env = processEnvironment);
  ~SyphonPublisher() override;
  SyphonPublisher(const SyphonPublisher&) = delete;
  SyphonPublisher& operator=(const SyphonPublisher&) = delete;

  // Created on first use, never destroyed.
  static SyphonPublisher& shared();

  bool start(const std::shared_ptr<gpu::Device>& device) override;
  void stop() override;
  bool isRunning() const override { return server_ != nullptr; }
  bool hasClients() override;
  std::optional<std::string> lastError() const override { return lastError_; }
  void publish(const std::shared_ptr<gpu::Texture>& texture, gpu::CommandBuffer& commandBuffer) override;

  const std::string& serverName() const { return serverName_; }
  const std::optional<std::string>& frameworkPath() const { return frameworkPath_; }
  // The loaded framework's library, where the self-test finds the directory and client classes;
  // nullptr until the framework is loaded.
  void* frameworkHandle() const { return handle_; }
  DynamicLoader& loader() const { return loader_; }

  // Where the framework is looked for, in order; built afresh on each call.
  static std::vector<std::string> candidateFrameworkPaths(const EnvReader& env = processEnvironment);

 private:
  bool loadFramework();
  // ": " and what the framework says kept the last server from being created, or nothing.
  std::string failureReason() const;

  // The server class's entry points, looked up when the framework loads.
  struct ServerClass {
    void* classFunction = nullptr;
    void* alloc = nullptr;
    void* init = nullptr;
    void* publish = nullptr;
    void* stop = nullptr;
    void* hasClients = nullptr;
    void* initFailureReason = nullptr;
    void* release = nullptr;
  };

  DynamicLoader& loader_;
  FileProbe& probe_;
  EnvReader env_;

  const std::string serverName_ = "Larkspire";
  std::optional<std::string> frameworkPath_;
  std::optional<std::string> lastError_;
  const void* serverClass_ = nullptr;
  void* server_ = nullptr;
  void* publishIMP_ = nullptr;
  bool loadAttempted_ = false;

  void* handle_ = nullptr;
  ServerClass methods_;
};

}  // namespace larkspire
