#include "app/MaskSnapshot.h"

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QEventLoop>
#include <QImage>
#include <QLayout>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <optional>

#include "core/FaceTrackingState.h"
#include "core/LightingSettings.h"
#include "core/TrackingDetail.h"
#include "gpu/GPUDevice.h"
#include "gpu/PngWriter.h"
#include "gpu/SceneRenderer.h"
#include "platform/ASCII.h"
#include "platform/Console.h"
#include "platform/ReplacingFile.h"
#include "platform/ThreadCheck.h"
#include "scene/MaskSceneManager.h"
#include "scene/WireframeTrackerScene.h"
#include "ui/LightingPanel.h"
#include "ui/UIStyle.h"

namespace larkspire::MaskSnapshot {

const std::vector<Pose>& poses() {
  static const std::vector<Pose> table = {
      {"1_neutral", {0, 0, 0}, {}},
      {"2_smile",
       {0, 0, 0},
       {{"mouthSmileLeft", 1.0f},
        {"mouthSmileRight", 1.0f},
        {"cheekSquintLeft", 0.6f},
        {"cheekSquintRight", 0.6f}}},
      {"3_jaw_open", {0, 0, 0}, {{"jawOpen", 1.0f}, {"browInnerUp", 0.4f}}},
      {"4_angry_blink",
       {0, 0, 0},
       {{"eyeBlinkLeft", 1.0f},
        {"eyeBlinkRight", 1.0f},
        {"browDownLeft", 1.0f},
        {"browDownRight", 1.0f},
        {"mouthFrownLeft", 0.8f},
        {"mouthFrownRight", 0.8f}}},
      {"5_surprise",
       {0, 0, 0},
       {{"browInnerUp", 1.0f},
        {"browOuterUpLeft", 1.0f},
        {"browOuterUpRight", 1.0f},
        {"eyeWideLeft", 1.0f},
        {"eyeWideRight", 1.0f},
        {"jawOpen", 0.5f},
        {"mouthFunnel", 0.5f}}},
      {"7_wide_O",
       {0, 0, 0},
       {{"jawOpen", 0.55f},
        {"mouthFunnel", 1.0f},
        {"browInnerUp", 0.5f},
        {"eyeWideLeft", 1.0f},
        {"eyeWideRight", 1.0f}}},
      {"8_profile", {0, 1.3f, 0}, {}},
      {"9_profile_up", {-0.35f, 0.9f, 0}, {}},
      {"6_turned", {0.12f, 0.55f, 0.05f}, {{"mouthSmileLeft", 0.6f}, {"mouthSmileRight", 0.6f}}},
      {"10_arkit_smile",
       {0, 0, 0},
       {{"mouthSmileLeft", 0.85f},
        {"mouthSmileRight", 0.85f},
        {"cheekSquintLeft", 0.5f},
        {"cheekSquintRight", 0.5f},
        {"mouthUpperUpLeft", 0.35f},
        {"mouthUpperUpRight", 0.35f},
        {"mouthLowerDownLeft", 0.35f},
        {"mouthLowerDownRight", 0.35f},
        {"mouthStretchLeft", 0.2f},
        {"mouthStretchRight", 0.2f},
        {"mouthDimpleLeft", 0.3f},
        {"mouthDimpleRight", 0.3f},
        {"mouthPressLeft", 0.15f},
        {"mouthPressRight", 0.15f},
        {"mouthRollLower", 0.1f},
        {"mouthShrugLower", 0.2f},
        {"mouthShrugUpper", 0.1f},
        {"mouthClose", 0.05f},
        {"jawOpen", 0.12f},
        {"eyeSquintLeft", 0.3f},
        {"eyeSquintRight", 0.3f}}},
      {"11_arkit_laugh",
       {0, 0, 0},
       {{"mouthSmileLeft", 1.0f},
        {"mouthSmileRight", 1.0f},
        {"cheekSquintLeft", 0.6f},
        {"cheekSquintRight", 0.6f},
        {"mouthUpperUpLeft", 0.5f},
        {"mouthUpperUpRight", 0.5f},
        {"mouthLowerDownLeft", 0.5f},
        {"mouthLowerDownRight", 0.5f},
        {"mouthStretchLeft", 0.3f},
        {"mouthStretchRight", 0.3f},
        {"mouthDimpleLeft", 0.2f},
        {"mouthDimpleRight", 0.2f},
        {"mouthShrugLower", 0.15f},
        {"jawOpen", 0.4f}}},
      {"12_arkit_talk",
       {0, 0, 0},
       {{"mouthUpperUpLeft", 0.2f},
        {"mouthUpperUpRight", 0.2f},
        {"mouthLowerDownLeft", 0.3f},
        {"mouthLowerDownRight", 0.3f},
        {"mouthShrugLower", 0.1f},
        {"mouthClose", 0.05f},
        {"mouthFunnel", 0.2f},
        {"mouthPucker", 0.15f},
        {"jawOpen", 0.3f}}},
      {"13_back", {0, std::numbers::pi_v<float>, 0}, {}},
      {"14_back_three_quarter", {-0.25f, 2.4f, 0}, {}},
  };
  return table;
}

namespace {

namespace fs = std::filesystem;

// The processed weights the wireframe images show, set one after the other.
constexpr std::array<std::pair<std::string_view, float>, 4> wireframeWeights = {
    {{"jawOpen", 0.55f}, {"mouthFunnel", 1.0f}, {"browInnerUp", 0.5f}, {"eyeBlinkLeft", 0.6f}}};

// The standard output carries only the lines of a written image; a failure is told on the error
// stream, so that an operator learns why an image is missing.
void reportFailure(const std::string& what) {
  std::fprintf(stderr, "Larkspire: snapshot: %s\n", escapeForConsole(what).c_str());
  std::fflush(stderr);
}

// Writes a file through `encode` and says "Wrote" once it is whole on disk. The image goes into
// a fresh file renamed over the old one: a failed write leaves nothing half written, and a link
// planted under the image's name is replaced, not followed.
bool writeImage(const fs::path& path, const std::function<bool(std::FILE*)>& encode,
                const std::string& suffix) {
  if (!writeFileReplacing(path.string(), encode)) {
    reportFailure("could not write " + path.string());
    return false;
  }
  consoleLine("[MaskSnapshot] Wrote " + escapeForConsole(path.string()) + suffix);
  return true;
}

// Renders one image at time 0 and saves it.
void renderAndSave(gpu::SceneRenderer* renderer, const fs::path& path, const std::string& suffix = {}) {
  if (!renderer) {
    reportFailure("no OpenGL device, " + path.string() + " not rendered");
    return;
  }
  gpu::RenderedFrame frame = renderer->snapshot(0, imageWidth, imageHeight, samples);
  if (frame.bgra.empty()) {
    reportFailure(path.string() + " could not be rendered");
    return;
  }
  if (renderer->scene && renderer->scene->background)
    composeOverBackground(frame, *renderer->scene->background);
  writeImage(
      path,
      [&frame](std::FILE* file) {
        return writePngFromBGRA(file, frame.width, frame.height, frame.bgra.data(),
                                static_cast<std::size_t>(frame.width) * 4);
      },
      suffix);
}

std::shared_ptr<gpu::SceneRenderer> makeRenderer(const std::shared_ptr<gpu::Device>& device,
                                                 std::shared_ptr<scene::Scene> scene,
                                                 std::shared_ptr<scene::Node> pointOfView) {
  auto renderer = device ? gpu::SceneRenderer::make(device) : nullptr;
  if (renderer) {
    renderer->scene = std::move(scene);
    renderer->pointOfView = std::move(pointOfView);
    // Reference images: the environment and the shadow evaluated per pixel everywhere.
    renderer->perVertexLighting = false;
  }
  return renderer;
}

void clearWeights(scene::Morpher& morpher) {
  for (std::size_t i = 0; i < morpher.targets().size(); ++i) morpher.setWeight(0, i);
}

// The panel at its own size, centred in a host at least as large as the shot.
void place(QWidget& panel, QWidget& host, QSize shot) {
  if (QLayout* layout = panel.layout()) layout->activate();
  panel.adjustSize();
  host.setFixedSize(panel.size().expandedTo(shot));
  panel.move((host.width() - panel.width()) / 2, (host.height() - panel.height()) / 2);
}

// A panel as it looks on screen, in an image of `size` points: the panel at its own size in a
// titled window, dark, on opaque sRGB white 0.17, after about half a second of the event loop; a
// panel larger than `size` is shown whole, scaled down into it.
void captureInterface(std::unique_ptr<QWidget> panel, QSize size, const fs::path& path) {
  if (!panel) return;
  const QColor background = ui::white(0.17);
  QWidget window(nullptr, Qt::Window);
  window.setAttribute(Qt::WA_QuitOnClose, false);
  window.setWindowTitle(QStringLiteral("Larkspire"));
  QPalette palette = ui::darkPalette();
  palette.setColor(QPalette::Window, background);
  window.setPalette(palette);
  window.setAutoFillBackground(true);
  panel->setParent(&window);
  QWidget& view = *panel.release();  // the window owns it now
  place(view, window, size);
  window.show();
  // Behind the other windows; the offscreen platform has no others (and no stacking).
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) window.lower();
  for (int i = 0; i < 10; ++i) {
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
    place(view, window, size);
  }
  const QImage shown = window.grab().toImage();
  window.hide();

