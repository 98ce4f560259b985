#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "gpu/GPUDevice.h"

using namespace larkspire::gpu;

namespace {

std::shared_ptr<Device> deviceOrSkip() {
  return Device::systemDefault();
}

#define REQUIRE_DEVICE(d)  \
  auto d = deviceOrSkip(); \
  if (!d) GTEST_SKIP() << "no OpenGL 3.3 device on this machine"

std::shared_ptr<Texture> makeBGRA(Device& device, int w, int h, StorageMode mode) {
  auto desc = TextureDescriptor::texture2DDescriptor(PixelFormat::BGRA8Unorm, w, h, false);
  desc.usage = TextureUsageRenderTarget | TextureUsageShaderRead;
  desc.storageMode = mode;
  return device.makeTexture(desc);
}

}  // namespace

TEST(GPUDevice, OneDeviceAndInvalidTextures) {
  REQUIRE_DEVICE(device);
  EXPECT_EQ(Device::systemDefault(), device);
  EXPECT_FALSE(device->hasUnifiedMemory());
  EXPECT_EQ(makeBGRA(*device, 0, 10, StorageMode::Managed), nullptr);
  EXPECT_EQ(makeBGRA(*device, 1 << 20, 10, StorageMode::Managed), nullptr);
}

TEST(GPUDevice, BlitCopyAndSynchronizeKeepRowsTopFirst) {
  REQUIRE_DEVICE(device);
  const int w = 4, h = 3;
  auto src = makeBGRA(*device, w, h, StorageMode::Managed);
  auto managed = makeBGRA(*device, w, h, StorageMode::Managed);
  auto shared = makeBGRA(*device, w, h, StorageMode::Shared);
  ASSERT_TRUE(src && managed && shared);
  std::vector<uint8_t> pixels(w * h * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 3 + 1);
  src->replaceRegion(Region::make2D(0, 0, w, h), 0, pixels.data(), w * 4);

  auto queue = device->makeCommandQueue();
  auto cb = queue->makeCommandBuffer();
  auto& blit = cb->blitCommandEncoder();
  blit.copy(src, managed);
  blit.copy(src, shared);
  blit.endEncoding();
  cb->commit();
  cb->waitUntilCompleted();

  std::vector<uint8_t> out(pixels.size(), 0xEE);
  managed->getBytes(out.data(), w * 4, Region::make2D(0, 0, w, h), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(pixels.size(), 0)) << "managed: not visible before synchronize";
  shared->getBytes(out.data(), w * 4, Region::make2D(0, 0, w, h), 0);
  EXPECT_EQ(out, pixels);

  auto cb2 = queue->makeCommandBuffer();
  cb2->blitCommandEncoder().synchronizeResource(managed);
  cb2->commit();
  cb2->waitUntilCompleted();
  managed->getBytes(out.data(), w * 4, Region::make2D(0, 0, w, h), 0);
  EXPECT_EQ(out, pixels);

  // A sub-region with a wider destination stride; an out-of-bounds region copies nothing.
  std::vector<uint8_t> sub(2 * 16, 0);
  managed->getBytes(sub.data(), 16, Region::make2D(1, 1, 2, 2), 0);
  EXPECT_EQ(sub[0], pixels[(1 * w + 1) * 4]);
  EXPECT_EQ(sub[16], pixels[(2 * w + 1) * 4]);
  std::vector<uint8_t> untouched(64, 7);
  managed->getBytes(untouched.data(), 16, Region::make2D(3, 0, 2, 1), 0);
  EXPECT_EQ(untouched, std::vector<uint8_t>(64, 7));
}

