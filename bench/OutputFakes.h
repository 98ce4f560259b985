#pragma once
// Stand-ins for the video publishers in the benchmarks.
#include <memory>
#include <optional>
#include <string>

#include "outputs/OutputPublishers.h"

namespace larkspire::bench {

// A Syphon output that never starts: no frame is published through it.
class NoSyphon : public SyphonOutput {
 public:
  bool start(const std::shared_ptr<gpu::Device>&) override { return false; }
  void stop() override {}
  bool isRunning() const override { return false; }
  bool hasClients() override { return false; }
  std::optional<std::string> lastError() const override { return std::nullopt; }
  void publish(const std::shared_ptr<gpu::Texture>&, gpu::CommandBuffer&) override {}
};

}  // namespace larkspire::bench
