#pragma once
// The scene layer: nodes, geometry, materials, morpher, lights, camera and scene, shaped after
// SceneKit so that each scene call of the program maps to one call here. Plain data, no GL: the
// types can be built and inspected without a GPU. SceneRenderer.h draws them.
//
// Conventions
// - Units: scene units (the character is about 2 units tall). Right-handed, y up; the default
//   camera sits on +z and looks along −z. A node's "front" is its −z axis (lookAt, lights, camera).
// - Angles: node Euler angles and rotations in radians; camera field of view and spot cone angles
//   in degrees. Euler angles (pitch x, yaw y, roll z) give R = Rx(pitch)·Ry(yaw)·Rz(roll) through
//   the one helper eulerRotation() in SceneMath.h.
// - World transform of a node: parent world · T(position) · R · S(scale).
// - Colours: a Color (material diffuse/emission, light colour, background) holds sRGB-encoded
//   components as the program states them; the renderer linearises them. Vertex colours in a
//   GeometrySource are linear and multiply the diffuse colour. The rendered output is
//   sRGB-encoded with premultiplied alpha.
// - Light intensity: 1000 = 100 % for directional, omni and ambient lights and the environment (a
//   white surface facing a 1000 light at normal incidence shows its albedo). A spot light's
//   intensity is a flux spread into its cone: its on-axis radiance is (intensity / 1000) × 4π / Ω,
//   Ω = 2π(1 − cos(outer / 2)). Spot inner/outer angles are full apertures. No distance attenuation.
// - Opacity multiplies down the node tree; a hidden node hides its subtree.
// - Threading: a scene is used from one thread at a time (the main thread); the renderer reads
//   it while encoding a frame and keeps nothing that the caller changes afterwards.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scene/graph/SceneMath.h"

namespace larkspire::scene {

// An sRGB-encoded colour with straight alpha.
struct Color {
  double r = 0, g = 0, b = 0, a = 1;

  static constexpr Color rgb(double r, double g, double b, double a = 1) { return {r, g, b, a}; }
  static constexpr Color white(double w, double a = 1) { return {w, w, w, a}; }
  static constexpr Color clear() { return {0, 0, 0, 0}; }
  static constexpr Color black() { return {0, 0, 0, 1}; }

  // RGB decoded to linear light (sign kept for components below 0); alpha unchanged.
  Color linear() const;
  bool operator==(const Color&) const = default;
};

// The sRGB transfer function decoded on one component (sign-preserving outside 0…1).
double srgbToLinear(double c);

// ---------------------------------------------------------------------------------------------
// Geometry

enum class Semantic { Vertex, Normal, Color, TexCoord };

// One per-vertex attribute stream, tightly packed floats (componentsPerVector per vertex).
// Vertex and Normal: 3 components. TexCoord: 2. Color: 3 (alpha 1) or 4, linear RGB(A).
struct GeometrySource {
  Semantic semantic = Semantic::Vertex;
  int componentsPerVector = 3;
  std::vector<float> data;

  std::size_t vectorCount() const {
    return componentsPerVector > 0 ? data.size() / static_cast<std::size_t>(componentsPerVector) : 0;
  }

  static std::shared_ptr<GeometrySource> make(Semantic semantic, std::vector<float> data,
                                              int componentsPerVector);
  static std::shared_ptr<GeometrySource> vertices(const std::vector<Vec3f>& positions);
  static std::shared_ptr<GeometrySource> normals(const std::vector<Vec3f>& normals);
  static std::shared_ptr<GeometrySource> texcoords(const std::vector<Vec2f>& uvs);
  static std::shared_ptr<GeometrySource> colors(const std::vector<Vec3f>& rgb);
  static std::shared_ptr<GeometrySource> colors(const std::vector<Vec4f>& rgba);
};

enum class PrimitiveType { Triangles, Lines };

// Int32 index list: triangles (3 per primitive, counter-clockwise front faces) or lines (2).
struct GeometryElement {
  PrimitiveType primitiveType = PrimitiveType::Triangles;
  std::vector<int32_t> indices;

  std::size_t primitiveCount() const {
    return primitiveType == PrimitiveType::Triangles ? indices.size() / 3 : indices.size() / 2;
  }

  static std::shared_ptr<GeometryElement> make(std::vector<int32_t> indices,
                                               PrimitiveType type = PrimitiveType::Triangles);
};

enum class LightingModel { PhysicallyBased, Constant };
enum class FillMode { Fill, Lines };

// Surface description. Material identity matters (several elements may share one object).
struct Material {
  std::string name;
  LightingModel lightingModel = LightingModel::PhysicallyBased;
  Color diffuse = Color::white(1);
  Color emission = Color::black();  // added after lighting; black = none
  double roughness = 0.5;
  double metalness = 0;
  double transparency = 1;  // 1 = opaque; multiplies the alpha
  bool isDoubleSided = false;
  FillMode fillMode = FillMode::Fill;
  bool writesToDepthBuffer = true;
  bool readsFromDepthBuffer = true;
  bool usesVertexColors = true;  // a Color source, when present, multiplies the diffuse colour