TEST(GPUDevice, CompletionHandlersRunOffThreadInCommitOrder) {
  REQUIRE_DEVICE(device);
  auto queue = device->makeCommandQueue();
  std::mutex m;
  std::vector<int> order;
  std::atomic<bool> onCaller{false};
  const auto caller = std::this_thread::get_id();
  std::vector<std::shared_ptr<CommandBuffer>> buffers;
  for (int i = 0; i < 20; ++i) {
    auto cb = queue->makeCommandBuffer();
    cb->addCompletedHandler([&, i](CommandBuffer&) {
      if (std::this_thread::get_id() == caller) onCaller = true;
      std::lock_guard<std::mutex> lock(m);
      order.push_back(i);
    });
    cb->commit();
    cb->addCompletedHandler([&](CommandBuffer&) { order.push_back(-1); });  // after commit: ignored
    buffers.push_back(cb);
  }
  buffers.back()->waitUntilCompleted();
  EXPECT_EQ(buffers.back()->status(), CommandBufferStatus::Completed);
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(onCaller);
}

TEST(GPUDevice, LanesTakeBuffersInTurnAndCompleteInCommitOrder) {
  auto device = Device::make(3);
  if (!device) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
  ASSERT_EQ(device->laneCount(), 3);
  auto queue = device->makeCommandQueue();
  std::mutex m;
  std::vector<int> order;
  std::atomic<bool> wrongLane{false}, scheduledOffLane{false};
  std::vector<std::shared_ptr<CommandBuffer>> buffers;
  for (int i = 0; i < 30; ++i) {
    auto cb = queue->makeCommandBuffer();
    EXPECT_EQ(cb->lane(), i % 3);
    // Lane 0 is slow, so later buffers on the other lanes finish first.
    cb->encode([&, lane = cb->lane()] {
      if (device->currentLane() != lane) wrongLane = true;
      if (lane == 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
    });
    cb->addScheduledWork([&, lane = cb->lane()] {
      if (device->currentLane() != lane) scheduledOffLane = true;
    });
    cb->addCompletedHandler([&, i](CommandBuffer&) {
      std::lock_guard<std::mutex> lock(m);
      order.push_back(i);
    });
    cb->commit();
    buffers.push_back(cb);
  }
  for (auto& cb : buffers) cb->waitUntilCompleted();
  std::vector<int> expected(30);
  for (int i = 0; i < 30; ++i) expected[i] = i;
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(wrongLane);
  EXPECT_FALSE(scheduledOffLane);
}

TEST(GPUDevice, TextureWrittenOnOneLaneIsReadOnAnother) {
  auto device = Device::make(3);
  if (!device) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
  const int w = 64, h = 32;
  auto source = makeBGRA(*device, w, h, StorageMode::Managed);
  auto copy = makeBGRA(*device, w, h, StorageMode::Managed);
  ASSERT_TRUE(source && copy);
  auto queue = device->makeCommandQueue();
  for (int round = 0; round < 6; ++round) {
    std::vector<uint8_t> pixels(w * h * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + round * 31);
    source->replaceRegion(Region::make2D(0, 0, w, h), 0, pixels.data(), w * 4);  // lane 0
    // The copy runs on one lane and the read-back on the next, without waiting in between.
    auto first = queue->makeCommandBuffer();
    first->blitCommandEncoder().copy(source, copy);
    first->commit();
    auto second = queue->makeCommandBuffer();
    ASSERT_NE(second->lane(), first->lane());
    second->blitCommandEncoder().synchronizeResource(copy);
    second->commit();
    second->waitUntilCompleted();
    std::vector<uint8_t> out(pixels.size());
    copy->getBytes(out.data(), w * 4, Region::make2D(0, 0, w, h), 0);
    ASSERT_EQ(out, pixels) << "round " << round;
    // And through runGL (lane 0) after completion.
    std::fill(out.begin(), out.end(), 0);
    device->runGL([&] { copy->readBackOnGLThread(); });
    copy->getBytes(out.data(), w * 4, Region::make2D(0, 0, w, h), 0);
    ASSERT_EQ(out, pixels) << "round " << round;
  }
}

TEST(GPUDevice, SystemDefaultLaneCountFollowsTheEnvironment) {
  // The override is read once, when the process's device is made; here only its range is checked.
  REQUIRE_DEVICE(device);
  EXPECT_GE(device->laneCount(), 1);
  EXPECT_LE(device->laneCount(), 8);
  if (const char* text = std::getenv("LARKSPIRE_GPU_LANES")) {
    EXPECT_EQ(device->laneCount(), std::atoi(text));
  }
}
