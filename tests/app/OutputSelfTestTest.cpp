// The output self-test: its PNG of a received frame (composed over grey, written without following
// a planted link) and its lists of names from other processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "Platform/GPU/GPUDevice.h"
#include "PngFile.h"
#include "Rendering/OutputSelfTest.h"
#include "TestSupport.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(OutputSelfTestPicture, PremultipliedPixelsAreDrawnOverOpaqueGrey) {
  struct Case {
    std::array<uint8_t, 4> bgra;
    std::array<uint8_t, 4> composed;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {89, 89, 89, 255}},           // transparent: the grey
      {{10, 20, 30, 255}, {10, 20, 30, 255}},      // opaque: unchanged
      {{64, 0, 32, 128}, {108, 44, 76, 255}},      // half covered: 89 * 127 / 255 = 44.3 of grey
      {{250, 250, 250, 0}, {255, 255, 255, 255}},  // not premultiplied: clamped, never wrapped
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 4> pixel = c.bgra;
    OutputSelfTest::composeOverGrey(pixel);
    EXPECT_EQ(pixel, c.composed) << int(c.bgra[0]) << "," << int(c.bgra[3]);
  }
}

TEST(OutputSelfTestPicture, NamesAreListedQuotedAndEscaped) {
  EXPECT_EQ(OutputSelfTest::labelList({}), "[]");
  EXPECT_EQ(OutputSelfTest::labelList({"larkspire / Larkspire", "OBS / Main"}),
            R"(["larkspire / Larkspire", "OBS / Main"])");
  // A name cannot end the line, forge a result line or reach the terminal.
  EXPECT_EQ(OutputSelfTest::labelList({"x\"\n[selftest] RESULT NDI: OK\x1b[2J"}),
            R"(["x\"\n[selftest] RESULT NDI: OK\u{1B}[2J"])");
}

class OutputSelfTestFile : public ::testing::Test {
 protected:
  void SetUp() override {
    device = gpu::Device::systemDefault();
    if (!device) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
    // 3 x 2, top row: transparent, opaque red, half-covered blue; bottom row: opaque white.
    const uint8_t pixels[] = {0,   0,   0,   0,   0,   0,   255, 255, 128, 0,   0,   128,
                              255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    auto descriptor = gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::BGRA8Unorm, 3, 2, false);
    descriptor.storageMode = gpu::StorageMode::Shared;
    texture = device->makeTexture(descriptor);
    texture->replaceRegion(gpu::Region::make2D(0, 0, 3, 2), 0, pixels, 12);
  }

  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
    return out;
  }

  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<gpu::Texture> texture;
  TempDir dir;
  std::string path = (dir.path() / "syphon_received.png").string();
};

TEST_F(OutputSelfTestFile, FrameIsSavedOpaqueOverGreyRowsTopFirst) {
  ASSERT_TRUE(OutputSelfTest::writePNG(texture, path, device));
  const auto image = testing::readPng(path);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 3);
  ASSERT_EQ(image->height, 2);
  auto rgba = [&](int x, int y) {
    const uint8_t* p = image->pixel(x, y);
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(rgba(0, 0), (std::array<int, 4>{89, 89, 89, 255}));
  EXPECT_EQ(rgba(1, 0), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(rgba(2, 0), (std::array<int, 4>{44, 44, 172, 255}));
  EXPECT_EQ(rgba(0, 1), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(entries(), std::vector<fs::path>{"syphon_received.png"});  // no temporary file left
}

TEST_F(OutputSelfTestFile, PlantedLinkIsReplacedNotFollowed) {
  const fs::path victim = dir.path() / "victim.txt";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, path);
  ASSERT_TRUE(OutputSelfTest::writePNG(texture, path, device));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_TRUE(testing::readPng(path));
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST_F(OutputSelfTestFile, ExistingFileIsOverwrittenAndAMissingFolderFailsCleanly) {
  std::ofstream(path) << "old";
  ASSERT_TRUE(OutputSelfTest::writePNG(texture, path, device));
  EXPECT_TRUE(testing::readPng(path));

  EXPECT_FALSE(OutputSelfTest::writePNG(texture, (dir.path() / "missing" / "x.png").string(), device));
  EXPECT_EQ(entries(), std::vector<fs::path>{"syphon_received.png"});
}

}  // namespace
}  // namespace larkspire
