#include "gpu/FrameSnapshot.h"

#include <algorithm>
#include <cmath>

namespace larkspire::gpu {

namespace {

constexpr std::size_t maxLights = 8;
// Light intensity that shows a white surface at its albedo.
constexpr double fullIntensity = 1000.0;

void addLight(const scene::Light& light, const scene::Mat4& world, FrameSnapshot& frame) {
  // Any non-finite number turns this light off for the frame.
  if (!finite(light.intensity) || !finite(light.color)) return;
  const scene::Color c = light.color.linear();
  const double scale = light.intensity / fullIntensity;
  const scene::Vec3 radiance{c.r * scale, c.g * scale, c.b * scale};
  if (!finite(radiance)) return;
  if (light.type == scene::LightType::Ambient) {
    frame.ambient = frame.ambient + radiance;
    return;
  }
  const scene::Vec3 position = world.transformPoint({0, 0, 0});
  const scene::Vec3 direction = scene::normalized(world.transformDirection({0, 0, -1}), {0, 0, 0});
  if (!finite(position)) return;
  FrameLight fl{};
  fl.radiance = radiance;
  fl.position = position;
  fl.direction = direction;
  switch (light.type) {
    case scene::LightType::Omni:
      fl.type = FrameLightType::Omni;
      break;
    case scene::LightType::Directional:
      fl.type = FrameLightType::Directional;
      break;
    case scene::LightType::Spot:
      fl.type = FrameLightType::Spot;
      break;
    case scene::LightType::Ambient:
      return;
  }
  if (fl.type != FrameLightType::Omni && scene::length(direction) == 0) return;
  if (fl.type == FrameLightType::Spot) {
    if (!finite(light.spotInnerAngle) || !finite(light.spotOuterAngle)) return;
    const double outer = std::clamp(light.spotOuterAngle, 0.0, 360.0);
    const double inner = std::clamp(light.spotInnerAngle, 0.0, outer);
    fl.cosOuter = std::cos(outer * M_PI / 360.0);
    fl.cosInner = std::cos(inner * M_PI / 360.0);
    // A spot's intensity is a flux spread into its cone: the narrower the cone, the brighter
    // it is on its axis. 4π/Ω is 1 for a cone that fills the whole sphere.
    const double solidAngle = 2 * M_PI * (1 - fl.cosOuter);
    if (!(solidAngle > 1e-9)) return;  // a cone of no width lights nothing
    fl.radiance = fl.radiance * (4 * M_PI / solidAngle);
  }
  if (frame.lights.size() >= maxLights) return;
  if (fl.type == FrameLightType::Spot && light.castsShadow && !frame.shadowLight) {
    frame.shadowLight = light;
    frame.shadowLightWorld = world;
    fl.castsShadowMap = true;
  }
  frame.lights.push_back(fl);
}

void addGeometry(const scene::Node& node, const scene::Mat4& world, double opacity, FrameSnapshot& frame) {
  const scene::Geometry& geometry = *node.geometry;
  NodeSnapshot n;
  n.geometry = node.geometry;
  n.positions = geometry.sourcePtr(scene::Semantic::Vertex);
  if (!n.positions) return;
  n.normals = geometry.sourcePtr(scene::Semantic::Normal);
  n.colors = geometry.sourcePtr(scene::Semantic::Color);
  n.elements = geometry.elements;
  n.materials.reserve(geometry.elements.size());
  for (std::size_t i = 0; i < geometry.elements.size(); ++i) {
    const auto& materials = geometry.materials;
    const scene::Material* m = materials.empty() ? nullptr : materials[i % materials.size()].get();
    n.materials.push_back(m ? std::optional<scene::Material>(*m) : std::nullopt);
  }
  if (node.morpher && !node.morpher->targets().empty()) {
    n.morpher = node.morpher;
    n.morph = node.morpher->deltas(geometry);
    n.weights = node.morpher->weights();
  }
  n.world = world;
  n.normalMatrix = world.inverted().upperLeft().transposed();
  n.opacity = opacity;
  n.mirrored = world.determinant3() < 0;
  frame.nodes.push_back(std::move(n));
}

void collect(const std::shared_ptr<scene::Node>& node, const scene::Mat4& parentWorld, double parentOpacity,
             FrameSnapshot& frame) {
  if (!node || node->isHidden) return;
  const scene::Mat4 world = parentWorld * node->transform();
  const double opacity = parentOpacity * std::clamp(finiteOr(node->opacity, 1.0), 0.0, 1.0);
  const bool worldOk = finite(world);
  if (worldOk && node->light) addLight(*node->light, world, frame);
  if (worldOk && node->geometry && opacity > 0) addGeometry(*node, world, opacity, frame);
  for (const auto& child : node->childNodes()) collect(child, world, opacity, frame);
}

}  // namespace

FrameSnapshot captureFrame(const scene::Scene* scene, const scene::Node* pointOfView, const Viewport& vp,
                           const RenderPassColorAttachment& attachment, int samples, bool perVertexLighting) {
  FrameSnapshot frame;
  frame.target = attachment.texture;
  frame.viewport = vp;
  frame.samples = samples;
  frame.perVertexLighting = perVertexLighting;
  frame.store = attachment.storeAction == StoreAction::Store;

  // Camera.
  scene::Mat4 cameraWorld;
  scene::Camera camera;
  if (pointOfView) {
    cameraWorld = pointOfView->worldTransform();
    if (pointOfView->camera) camera = *pointOfView->camera;
  }
  const double aspect = static_cast<double>(vp.width) / vp.height;
  double zNear = finiteOr(camera.zNear, 1.0), zFar = finiteOr(camera.zFar, 100.0);
  if (!(zNear > 0)) zNear = 0.001;
  if (!(zFar > zNear)) zFar = zNear * 1000;
  const double fov = std::clamp(finiteOr(camera.fieldOfView, 60.0), 0.01, 179.0);
  scene::Mat4 flipY;
  flipY.at(1, 1) = -1;
  frame.view = cameraWorld.inverted();
  frame.viewProjection = flipY * scene::Mat4::perspective(fov, aspect, zNear, zFar) * frame.view;
  frame.cameraPosition = cameraWorld.transformPoint({0, 0, 0});
  frame.cameraOk = finite(frame.viewProjection) && finite(frame.cameraPosition);

  // Clear colour, in the textures' B,G,R,A channel order.
  std::optional<scene::Color> background = scene ? scene->background : std::nullopt;
  if (background) {
    const scene::Color b = finiteOr(*background, scene::Color::clear());
    const double a = std::clamp(b.a, 0.0, 1.0);
    frame.clear = {static_cast<float>(std::clamp(b.b, 0.0, 1.0) * a),
                   static_cast<float>(std::clamp(b.g, 0.0, 1.0) * a),
                   static_cast<float>(std::clamp(b.r, 0.0, 1.0) * a), static_cast<float>(a)};
  } else if (attachment.loadAction == LoadAction::Load) {
    frame.load = true;
  } else {
    const ClearColor& c = attachment.clearColor;
    frame.clear = {static_cast<float>(finiteOr(c.blue, 0)), static_cast<float>(finiteOr(c.green, 0)),
                   static_cast<float>(finiteOr(c.red, 0)), static_cast<float>(finiteOr(c.alpha, 0))};
  }

  if (scene) {
    frame.environment = scene->lightingEnvironment.image;
    frame.environmentIntensity = scene->lightingEnvironment.intensity;
    if (frame.cameraOk) collect(scene->rootNode(), scene::Mat4{}, 1.0, frame);
  }
  return frame;
}

}  // namespace larkspire::gpu
