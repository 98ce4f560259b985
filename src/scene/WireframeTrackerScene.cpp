#include "scene/WireframeTrackerScene.h"

#include <cmath>
#include <map>
#include <tuple>

#include "core/FaceTrackingState.h"
#include "platform/Dispatch.h"
#include "platform/ThreadCheck.h"
#include "scene/characters/TheatricalMaskGeometry.h"
#include "scene/characters/TheatricalMaskWireframe.h"

namespace larkspire {
namespace {

namespace mask = TheatricalMaskGeometry;
using scene::Color;
using Level = TrackingDetail;

constexpr Color green = Color::rgb(0, 1, 0);
constexpr Color yellow = Color::rgb(1, 1, 0);
constexpr Color orange = Color::rgb(1, 0.5, 0);
constexpr Color magenta = Color::rgb(1, 0, 1);
constexpr Color cyan = Color::rgb(0, 1, 1);
constexpr Color white = Color::rgb(1, 1, 1);
constexpr Color red = Color::rgb(1, 0, 0);
constexpr Color gridColor = Color::rgb(0.35, 0.9, 1.0);

constexpr Color background = Color::rgb(0.05, 0.06, 0.08);
constexpr Color wireColor = Color::rgb(0, 0.88, 0.95, 0.55);
constexpr float activeWeight = 0.004f;
constexpr double positionScale = 1.5;
constexpr float gazeAcross = 0.05f;
constexpr float gazeUpDown = 0.035f;
constexpr float landmarkLift = 0.02f;

// A landmark of the side blocks: x is given for the +x side and mirrored for the other.
struct SidePoint {
  float x, y;
  Level level;
  Color color;
  double radius;
  bool pupil = false;
};

// clang-format off
const SidePoint sideBlock[] = {
    {0.40f, 0.33f, Level::simple, yellow, 0.02},          // eye centre
    {0.38f, 0.50f, Level::simple, green, 0.022},          // brow point
    {0.33f, -0.394754f, Level::simple, magenta, 0.022},   // mouth corner
    {0.14f, 0.50f, Level::standard, green, 0.016},
    {0.65f, 0.47f, Level::standard, green, 0.016},
    {0.40f, 0.376f, Level::standard, yellow, 0.018},      // top of the eye
    {0.40f, 0.274f, Level::standard, yellow, 0.018},      // bottom of the eye
    {0.47f, 0.05f, Level::standard, cyan, 0.018},
    {0.125f, -0.06f, Level::standard, orange, 0.016},
    {0.26f, 0.54f, Level::detailed, green, 0.014},
    {0.52f, 0.53f, Level::detailed, green, 0.014},
    {0.225f, 0.34f, Level::detailed, yellow, 0.013},      // inner eye corner
    {0.575f, 0.32f, Level::detailed, yellow, 0.013},      // outer eye corner
    {0.40f, 0.33f, Level::detailed, white, 0.032, true},  // pupil
    {0.17f, -0.3816688f, Level::detailed, magenta, 0.014},
    {0.17f, -0.4336676f, Level::detailed, magenta, 0.014},
    {0.5f, -0.5f, Level::detailed, cyan, 0.016},
    {0.74f, 0.5f, Level::detailed, cyan, 0.014},
    {0.3f, 0.78f, Level::detailed, green, 0.014},
    {0.3f, -0.25f, Level::detailed, cyan, 0.014},
    {0.065f, -0.085f, Level::detailed, orange, 0.012},
    {0.4f, -0.15f, Level::detailed, cyan, 0.014},
};

const SidePoint centrePoints[] = {
    {0.0f, -0.02f, Level::simple, orange, 0.026},  // nose tip
    {0.0f, -0.76f, Level::simple, red, 0.026},     // chin point
    {0.0f, -0.394f, Level::standard, magenta, 0.02},
    {0.0f, -0.43f, Level::standard, magenta, 0.02},
    {0.0f, 0.47f, Level::standard, green, 0.016},
    {0.0f, 0.85f, Level::detailed, cyan, 0.014},
    {0.0f, 0.25f, Level::detailed, orange, 0.012},
    {0.0f, -0.21f, Level::detailed, magenta, 0.012},
    {0.0f, -0.62f, Level::detailed, cyan, 0.014},
};

// The upper half of the nostril outline at 0°, 60°, 120° and 180° from the outer side, for the
// +x side.
const Point2 nostrilOutline[] = {
    {0.175f, -0.08f}, {0.15f, -0.041028854f}, {0.10000001f, -0.04102885f}, {0.075f, -0.08f}};
// clang-format on

constexpr double manyRadius = 0.01;

void addMany(std::vector<WireframeTrackerScene::Landmark>& out, Point2 p, Color color) {
  out.push_back({p, Level::many, color, manyRadius, 0});
}

void addSideOfMany(std::vector<WireframeTrackerScene::Landmark>& out, float s) {
  // Eye outline, turned by the eye's tilt about its centre.
  const float theta = -0.034906585f * s;
  const float cosT = std::cos(theta), sinT = std::sin(theta);
  for (int k = 0; k < 14; ++k) {
    const float f = static_cast<float>(k) / 14.0f;
    const float phi = (f + f) * 3.1415925f;
    const float sinPhi = std::sin(phi);
    const float u = 0.175f * std::cos(phi);
    const float v = (sinPhi >= 0 ? 0.046f : 0.056f) * sinPhi;
    addMany(out, {u * cosT - v * sinT + mask::eyeCenter.x * s, v * cosT + u * sinT + mask::eyeCenter.y},
            yellow);
  }
  for (int j = 0; j <= 8; ++j) {
    const float xb = static_cast<float>(j) * 0.07f + 0.1f;
    const float t = (xb - 0.36f) / 0.3f;
    addMany(out, {xb * s, t * t * -0.09f + 0.555f}, green);
  }
  for (Point2 p : nostrilOutline) addMany(out, {p.x * s, p.y}, orange);
}

bool visibleAt(Level landmark, Level shown) {
  return trackingdetail::rawValue(landmark) <= trackingdetail::rawValue(shown);
}

float finiteOrZero(float v) {
  return std::isfinite(v) ? v : 0.0f;
}

}  // namespace

std::vector<WireframeTrackerScene::Landmark> WireframeTrackerScene::buildLandmarks() {
  std::vector<Landmark> out;
  out.reserve(480);
  for (float s : {1.0f, -1.0f})
    for (const SidePoint& p : sideBlock)
      out.push_back({{p.x * s, p.y}, p.level, p.color, p.radius, p.pupil ? s : 0.0f});
  for (const SidePoint& p : centrePoints) out.push_back({{p.x, p.y}, p.level, p.color, p.radius, 0});

  for (float s : {1.0f, -1.0f}) addSideOfMany(out, s);
  for (int i = -6; i <= 6; ++i) {
    const float x = static_cast<float>(i) * 0.055f;
    const float a = std::fabs(x) / mask::mouthHalfWidth;
    const float q = 1.0f - a * a;
    const float m = x * (x * 0.14f) + -0.41f;
    const float root = a >= 1.0f ? 0.0f : std::sqrt(q);
    const float outer = std::sqrt(std::max(q, 0.0f));
    addMany(out, {x, m + 0.012f * root}, magenta);
    addMany(out, {x, m - 0.016f * root}, magenta);
    addMany(out, {x, m + 0.012f + 0.05f * outer}, magenta);
    addMany(out, {x, m - 0.016f - 0.07f * outer}, magenta);
  }
  for (int k = 0; k <= 5; ++k) addMany(out, {0.0f, 0.4f + static_cast<float>(k) * -0.08f}, orange);
  // The face grid: single-precision row sums, as the rows were laid out (20 rows).
  for (float y = -0.85f; y <= 0.95f; y += 0.09f)
    for (int i = -10; i <= 10; ++i) {
      const float x = static_cast<float>(i) * 0.09f;
      const Point2 p{x, y};
      if (!(std::fabs(x) < 0.837f * mask::outlineWidth(y))) continue;
      if (!(mask::eyeRadius(p) >= 1.4f)) continue;
      if (std::fabs(x) < 0.39000002f && std::fabs(y - (x * 0.14f * x + -0.41f)) < 0.07f) continue;
      addMany(out, p, gridColor);
    }
  return out;
}

WireframeTrackerScene& WireframeTrackerScene::shared() {
  static WireframeTrackerScene* instance = new WireframeTrackerScene();
  return *instance;
}

WireframeTrackerScene::WireframeTrackerScene() {
  setupScene();
  setupWireframe();
  scene->rootNode()->addChildNode(wireframeNode);
}

void WireframeTrackerScene::setupScene() {
  scene->background = background;

  auto camera = scene::Camera::make();
  camera->zNear = 0.1;
  camera->zFar = 50;
  camera->fieldOfView = 45;
  cameraNode->camera = camera;
  cameraNode->position = {0, 0, 3.2};
  scene->rootNode()->addChildNode(cameraNode);

  auto light = scene::Light::make(scene::LightType::Ambient);
  light->color = Color::white(0.6);
  auto lightNode = scene::Node::make("WireframeAmbient");
  lightNode->light = light;
  scene->rootNode()->addChildNode(lightNode);
}

void WireframeTrackerScene::setupWireframe() {
  auto geometry = mask::makeWireframeGeometry();
  auto material = scene::Material::make();
  material->name = "wireframe";
  material->fillMode = scene::FillMode::Lines;
  material->lightingModel = scene::LightingModel::Constant;
  material->diffuse = wireColor;
  material->isDoubleSided = true;
  geometry->materials = {material};
  wireframeNode->geometry = geometry;

  mask::WireframeMorpher morph = mask::makeWireframeMorpher();
  wireframeNode->morpher = morph.morpher;
  wireframeMorpher = std::move(morph.morpher);
  wireframeShapeNames = std::move(morph.names);

  landmarks = buildLandmarks();
  std::map<std::tuple<double, double, double, double, double>, std::shared_ptr<scene::Geometry>> spheres;
  for (const Landmark& lm : landmarks) {
    auto& sphere = spheres[{lm.color.r, lm.color.g, lm.color.b, lm.color.a, lm.radius}];
    if (!sphere) {
      sphere = scene::makeSphere(lm.radius, 10);
      auto m = scene::Material::make();
      m->name = "landmark";
      m->diffuse = lm.color;
      m->emission = lm.color;
      sphere->materials = {m};
    }
    auto node = scene::Node::make(sphere);
    const scene::Vec3 base{lm.pos.x, lm.pos.y, mask::height(lm.pos) + landmarkLift};
    node->position = base;
    wireframeNode->addChildNode(node);
    landmarkNodes.push_back(std::move(node));
    landmarkBase.push_back(base);
  }

  const auto& table = mask::blendShapeDisplacements();
  landmarkShift_.reserve(table.size() * landmarks.size());
  for (const mask::BlendShapeDisplacement& entry : table)
    for (const Landmark& lm : landmarks)
      landmarkShift_.push_back(entry.displacement(lm.pos, mask::isLowerJaw(lm.pos)));
}

void WireframeTrackerScene::update(const FaceTrackingState& from) {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  // Non-finite numbers from a faulty source count as 0, so that one bad value cannot send the
  // whole preview off to infinity.
  const Vec3f r = from.headRotation();
  const Vec3f p = from.headPosition();
  wireframeNode->setEulerAngles({finiteOrZero(r.x), finiteOrZero(r.y), finiteOrZero(r.z)});
  wireframeNode->position =
      scene::Vec3{finiteOrZero(p.x), finiteOrZero(p.y), finiteOrZero(p.z)} * positionScale;

  const TrackingDetail level = from.trackingDetail();
  if (appliedLevel != level) {
    appliedLevel = level;
    for (std::size_t i = 0; i < landmarks.size(); ++i)
      landmarkNodes[i]->isHidden = !visibleAt(landmarks[i].level, level);
  }

  const BlendshapeWeights& weights = from.blendshapes();
  auto weightOf = [&](std::string_view name) {
    auto it = weights.find(name);
    return it == weights.end() ? 0.0f : finiteOrZero(it->second);
  };

  // The shape names are the table's names in table order, so one look-up serves the morph weight
  // and the landmark displacement.
  struct Active {
    std::size_t entry;
    float weight;
  };
  std::vector<Active> active;
  active.reserve(wireframeShapeNames.size());
  for (std::size_t e = 0; e < wireframeShapeNames.size(); ++e) {
    const float w = weightOf(wireframeShapeNames[e]);
    if (wireframeMorpher) wireframeMorpher->setWeight(static_cast<double>(w), e);
    if (w > activeWeight) active.push_back({e, w});
  }

  const std::size_t count = landmarks.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Landmark& lm = landmarks[i];
    if (!visibleAt(lm.level, level)) continue;
    Vec3f d{};
    for (const Active& a : active) {
      const Vec3f f = landmarkShift_[a.entry * count + i];
      d.x += f.x * a.weight;
      d.y += f.y * a.weight;
      d.z += f.z * a.weight;
    }
    if (lm.gazeSide != 0) {
      const bool left = lm.gazeSide > 0;
      const float out = weightOf(left ? "eyeLookOutLeft" : "eyeLookOutRight");
      const float in = weightOf(left ? "eyeLookInLeft" : "eyeLookInRight");
      const float up = weightOf(left ? "eyeLookUpLeft" : "eyeLookUpRight");
      const float down = weightOf(left ? "eyeLookDownLeft" : "eyeLookDownRight");
      d.x += lm.gazeSide * gazeAcross * (out - in);
      d.y += (up - down) * gazeUpDown;
    }
    landmarkNodes[i]->position = landmarkBase[i] + scene::Vec3{d.x, d.y, d.z};
  }
}

int WireframeTrackerScene::pointCount(TrackingDetail level) const {
  int n = 0;
  for (const Landmark& lm : landmarks) n += visibleAt(lm.level, level) ? 1 : 0;
  return n;
}

}  // namespace larkspire