  QImage image;
  if (!shown.isNull()) {
    const qreal ratio = shown.devicePixelRatio();
    image = QImage(size * ratio, QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(background);
    const QSize fitted = window.size().scaled(size, Qt::KeepAspectRatio).boundedTo(window.size());
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(
        QRect(QPoint((size.width() - fitted.width()) / 2, (size.height() - fitted.height()) / 2), fitted),
        shown);
  }
  QByteArray png;
  QBuffer buffer(&png);
  if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) {
    reportFailure(path.string() + " could not be captured");
    return;
  }
  writeImage(path,
             [&png](std::FILE* file) {
               return std::fwrite(png.constData(), 1, static_cast<std::size_t>(png.size()), file) ==
                      static_cast<std::size_t>(png.size());
             },
             {});
}

std::string withoutSpaces(std::string text) {
  std::erase(text, ' ');
  return text;
}

}  // namespace

void composeOverBackground(gpu::RenderedFrame& frame, const scene::Color& background) {
  if (!(background.a >= 1)) return;
  // The background in bytes as the renderer clears to it, in the frame's B, G, R order.
  auto byte = [](double c) {
    return std::isfinite(c) ? static_cast<int>(std::lround(std::clamp(c, 0.0, 1.0) * 255)) : 0;
  };
  const int under[3] = {byte(background.b), byte(background.g), byte(background.r)};
  for (std::size_t i = 0; i + 3 < frame.bgra.size(); i += 4) {
    const int missing = 255 - frame.bgra[i + 3];
    if (missing == 0) continue;
    // Premultiplied colour: the background adds what the pixel's coverage leaves.
    for (int c = 0; c < 3; ++c)
      frame.bgra[i + c] =
          static_cast<uint8_t>(std::min(255, frame.bgra[i + c] + (under[c] * missing + 127) / 255));
    frame.bgra[i + 3] = 255;
  }
}

