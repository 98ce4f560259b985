#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "scene/characters/CharacterBuild.h"
#include "scene/characters/CharacterPackaging.h"
#include "scene/characters/DisplacementTable.h"
#include "scene/characters/GeometryTypes.h"
#include "scene/graph/Scene.h"

namespace larkspire {

// The theatrical mask, built from formulas: outline, height field, holes, shell, colours and the
// 43 morph targets. Everything here is pure single-precision arithmetic with no state beyond the
// process-wide caches, so any thread may call it.
namespace TheatricalMaskGeometry {

inline constexpr Point2 eyeCenter{0.40f, 0.33f};
inline constexpr Point2 noseTip{0.0f, -0.02f};
inline constexpr Point2 chinPoint{0.0f, -0.76f};
inline constexpr Point2 browPoint{0.38f, 0.50f};
inline constexpr float mouthY = -0.41f;
inline constexpr float mouthHalfWidth = 0.33f;
inline constexpr float mouthBend = 0.14f;

// Construction grid: rows top to bottom, columns from -x to +x; grid index row * gridColumns + column.
inline constexpr int gridRows = 191;
inline constexpr int gridColumns = 161;
inline constexpr int gridCount = gridRows * gridColumns;
// The row that lies on the mouth line; the cells below it get their own duplicate upper corners.
inline constexpr int mouthRow = 136;
// The back sheet lies this far behind the front along the rest normals.
inline constexpr float shellThickness = 0.045f;
// A summed smooth normal no longer than this becomes (0, 0, 1).
inline constexpr float normalFallbackLength = 1e-8f;

struct EyeDistance {
  float distance = 0;  // outward distance from the eye ellipse, 0 inside it
  float v = 0;         // local coordinate across the eye
};

// Outline profile w(y0): 1 on y0 = 0.15, 0 at y0 = 1.05 and y0 = -1.0. Half width is 0.93 * w.
float outlineWidth(float y0);
// Grid point of row i, column j (before any hole snap), and its texture coordinate.
Point2 gridPoint(int row, int column);
Point2 gridUV(int row, int column);

// Radial measures of the eye and nostril ellipses on the point's side; < 1 is inside the opening.
float eyeRadius(Point2 p);
float nostrilRadius(Point2 p);

float height(Point2 p);
EyeDistance eyeRadialDistance(Point2 p);
float lidFoldSculpt(Point2 p);
float concavity(Point2 p, float radius);
float occlusion(Point2 p);
Point2 snapToEye(Point2 p);
Point2 snapToNostril(Point2 p);
bool isLowerJaw(Point2 p);

struct Topology {
  std::vector<Point2> rest;
  std::vector<Vec3f> restNormals;
  std::vector<Point2> uvs;
  std::vector<bool> isLowerLip;
  std::vector<int32_t> frontIndices;
  std::vector<int32_t> rimIndices;
  std::vector<int32_t> backIndices;
  std::vector<int32_t> allIndices;
  std::vector<int32_t> rimSource;

  int frontCount() const { return static_cast<int>(rest.size()); }
  int rimCount() const { return static_cast<int>(rimSource.size()); }
  int vertexCount() const { return 2 * frontCount() + 2 * rimCount(); }
};

// What the construction did along the way; the mesh tests compare these with the known counts.
struct TopologyCounts {
  int mouthCopies = 0;
  int droppedTriangles = 0;  // centroid inside an eye or nostril opening
  int keptTriangles = 0;     // after the hole drop
  int eyeSnaps = 0;
  int nostrilSnaps = 0;
  int degenerateTriangles = 0;
  int boundaryEdges = 0;
};

Topology buildTopology(TopologyCounts* counts = nullptr);
// The one topology of the process, built on first use.
const Topology& topology();

// Positions and normals in the layout front N | back N | rim front R | rim back R.
using ShellArrays = characters::ShellArrays;

std::vector<Vec3f> neutralFront();
ShellArrays assemble(std::span<const Vec3f> front);
std::vector<Vec3f> smoothNormals(std::span<const Vec3f> positions, std::span<const int32_t> indices);
std::vector<Point2> makeUVs();
std::vector<Vec3f> makeColors();
// Grey of a rim vertex: dark along the mouth slit, darker round the eyes, plaster elsewhere.
float rimShade(Point2 p);

// Plain description of the three shell materials (front, rim, back); colours are sRGB-encoded.
struct MaterialData {
  Vec3f diffuse;
  float alpha = 1;
  float roughness = 0;
  float metalness = 0;
  bool doubleSided = false;
};
std::array<MaterialData, 3> materialData();

using DisplacementFunction = characters::DisplacementFunction;
using BlendShapeDisplacement = characters::BlendShapeDisplacement;
// The 43 target entries; the morph-target index is the position in this list.
const std::vector<BlendShapeDisplacement>& blendShapeDisplacements();

float upperLipBand(Point2 p, bool lower);
float lowerLipBand(Point2 p, bool lower);
float jawWeight(Point2 p, bool lower);
float upperLidWeight(Point2 p, float side);
float lowerLidWeight(Point2 p, float side);

using MorphTargetArrays = characters::MorphTargetArrays;
// Every immutable array of a mask build. The scene node wraps these; they never change.
using MeshData = characters::CharacterMeshData;
// The same for any `threadLimit` (0: all threads).
MeshData buildMeshData(int threadLimit = 0);

// Scene packaging. The elements are built once and shared by the neutral geometry and every
// morph target of every build.
const std::vector<std::shared_ptr<const scene::GeometryElement>>& elements();
std::vector<std::shared_ptr<scene::Material>> makeMaterials();

// A new mask: node "TheatricalMask" with its geometry and a normalized morpher of the 43 targets
// (all weights 0), and the name map. Every call returns new nodes, geometries, materials and
// morpher; the immutable vertex data behind them is computed once per process and shared.
CharacterBuild createTheatricalMaskNode();

}  // namespace TheatricalMaskGeometry
}  // namespace larkspire
