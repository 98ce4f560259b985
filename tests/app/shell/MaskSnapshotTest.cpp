// The snapshot mode in-process, over a character of the test's own: no character at all, pose
// weights the character has no morph target for, and weights that must not outlive their pose.
#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>
#include <filesystem>
#include <fstream>

#include "TestSupport.h"
#include "app/MaskSnapshot.h"
#include "core/ARKitBlendShape.h"
#include "core/FaceTrackingState.h"
#include "gpu/GPUDevice.h"
#include "platform/ASCII.h"
#include "platform/Defaults.h"
#include "scene/MaskSceneManager.h"
#include "scene/WireframeTrackerScene.h"

using namespace larkspire;

namespace {

namespace fs = std::filesystem;

// The mode's objects over an in-memory store and a character from `build`.
struct Rig {
  Defaults store;
  FaceTrackingState state{store, [] { return 0.0; }, [] { return std::string("127.0.0.1"); }};
  MaskSceneManager manager;
  WireframeTrackerScene wireframe;
  larkspire::testing::TempDir sandbox;
  fs::path output = sandbox.path() / "out";

  explicit Rig(MaskSceneManager::CharacterBuilder build)
      : manager(LightingSettings::theatrical(), 1.2f, CharacterModelType::theatricalMask,
                MaskSceneManager::CharacterBuilders{build, build}) {}

  std::vector<std::string> run(std::shared_ptr<gpu::Device> device) {
    larkspire::testing::ConsoleCapture console;
    MaskSnapshot::run(output.string(),
                      MaskSnapshot::Services{manager, wireframe, state, false, std::move(device),
                                             [] { return std::make_unique<QWidget>(); }});
    return console.lines();
  }
};

// Pixels that are not the background grey 0.1.
int coveredPixels(const fs::path& file) {
  const QImage image(QString::fromStdString(file.string()));
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) n += qGray(image.pixel(x, y)) > 40 ? 1 : 0;
  return n;
}

TEST(MaskSnapshot, WithoutACharacterWritesNothing) {
  Rig rig([] { return CharacterBuild{}; });
  EXPECT_EQ(rig.run(gpu::Device::systemDefault()),
            (std::vector<std::string>{"[MaskSnapshot] Mask not available"}));
  EXPECT_FALSE(fs::exists(rig.output));
  EXPECT_FALSE(rig.store.object("trackingDetail"));
  EXPECT_FALSE(rig.store.object("lightingSettings"));
}

// A ball whose one morph target doubles its size, answering to every blendshape name but two.
CharacterBuild ballAnsweringAllBut(std::initializer_list<std::string_view> missing) {
  CharacterBuild build;
  build.node = scene::Node::make(scene::makeSphere(0.5), "Ball");
  build.morpher = scene::Morpher::make();
  build.morpher->setTargets({scene::makeSphere(1.0)});
  build.node->morpher = build.morpher;
  for (ARKitBlendShape shape : arkit::allCases()) {
    const std::string name = asciiLowercase(arkit::rawValue(shape));
    if (std::find(missing.begin(), missing.end(), arkit::rawValue(shape)) == missing.end())
      build.targetMap[name] = 0;
  }
  return build;
}

