// Linked into the test programs that render: after the last test, the device's lanes finish the
// work in progress and then stay idle, so that no GL work runs while the exit handlers tear the
// driver down.
#include <gtest/gtest.h>

#include "gpu/GPUDevice.h"

namespace {

class ParkLanesAtTheEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    if (const auto& device = larkspire::gpu::Device::systemDefault()) device->parkLanes();
  }
};

[[maybe_unused]] ::testing::Environment* const parkLanes =
    ::testing::AddGlobalTestEnvironment(new ParkLanesAtTheEnd);

}  // namespace