  static std::shared_ptr<Material> make() { return std::make_shared<Material>(); }
  // A value copy with a new identity.
  std::shared_ptr<Material> copy() const { return std::make_shared<Material>(*this); }
};

// Sources plus elements; element i is drawn with materials[i % materials.size()].
// Morph targets are geometries too (usually with vertex and normal sources only, no elements).
struct Geometry {
  std::string name;
  std::vector<std::shared_ptr<const GeometrySource>> sources;
  std::vector<std::shared_ptr<const GeometryElement>> elements;
  std::vector<std::shared_ptr<Material>> materials;

  static std::shared_ptr<Geometry> make(std::vector<std::shared_ptr<const GeometrySource>> sources,
                                        std::vector<std::shared_ptr<const GeometryElement>> elements);
  // The first source of that semantic, or nullptr.
  const GeometrySource* source(Semantic semantic) const;
  std::shared_ptr<const GeometrySource> sourcePtr(Semantic semantic) const;
  std::size_t vertexCount() const;
  // The first material, or nullptr (SceneKit's `firstMaterial`).
  Material* firstMaterial() const { return materials.empty() ? nullptr : materials.front().get(); }
};

// ---------------------------------------------------------------------------------------------
// Morpher

enum class MorpherCalculationMode { Normalized = 0, Additive = 1 };

// The sparse differences of a morpher's targets from one base geometry: per target, the vertices
// whose position or normal differs, with the differences. Immutable once made, so a render lane can
// morph from it while the morpher changes on the main thread.
struct MorphDeltas {
  struct Target {
    std::vector<uint32_t> index;
    std::vector<Vec3f> dPosition;
    std::vector<Vec3f> dNormal;
  };
  std::vector<Target> targets;
};

// Blends the base geometry's positions and normals towards its targets.
// Normalized: P = B + Σ wᵢ·(Tᵢ − B). Additive: P = B + Σ wᵢ·Tᵢ. Normals are blended the same way
// and renormalised (the base normal where the blend has no length). Weights are not clamped; a
// non-finite weight counts as 0. Only vertex and normal sources are morphed; the rest (texture
// coordinates, colours, elements) always come from the base.
class Morpher {
 public:
  MorpherCalculationMode calculationMode = MorpherCalculationMode::Normalized;

  static std::shared_ptr<Morpher> make() { return std::make_shared<Morpher>(); }

  // Replaces the targets; every weight becomes 0.
  void setTargets(std::vector<std::shared_ptr<const Geometry>> targets);
  const std::vector<std::shared_ptr<const Geometry>>& targets() const { return targets_; }

  // Weight first, as in setWeight:forTargetAtIndex:. An index out of range is ignored.
  void setWeight(double weight, std::size_t targetIndex);
  // 0 for an index out of range.
  double weight(std::size_t targetIndex) const;
  const std::vector<double>& weights() const { return weights_; }

  // Increases whenever a weight or the target list changes (the renderer re-uploads then).
  uint64_t generation() const { return generation_; }

  // Morphed positions and normals of `base` (one per base vertex). Targets whose vertex count
  // differs from the base are skipped. Uses sparse deltas prepared on first use for this base.
  void evaluate(const Geometry& base, std::vector<Vec3f>& positions, std::vector<Vec3f>& normals) const;

  // The sparse deltas of the targets from `base`, made on first use and again after the targets,
  // the mode or the base's sources change. Same thread as the other calls.
  std::shared_ptr<const MorphDeltas> deltas(const Geometry& base) const;
  // The morph of the base sources with `weights` (one per target of `deltas`), as evaluate()
  // gives it. Pure: any thread.
  static void evaluate(const MorphDeltas& deltas, const GeometrySource* basePositions,
                       const GeometrySource* baseNormals, const std::vector<double>& weights,
                       std::vector<Vec3f>& positions, std::vector<Vec3f>& normals);

 private:
  std::vector<std::shared_ptr<const Geometry>> targets_;
  std::vector<double> weights_;
  uint64_t generation_ = 0;

  mutable const GeometrySource* preparedPositions_ = nullptr;
  mutable const GeometrySource* preparedNormals_ = nullptr;
  mutable MorpherCalculationMode preparedMode_ = MorpherCalculationMode::Normalized;
  mutable uint64_t preparedTargetsGeneration_ = ~uint64_t{0};
  mutable std::shared_ptr<const MorphDeltas> deltas_;
  uint64_t targetsGeneration_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Lights and camera

enum class LightType { Ambient, Omni, Directional, Spot };

struct Light {
  LightType type = LightType::Omni;
  Color color = Color::white(1);
  double intensity = 1000;     // 1000 = 100 % (a spot's is spread into its cone, see above)
  double spotInnerAngle = 0;   // degrees, full aperture of the fully lit cone
  double spotOuterAngle = 45;  // degrees, full aperture where the light reaches 0
  bool castsShadow = false;    // honoured for spot and directional lights
  int shadowMapSize = 2048;    // square shadow map, texels per side
  int shadowSampleCount = 1;
  double shadowRadius = 3;                  // PCF radius in shadow-map texels
  Color shadowColor = Color{0, 0, 0, 0.5};  // alpha = darkness of a full shadow
  double zNear = 1;                         // shadow camera range
  double zFar = 100;