void run(const std::string& outputDirectory, const Services& services) {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  MaskSceneManager& manager = services.sceneManager;
  FaceTrackingState& state = services.state;

  manager.switchModel(services.ghost ? CharacterModelType::cartoonGhost : state.characterModel.get());
  if (!manager.maskNode || !manager.morpher) {
    consoleLine("[MaskSnapshot] Mask not available");
    return;
  }
  const fs::path directory(outputDirectory);
  // Nothing could be written into a folder that cannot be made: one line says why, and the mode
  // ends (it has changed nothing yet).
  std::error_code made;
  fs::create_directories(directory, made);
  if (made) {
    reportFailure("cannot make the folder " + directory.string() + ": " + made.message());
    return;
  }

  manager.scene->background = scene::Color::white(0.1);
  const auto renderer = makeRenderer(services.device, manager.scene, manager.cameraNode);
  scene::Morpher& morpher = *manager.morpher;
  scene::Node& character = *manager.maskNode;

  for (const Pose& pose : poses()) {
    clearWeights(morpher);
    for (const auto& [name, weight] : pose.weights) {
      const auto target = manager.targetNameToIndex.find(asciiLowercase(name));
      if (target == manager.targetNameToIndex.end()) {
        consoleLine("[MaskSnapshot] Unknown blendshape " + std::string(name));
        continue;
      }
      morpher.setWeight(weight, static_cast<std::size_t>(target->second));
    }
    character.setEulerAngles({pose.rotation[0], pose.rotation[1], pose.rotation[2]});
    renderAndSave(renderer.get(), directory / (std::string(pose.name) + ".png"));
  }

  // The looks on the neutral front view, on the scene only: the show state keeps its look.
  clearWeights(morpher);
  character.setEulerAngles({0, 0, 0});
  const LightingSettings rememberedLook = state.lighting.get();
  const auto& looks = LightingSettings::presets();
  for (std::size_t i = 0; i < looks.size(); ++i) {
    manager.applyLighting(looks[i], state.lightIntensity.get());
    renderAndSave(renderer.get(),
                  directory / ("light_" + std::to_string(i) + "_" + withoutSpaces(looks[i].preset) + ".png"));
  }
  manager.applyLighting(LightingSettings::theatrical(), state.lightIntensity.get());

  captureInterface(std::make_unique<ui::LightingPanelView>(state), QSize(400, 480),
                   directory / "ui_lighting.png");
  captureInterface(services.makeCommandsView(), QSize(720, 600), directory / "ui_osc_commands.png");

  for (const auto& [name, weight] : wireframeWeights)
    state.blendshapes.modify([&](BlendshapeWeights& weights) { weights[std::string(name)] = weight; });
  WireframeTrackerScene& wireframe = services.wireframe;
  const auto wireframeRenderer = makeRenderer(services.device, wireframe.scene, wireframe.cameraNode);
  const TrackingDetail rememberedDetail = state.trackingDetail.get();
  for (TrackingDetail level : trackingdetail::allCases()) {
    state.trackingDetail = level;
    wireframe.update(state);
    renderAndSave(wireframeRenderer.get(),
                  directory / ("tracker_" + asciiLowercase(trackingdetail::label(level)) + ".png"),
                  " (" + std::to_string(wireframe.pointCount(level)) + " points)");
  }
  state.trackingDetail = rememberedDetail;
  state.lighting = rememberedLook;
}

}  // namespace larkspire::MaskSnapshot
