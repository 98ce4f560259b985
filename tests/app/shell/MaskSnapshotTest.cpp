// The snapshot mode in-process, over a character of the test's own: no character at all, pose
// weights the character has no morph target for, and weights that must not outlive their pose.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QWidget>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "TestSupport.h"
#include "app/MaskSnapshot.h"
#include "core/ARKitBlendShape.h"
#include "core/FaceTrackingState.h"
#include "gpu/GPUDevice.h"
#include "gpu/SceneRenderer.h"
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

  std::function<std::unique_ptr<QWidget>()> makeCommandsView = [] { return std::make_unique<QWidget>(); };

  std::vector<std::string> run(std::shared_ptr<gpu::Device> device) {
    larkspire::testing::ConsoleCapture console;
    MaskSnapshot::run(output.string(), MaskSnapshot::Services{manager, wireframe, state, false,
                                                              std::move(device), makeCommandsView});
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

// A directory that cannot be made: no image and no "Wrote" line, and one line on the error stream
// names the folder and the reason; the settings are as they were.
TEST(MaskSnapshot, AFolderThatCannotBeMadeIsToldInOneLine) {
  auto device = gpu::Device::systemDefault();
  if (!device) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
  Rig rig([] { return ballAnsweringAllBut({}); });
  std::ofstream(rig.sandbox.path() / "file") << "not a directory";
  rig.output = rig.sandbox.path() / "file" / "out";
  ::testing::internal::CaptureStderr();
  const std::vector<std::string> lines = rig.run(device);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  EXPECT_EQ(errors, "Larkspire: snapshot: cannot make the folder " + rig.output.string() + ": " +
                        std::generic_category().message(ENOTDIR) + "\n");
  EXPECT_EQ(rig.state.trackingDetail.get(), TrackingDetail::detailed);
  EXPECT_FALSE(rig.store.object("trackingDetail"));
  EXPECT_FALSE(rig.store.object("lightingSettings"));
}

// A panel of 780 x 640 points with a mark in each corner, on the shot's own grey.
class CornerMarks : public QWidget {
 public:
  CornerMarks() { setFixedSize(780, 640); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    for (QPoint corner : {QPoint(0, 0), QPoint(width() - 12, 0), QPoint(0, height() - 12),
                          QPoint(width() - 12, height() - 12)})
      painter.fillRect(QRect(corner, QSize(12, 12)), Qt::red);
  }
};

// The command window's content is larger than its shot: the file keeps the shot's size and shows
// the whole content, scaled into it (no corner cut off).
TEST(MaskSnapshot, AnInterfaceShotShowsTheWholeContentScaledIntoItsSize) {
  Rig rig([] { return ballAnsweringAllBut({}); });
  rig.makeCommandsView = [] { return std::make_unique<CornerMarks>(); };
  ::testing::internal::CaptureStderr();  // no device: the rendered images are told missing
  rig.run(nullptr);
  ::testing::internal::GetCapturedStderr();
  const QImage shot(QString::fromStdString((rig.output / "ui_osc_commands.png").string()));
  ASSERT_FALSE(shot.isNull());
  ASSERT_EQ(shot.size(), QSize(720, 600));
  // 780 x 640 scaled by 720/780 is 720 x 591, centred: 4 rows of the shot's grey above it.
  auto red = [&](int x, int y) {
    const QRgb p = shot.pixel(x, y);
    return qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60;
  };
  for (auto [x, y] : {std::pair{3, 8}, {716, 8}, {3, 590}, {716, 590}})
    EXPECT_TRUE(red(x, y)) << x << "," << y;
  EXPECT_EQ(shot.pixel(360, 1), qRgb(43, 43, 43));
  EXPECT_EQ(shot.pixel(360, 598), qRgb(43, 43, 43));
}

// Over an opaque background every pixel ends opaque; a pixel's colour is premultiplied, and the
// background adds in what its coverage lacks. A background that is not opaque changes nothing.
TEST(MaskSnapshot, FramesOnAnOpaqueBackgroundEndOpaque) {
  struct Case {
    std::array<uint8_t, 4> bgra;
    std::array<uint8_t, 4> over;  // over grey 0.1 (26 in 8 bits)
  };
  const Case cases[] = {
      {{26, 26, 26, 255}, {26, 26, 26, 255}},      // the background itself
      {{200, 100, 50, 255}, {200, 100, 50, 255}},  // covered: unchanged
      {{180, 90, 40, 221}, {183, 93, 43, 255}},    // an edge: 34/255 of the grey shows through
      {{0, 0, 0, 0}, {26, 26, 26, 255}},           // nothing drawn
      {{250, 250, 250, 254}, {250, 250, 250, 255}},
  };
  for (const Case& c : cases) {
    gpu::RenderedFrame frame{1, 1, {c.bgra.begin(), c.bgra.end()}};
    MaskSnapshot::composeOverBackground(frame, scene::Color::white(0.1));
    EXPECT_EQ(frame.bgra, std::vector<uint8_t>(c.over.begin(), c.over.end()))
        << int(c.bgra[0]) << "," << int(c.bgra[3]);
  }
  gpu::RenderedFrame transparent{1, 1, {180, 90, 40, 221}};
  MaskSnapshot::composeOverBackground(transparent, scene::Color::white(0.1, 0.5));
  EXPECT_EQ(transparent.bgra, (std::vector<uint8_t>{180, 90, 40, 221}));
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