  static std::shared_ptr<Light> make(LightType type) {
    auto light = std::make_shared<Light>();
    light->type = type;
    return light;
  }
};

struct Camera {
  double zNear = 1;
  double zFar = 100;
  double fieldOfView = 60;  // degrees, vertical

  static std::shared_ptr<Camera> make() { return std::make_shared<Camera>(); }
  // Projection for a viewport of the given aspect (width / height).
  Mat4 projection(double aspect) const { return Mat4::perspective(fieldOfView, aspect, zNear, zFar); }
};

// ---------------------------------------------------------------------------------------------
// Node

class Node : public std::enable_shared_from_this<Node> {
 public:
  std::string name;
  Vec3 position;
  Vec3 scale{1, 1, 1};
  double opacity = 1;
  bool isHidden = false;
  bool castsShadow = true;
  std::shared_ptr<Geometry> geometry;
  std::shared_ptr<Morpher> morpher;
  std::shared_ptr<Light> light;
  std::shared_ptr<Camera> camera;

  static std::shared_ptr<Node> make(std::string name = {});
  static std::shared_ptr<Node> make(std::shared_ptr<Geometry> geometry, std::string name = {});

  // Orientation: Euler angles and axis–angle rotation are two views of one orientation; the
  // last write wins. eulerAngles() returns exactly what setEulerAngles stored.
  const Vec3& eulerAngles() const { return eulerAngles_; }
  void setEulerAngles(const Vec3& angles);
  // Rotation of `angle` radians about `axis` (SceneKit's `rotation`).
  void setRotation(const Vec3& axis, double angle);
  const Mat3& rotationMatrix() const { return rotation_; }
  void setRotationMatrix(const Mat3& r);
  // Turns the node so that its −z axis points at `target` (in the parent's space) with
  // `worldUp` as up. Nothing happens when the target coincides with the position.
  void lookAt(const Vec3& target, const Vec3& worldUp = {0, 1, 0});

  // Tree. addChildNode detaches `child` from its previous parent first; adding a node to itself
  // or to one of its descendants is ignored.
  void addChildNode(const std::shared_ptr<Node>& child);
  void removeFromParentNode();
  const std::vector<std::shared_ptr<Node>>& childNodes() const { return children_; }
  std::shared_ptr<Node> parent() const { return parent_.lock(); }
  // First child with that name, depth-first in child order when `recursively`.
  std::shared_ptr<Node> childNode(std::string_view withName, bool recursively) const;

  // T(position)·R·S(scale).
  Mat4 transform() const;
  Mat4 worldTransform() const;
  // World position of the node's origin.
  Vec3 worldPosition() const { return worldTransform().transformPoint({0, 0, 0}); }

 private:
  Vec3 eulerAngles_;
  Mat3 rotation_;
  std::weak_ptr<Node> parent_;
  std::vector<std::shared_ptr<Node>> children_;
};

// ---------------------------------------------------------------------------------------------
// Scene

// RGBA8 image, sRGB-encoded, rows top-first (row 0 is the top of the picture).
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4

  static std::shared_ptr<Image> make(int width, int height);  // transparent black
};

// An image taken as a latitude–longitude map of the surroundings (top row = straight up); it
// lights physically based materials (diffuse and specular) scaled by `intensity`. It is never
// drawn as background.
struct LightingEnvironment {
  std::shared_ptr<const Image> image;
  double intensity = 1;
};

class Scene {
 public:
  Scene() : rootNode_(Node::make()) {}
  static std::shared_ptr<Scene> make() { return std::make_shared<Scene>(); }

  const std::shared_ptr<Node>& rootNode() const { return rootNode_; }
  // Fills the frame before drawing; none = the render pass's clear colour. Color::clear()
  // gives a transparent background (alpha 0).
  std::optional<Color> background;
  LightingEnvironment lightingEnvironment;

 private:
  std::shared_ptr<Node> rootNode_;
};

// ---------------------------------------------------------------------------------------------
// Primitives: y-axis aligned, centred at the origin, with normals and texture coordinates, one
// default material (physically based, white).

// UV sphere: segmentCount around, segmentCount / 2 rings.
std::shared_ptr<Geometry> makeSphere(double radius, int segmentCount = 48);
// Capped cylinder of total height `height`.
std::shared_ptr<Geometry> makeCylinder(double radius, double height, int radialSegmentCount = 48);
// Capsule of total height `height` including both hemispherical caps (clamped to ≥ 2·capRadius).
std::shared_ptr<Geometry> makeCapsule(double capRadius, double height, int radialSegmentCount = 48,
                                      int capSegmentCount = 24);

}  // namespace larkspire::scene