TEST(MaskSnapshot, UnknownWeightsAreNamedAndKnownOnesDoNotLeak) {
  auto device = gpu::Device::systemDefault();
  if (!device) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
  Rig rig([] { return ballAnsweringAllBut({"mouthSmileLeft", "eyeWideRight"}); });
  std::vector<std::string> unknown;
  for (const std::string& line : rig.run(device))
    if (line.find("Unknown") != std::string::npos) unknown.push_back(line);
  // As written in the pose, once for each pose that names it, in the poses' order.
  EXPECT_EQ(unknown, (std::vector<std::string>{
                         "[MaskSnapshot] Unknown blendshape mouthSmileLeft",  // 2_smile
                         "[MaskSnapshot] Unknown blendshape eyeWideRight",    // 5_surprise
                         "[MaskSnapshot] Unknown blendshape eyeWideRight",    // 7_wide_O
                         "[MaskSnapshot] Unknown blendshape mouthSmileLeft",  // 6_turned
                         "[MaskSnapshot] Unknown blendshape mouthSmileLeft",  // 10_arkit_smile
                         "[MaskSnapshot] Unknown blendshape mouthSmileLeft",  // 11_arkit_laugh
                     }));

  const int neutral = coveredPixels(rig.output / "1_neutral.png");
  ASSERT_GT(neutral, 10000);
  // The pose's other weights still apply: the ball grows.
  EXPECT_GT(coveredPixels(rig.output / "2_smile.png"), neutral * 3 / 2);
  // The turns without weights come right after weighted poses and show the ball at rest (a turn
  // about the vertical axis changes a ball little).
  for (const char* pose : {"8_profile", "13_back"})
    EXPECT_NEAR(coveredPixels(rig.output / (std::string(pose) + ".png")), neutral, neutral / 50) << pose;
  EXPECT_EQ(coveredPixels(rig.output / "light_0_Theatrical.png"), neutral);
}

// A directory that cannot be made: no image and no "Wrote" line, and each image says why on the
// error stream; the mode goes on to the end.
TEST(MaskSnapshot, AnUnwritableDirectoryIsToldOnTheErrorStream) {
  auto device = gpu::Device::systemDefault();
  if (!device) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
  Rig rig([] { return ballAnsweringAllBut({}); });
  std::ofstream(rig.sandbox.path() / "file") << "not a directory";
  rig.output = rig.sandbox.path() / "file" / "out";
  ::testing::internal::CaptureStderr();
  const std::vector<std::string> lines = rig.run(device);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  int told = 0;
  for (std::size_t at = 0;
       (at = errors.find("could not write " + rig.output.string() + "/", at)) != std::string::npos; ++at)
    ++told;
  EXPECT_EQ(told, 26) << errors;
  // The settings it passed through are put back all the same.
  EXPECT_EQ(rig.state.trackingDetail.get(), TrackingDetail::detailed);
}

// Links planted in the directory under the images' names are replaced, never followed: the
// files they point at keep their content.
TEST(MaskSnapshot, PlantedLinksAreReplacedNotFollowed) {
  auto device = gpu::Device::systemDefault();
  if (!device) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
  Rig rig([] { return ballAnsweringAllBut({}); });
  fs::create_directories(rig.output);
  const fs::path victim = rig.sandbox.path() / "victim.txt";
  std::ofstream(victim) << "precious";
  for (const char* name : {"1_neutral.png", "ui_lighting.png", "tracker_simple.png"})
    fs::create_symlink(victim, rig.output / name);
  rig.run(device);
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "precious");
  for (const char* name : {"1_neutral.png", "ui_lighting.png", "tracker_simple.png"}) {
    EXPECT_FALSE(fs::is_symlink(rig.output / name)) << name;
    EXPECT_FALSE(QImage(QString::fromStdString((rig.output / name).string())).isNull()) << name;
  }
}

// A directory named with control characters: each "Wrote" line stays one line, the characters
// escaped.
TEST(MaskSnapshot, ControlCharactersInTheDirectoryAreEscaped) {
  auto device = gpu::Device::systemDefault();
  if (!device) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
  Rig rig([] { return ballAnsweringAllBut({}); });
  rig.output = rig.sandbox.path() / std::string("shots\nof\x1b[31m");
  const std::vector<std::string> lines = rig.run(device);
  ASSERT_EQ(lines.size(), 26u);
  const std::string escaped = (rig.sandbox.path() / "shots\\x0aof\\x1b[31m/").string();
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
    EXPECT_EQ(line.rfind("[MaskSnapshot] Wrote " + escaped, 0), 0u) << line;
  }
  EXPECT_TRUE(fs::exists(rig.output / "1_neutral.png"));
}

}  // namespace
