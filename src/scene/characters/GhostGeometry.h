#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "scene/characters/CharacterBuild.h"
#include "scene/characters/CharacterPackaging.h"
#include "scene/characters/DisplacementTable.h"
#include "scene/characters/GeometryTypes.h"
#include "scene/graph/Scene.h"

namespace larkspire {

// The cartoon ghost, built from formulas: a round head flaring into a wavy skirt, a mouth slit,
// two round eye holes, a thin shell under the front sheet and a body back stitched to its outline;
// 44 morph targets, two eyeballs and a dark mouth backing. The arrays are pure single-precision
// arithmetic kept once per process; every build wraps them in new scene objects.
namespace GhostGeometry {

inline constexpr Point2 leftEyeCenter{0.28f, 0.36f};
inline constexpr Point2 rightEyeCenter{-0.28f, 0.36f};
inline constexpr float mouthCenterY = -0.1f;
inline constexpr float mouthHalfWidth = 0.16f;
inline constexpr float mouthBend = 0.015f;
inline constexpr float eyeHoleRadius = 0.155f;

// Construction grid: rows top to bottom, columns from -x to +x; grid index row * gridColumns + column.
inline constexpr int gridRows = 181;
inline constexpr int gridColumns = 161;
inline constexpr int gridCount = gridRows * gridColumns;
// The row that lies on the mouth line; the cells below it get their own copies of its vertices.
inline constexpr int mouthRow = 108;
// The inner back sheet lies up to this far behind the front along the rest normals.
inline constexpr float shellThickness = 0.04f;
// A summed smooth normal no longer than this becomes (0, 0, 1).
inline constexpr float normalFallbackLength = 1e-6f;

// Half width of the outline at height y: 0.58 at y = 0.35, closing at y = 0.95 over the round head
// and flaring to 1.08 at y = -0.8 down the skirt.
float halfWidth(float y);
// y of the mouth line at x: a shallow parabola across the mouth, fading back to mouthCenterY
// beyond its corners.
float mouthCenterCurve(float x);
// The eye centre on the point's side: leftEyeCenter for x >= 0, else rightEyeCenter.
inline Point2 eyeCenterFor(Point2 p) {
  return p.x >= 0.0f ? leftEyeCenter : rightEyeCenter;
}
// Distance to the eye centre on the point's side, in hole radii.
float eyeMetric(Point2 p);
// z of the front sheet.
float height(Point2 p);
// Baked shading grey: dark eye sockets, a thin mouth line and cheek dimples; at least 0.05.
float occlusion(Point2 p);
// Construction height y0 of a grid row: 0.945 at the top row down to -0.8 at the bottom one.
float gridRowY0(int row);
// Grid point of row i, column j (before the eye-rim snap), and its texture coordinate.
Point2 gridPoint(int row, int column);
Point2 gridUV(int row, int column);
// Grey of a rim vertex: dark along the mouth, darker round the eyes, light along hem and outline.
float rimShade(Point2 p);

struct Topology {
  std::vector<Point2> rest;
  std::vector<Vec3f> restNormals;
  std::vector<Point2> uvs;
  std::vector<bool> isLowerLip;
  std::vector<int32_t> frontIndices;
  std::vector<int32_t> rimIndices;
  std::vector<int32_t> backIndices;
  std::vector<int32_t> allIndices;  // front, rim, back, body back
  std::vector<int32_t> rimSource;
  std::vector<Vec3f> bodyBackPositions;
  std::vector<Point2> bodyBackUVs;
  std::vector<int32_t> bodyBackIndices;
  std::vector<float> shellScale;

  int frontCount() const { return static_cast<int>(rest.size()); }
  int rimCount() const { return static_cast<int>(rimSource.size()); }
  int bodyBackCount() const { return static_cast<int>(bodyBackPositions.size()); }
  // Layout: front N | back N | rim front R | rim back R | body back B.
  int vertexCount() const { return 2 * frontCount() + 2 * rimCount() + bodyBackCount(); }
  int bodyBackStart() const { return 2 * frontCount() + 2 * rimCount(); }
};

// What the construction did along the way; the mesh tests compare these with the known counts.
struct TopologyCounts {
  int mouthCopies = 0;
  int droppedTriangles = 0;  // centroid inside an eye hole
  int keptTriangles = 0;
  int snappedVertices = 0;  // moved onto a hole's rim circle
  int boundaryEdges = 0;
  int rimEdges = 0;  // boundary edges between inner vertices, which get a rim strip
};

Topology buildTopology(TopologyCounts* counts = nullptr);
// The one topology of the process, built on first use.
const Topology& topology();

using ShellArrays = characters::ShellArrays;

std::vector<Vec3f> neutralFront();
// The positions of the whole layout for these front positions, without normals.
std::vector<Vec3f> assemblePositions(std::span<const Vec3f> front);
// The whole layout for these front positions: the back follows them along the rest normals, the
// rim copies follow front and back, the body back stays where it is; smooth normals over all.
ShellArrays assemble(std::span<const Vec3f> front);
std::vector<Vec3f> smoothNormals(std::span<const Vec3f> positions, std::span<const int32_t> indices);
std::vector<Point2> makeUVs();
std::vector<Vec3f> makeColors();

using DisplacementFunction = characters::DisplacementFunction;
using BlendShapeDisplacement = characters::BlendShapeDisplacement;
// The 44 target entries; the morph-target index is the position in this list. No eye-look
// entries: the ghost looks around by turning its eyeballs.
const std::vector<BlendShapeDisplacement>& blendShapeDisplacements();

using MeshData = characters::CharacterMeshData;
// Every immutable array of a ghost build; the same for any `threadLimit` (0: all threads).
MeshData buildMeshData(int threadLimit = 0);

// Scene packaging. The elements are built once and shared by the neutral geometry and every
// morph target of every build.
// Front, rim, back and body back.
const std::vector<std::shared_ptr<const scene::GeometryElement>>& elements();

// [sheet, sheet (the same object), inner, a double-sided copy of sheet], one per element.
std::vector<std::shared_ptr<scene::Material>> makeMaterials();
// An eyeball named "LeftEye" or "RightEye": sclera, then a front group of iris, pupil and
// catch-light, centred on the node's origin.
std::shared_ptr<scene::Node> createEyeballNode(bool isLeft);
// A new ghost: "GhostRoot" with "GhostBody" (geometry and a normalized morpher of the 44 targets,
// all weights 0), "LeftEye", "RightEye" and "MouthCavityBacking", and the name map. Every call
// returns new nodes, geometries, materials and morpher over the shared immutable data.
CharacterBuild createGhostNode();

}  // namespace GhostGeometry
}  // namespace larkspire
