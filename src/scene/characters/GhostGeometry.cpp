#include "scene/characters/GhostGeometry.h"

namespace larkspire::GhostGeometry {

MeshData buildMeshData(int threadLimit) {
  const Topology& topo = topology();
  const int n = topo.frontCount();
  // A target's front takes the rest point's height, so one height array serves every target.
  std::vector<float> heights(n);
  for (int k = 0; k < n; ++k) heights[k] = height(topo.rest[k]);

  MeshData mesh;
  std::vector<Vec3f> front(n);
  for (int k = 0; k < n; ++k) front[k] = {topo.rest[k].x, topo.rest[k].y, heights[k]};
  mesh.neutral = assemble(front);
  mesh.uvs = makeUVs();
  mesh.colors = makeColors();

  const auto& table = blendShapeDisplacements();
  mesh.targets = characters::buildMorphTargets(
      mesh.neutral, topo.allIndices, normalFallbackLength, characters::entryNames(table),
      [&](int target) {
        return assemblePositions(
            characters::displacedFront(topo.rest, topo.isLowerLip, heights, table[target].displacement));
      },
      0, {}, threadLimit);
  return mesh;
}

// ---------------------------------------------------------------------------------------------
// Scene packaging

namespace {

const characters::SharedSources& sharedSources() {
  static const characters::SharedSources cached = characters::shareSources(buildMeshData());
  return cached;
}

std::shared_ptr<scene::Material> physicallyBased(const char* name, scene::Color diffuse, double roughness) {
  auto m = scene::Material::make();
  m->name = name;
  m->lightingModel = scene::LightingModel::PhysicallyBased;
  m->diffuse = diffuse;
  m->roughness = roughness;
  m->metalness = 0;
  return m;
}

std::shared_ptr<scene::Material> constant(const char* name, scene::Color diffuse) {
  auto m = scene::Material::make();
  m->name = name;
  m->lightingModel = scene::LightingModel::Constant;
  m->diffuse = diffuse;
  return m;
}

// A primitive's node with its one material.
std::shared_ptr<scene::Node> primitiveNode(std::shared_ptr<scene::Geometry> geometry,
                                           std::shared_ptr<scene::Material> material, std::string name = {}) {
  geometry->materials = {std::move(material)};
  return scene::Node::make(std::move(geometry), std::move(name));
}

// π/2 in single precision, as the ghost's quarter turns are given.
constexpr double quarterTurn = static_cast<double>(1.5707963f);

}  // namespace

const std::vector<std::shared_ptr<const scene::GeometryElement>>& elements() {
  static const characters::ElementList cached = [] {
    const Topology& topo = topology();
    return characters::triangleElements(
        {topo.frontIndices, topo.rimIndices, topo.backIndices, topo.bodyBackIndices});
  }();
  return cached;
}

std::vector<std::shared_ptr<scene::Material>> makeMaterials() {
  auto sheet = physicallyBased("sheet", scene::Color::white(0.96), 0.28);
  auto inner = physicallyBased("inner", scene::Color::white(0.03), 0.9);
  auto doubleSided = sheet->copy();
  doubleSided->isDoubleSided = true;
  return {sheet, sheet, inner, doubleSided};
}

std::shared_ptr<scene::Node> createEyeballNode(bool isLeft) {
  auto eye = scene::Node::make(isLeft ? "LeftEye" : "RightEye");
  eye->addChildNode(primitiveNode(scene::makeSphere(0.146, 48),
                                  physicallyBased("sclera", scene::Color::white(0.98), 0.15)));

  // Iris and pupil are flat discs facing +z; the catch-light sits on the same side (+x) in both
  // eyes, so both highlights agree.
  auto frontGroup = scene::Node::make();
  frontGroup->position = {0, 0, 0.14};
  auto iris = primitiveNode(scene::makeCylinder(0.07, 0.006),
                            physicallyBased("iris", scene::Color::rgb(0.22, 0.56, 0.08), 0.2));
  iris->setRotation({1, 0, 0}, quarterTurn);
  iris->position = {0, 0, 0.002};
  auto pupil =
      primitiveNode(scene::makeCylinder(0.044, 0.008), physicallyBased("pupil", scene::Color::black(), 0.1));
  pupil->setRotation({1, 0, 0}, quarterTurn);
  pupil->position = {0, 0, 0.004};
  auto catchLight = primitiveNode(scene::makeSphere(0.018), constant("catch-light", scene::Color::white(1)));
  catchLight->position = {0.02, 0.014, 0.008};
  frontGroup->addChildNode(iris);
  frontGroup->addChildNode(pupil);
  frontGroup->addChildNode(catchLight);
  eye->addChildNode(frontGroup);
  return eye;
}

CharacterBuild createGhostNode() {
  auto root = scene::Node::make("GhostRoot");

  const characters::SharedSources& shared = sharedSources();
  auto body = scene::Geometry::make(shared.neutral, elements());
  body->name = "GhostBody";
  body->materials = makeMaterials();
  characters::MorphSet morphs = characters::makeMorphSet(shared, elements());
  auto bodyNode = scene::Node::make(body, "GhostBody");
  bodyNode->morpher = morphs.morpher;
  root->addChildNode(bodyNode);

  for (bool isLeft : {true, false}) {
    const Point2 centre = isLeft ? leftEyeCenter : rightEyeCenter;
    auto eye = createEyeballNode(isLeft);
    eye->position = {centre.x, centre.y, 0.285};
    root->addChildNode(eye);
  }

  // A dark capsule lying along x behind the mouth, seen through the open slit.
  auto backing = primitiveNode(scene::makeCapsule(0.14, 0.52),
                               constant("mouth backing", scene::Color::white(0.01)), "MouthCavityBacking");
  backing->setEulerAngles({0, 0, quarterTurn});
  backing->position = {0, -0.15, 0.25};
  root->addChildNode(backing);

  CharacterBuild build;
  build.node = root;
  build.morpher = std::move(morphs.morpher);
  build.targetMap = std::move(morphs.targetMap);
  return build;
}

}  // namespace larkspire::GhostGeometry
