#include <algorithm>
#include <cmath>

#include "scene/characters/GeometryMath.h"
#include "scene/characters/GhostGeometry.h"
#include "scene/characters/GridMesh.h"
#include "scene/characters/MeshNormals.h"
#include "scene/characters/ShellLayout.h"

namespace larkspire::GhostGeometry {

using characters::Triangle;

namespace {

// Appends the body back: rows 1...180, columns 1...159 of the grid, bulging behind the outline's
// own height (less where the head narrows) with a faint fluting on the skirt, then its triangles.
// Row 0 and columns 0 and 160 are the front's own vertices (the stitch); row 180 has vertices of
// its own, so the hem stays open below.
void buildBodyBack(Topology& topo) {
  const int firstBodyIndex = topo.bodyBackStart();
  std::vector<int32_t> bodyIndex(gridCount, -1);
  for (int r = 1; r < gridRows; ++r) {
    const float y0 = gridRowY0(r);
    const float hEdge = height(topo.rest[r * gridColumns]);
    const float k = std::min(halfWidth(y0) / 0.58f, 1.0f);
    const float w = characters::smoothstep(0.1f, -0.6f, y0);
    for (int c = 1; c < gridColumns - 1; ++c) {
      const int g = r * gridColumns + c;
      const Point2 p = topo.rest[g];
      const float s = static_cast<float>(2 * c) / 160.0f - 1.0f;
      const float q = std::sqrt(std::max(0.0f, 1.0f - s * s));
      const float z = hEdge - 0.4f * k * q - q * w * 0.03f * std::cos(10.0f * p.x);
      bodyIndex[g] = firstBodyIndex + static_cast<int32_t>(topo.bodyBackPositions.size());
      topo.bodyBackPositions.push_back({p.x, p.y, z});
      topo.bodyBackUVs.push_back(topo.uvs[g]);
    }
  }

  auto backIndex = [&](int c, int r) {
    const int g = r * gridColumns + c;
    return bodyIndex[g] >= 0 ? bodyIndex[g] : static_cast<int32_t>(g);
  };
  // Both triangles of a cell are made clockwise in the x-y plane (they face -z), all on the
  // diagonal from (r, c) to (r + 1, c + 1).
  topo.bodyBackIndices.reserve(static_cast<size_t>(6 * (gridRows - 1) * (gridColumns - 1)));
  for (int r = 0; r < gridRows - 1; ++r)
    for (int c = 0; c < gridColumns - 1; ++c) {
      const int32_t i00 = backIndex(c, r), i10 = backIndex(c + 1, r);
      const int32_t i01 = backIndex(c, r + 1), i11 = backIndex(c + 1, r + 1);
      const Point2 p00 = topo.rest[r * gridColumns + c], p10 = topo.rest[r * gridColumns + c + 1];
      const Point2 p01 = topo.rest[(r + 1) * gridColumns + c], p11 = topo.rest[(r + 1) * gridColumns + c + 1];
      using characters::operator-;
      if (characters::cross(p01 - p00, p11 - p00) > 0.0f)
        topo.bodyBackIndices.insert(topo.bodyBackIndices.end(), {i00, i11, i01});
      else
        topo.bodyBackIndices.insert(topo.bodyBackIndices.end(), {i00, i01, i11});
      if (characters::cross(p11 - p00, p10 - p00) > 0.0f)
        topo.bodyBackIndices.insert(topo.bodyBackIndices.end(), {i00, i10, i11});
      else
        topo.bodyBackIndices.insert(topo.bodyBackIndices.end(), {i00, i11, i10});
    }
}

}  // namespace

Topology buildTopology(TopologyCounts* counts) {
  TopologyCounts c;
  Topology topo;

  characters::layGrid(gridRows, gridColumns, gridPoint, gridUV, topo.rest, topo.uvs);
  const std::vector<int32_t> copy =
      characters::appendSlitCopies(topo.rest, topo.uvs, mouthRow, gridColumns, mouthHalfWidth);
  const int n = topo.frontCount();
  c.mouthCopies = n - gridCount;

  characters::HoleCut cut = characters::cutHoles(gridRows, gridColumns, mouthRow, copy, topo.rest,
                                                 [](Point2 centroid) { return eyeMetric(centroid) < 1.0f; });
  c.droppedTriangles = cut.dropped;
  c.keptTriangles = static_cast<int>(cut.kept.size());

  // Every vertex on both a kept and a dropped triangle lies on a hole's rim: onto the circle.
  for (int k = 0; k < n; ++k) {
    if (!cut.onKept[k] || !cut.onDropped[k]) continue;
    const Point2 eye = eyeCenterFor(topo.rest[k]);
    const float wx = topo.rest[k].x - eye.x;
    const float wy = topo.rest[k].y - eye.y;
    const float len = std::sqrt(wx * wx + wy * wy);
    if (!(len > 0.0001f)) continue;
    topo.rest[k] = {eye.x + wx / len * eyeHoleRadius, eye.y + wy / len * eyeHoleRadius};
    ++c.snappedVertices;
  }

  topo.restNormals.resize(n);
  for (int k = 0; k < n; ++k) topo.restNormals[k] = characters::heightFieldNormal(height, topo.rest[k]);

  // Rows below the mouth row and the mouth copies move with the lower lip.
  constexpr int firstLowerLip = (mouthRow + 1) * gridColumns;
  topo.isLowerLip.resize(n);
  for (int k = 0; k < n; ++k) topo.isLowerLip[k] = k >= firstLowerLip;

  const characters::Boundary boundary = characters::findBoundary(cut.kept, n);
  c.boundaryEdges = static_cast<int>(boundary.edges.size());
  topo.rimSource = boundary.rimSource;
  const int32_t rimCount = topo.rimCount();

  // The shell lies under the inner part of the front only; towards the outline it thins to nothing
  // and the front meets the body back.
  std::vector<uint8_t> inner(n);
  topo.shellScale.resize(n);
  for (int k = 0; k < n; ++k) {
    const float across = std::fabs((topo.uvs[k].x + topo.uvs[k].x) - 1.0f);
    inner[k] = across <= 0.9f && topo.uvs[k].y >= 0.02f;
    topo.shellScale[k] =
        characters::smoothstep(1.0f, 0.85f, across) * characters::smoothstep(0.0f, 0.03f, topo.uvs[k].y);
  }

  topo.frontIndices.reserve(cut.kept.size() * 3);
  for (const Triangle& t : cut.kept) {
    topo.frontIndices.insert(topo.frontIndices.end(), {t[0], t[1], t[2]});
    if (inner[t[0]] && inner[t[1]] && inner[t[2]])
      topo.backIndices.insert(topo.backIndices.end(), {n + t[0], n + t[2], n + t[1]});
  }
  for (auto [a, b] : boundary.edges) {
    if (!inner[a] || !inner[b]) continue;
    const auto strip =
        characters::rimStrip(2 * n + boundary.rimIndex[a], 2 * n + boundary.rimIndex[b], rimCount);
    topo.rimIndices.insert(topo.rimIndices.end(), strip.begin(), strip.end());
    ++c.rimEdges;
  }

  buildBodyBack(topo);

  for (const auto* list : {&topo.frontIndices, &topo.rimIndices, &topo.backIndices, &topo.bodyBackIndices})
    topo.allIndices.insert(topo.allIndices.end(), list->begin(), list->end());

  if (counts) *counts = c;
  return topo;
}

const Topology& topology() {
  static const Topology cached = buildTopology();
  return cached;
}

std::vector<Vec3f> neutralFront() {
  const Topology& topo = topology();
  std::vector<Vec3f> out(topo.rest.size());
  for (size_t k = 0; k < out.size(); ++k) out[k] = {topo.rest[k].x, topo.rest[k].y, height(topo.rest[k])};
  return out;
}

std::vector<Vec3f> smoothNormals(std::span<const Vec3f> positions, std::span<const int32_t> indices) {
  return characters::smoothNormals(positions, indices, normalFallbackLength);
}

std::vector<Vec3f> assemblePositions(std::span<const Vec3f> front) {
  const Topology& topo = topology();
  const int n = topo.frontCount();
  std::vector<Vec3f> positions(topo.vertexCount());
  for (int k = 0; k < n; ++k) {
    const Vec3f f = front[k];
    const Vec3f nrm = topo.restNormals[k];
    const float depth = topo.shellScale[k] * shellThickness;
    positions[k] = f;
    positions[n + k] = {f.x - nrm.x * depth, f.y - nrm.y * depth, f.z - nrm.z * depth};
  }
  characters::copyRimBlocks(positions, n, topo.rimSource);
  std::copy(topo.bodyBackPositions.begin(), topo.bodyBackPositions.end(),
            positions.begin() + topo.bodyBackStart());
  return positions;
}

ShellArrays assemble(std::span<const Vec3f> front) {
  ShellArrays out;
  out.positions = assemblePositions(front);
  out.normals = smoothNormals(out.positions, topology().allIndices);
  return out;
}

std::vector<Point2> makeUVs() {
  const Topology& topo = topology();
  std::vector<Point2> uv = characters::shellUVs(topo.uvs, topo.rimSource);
  uv.insert(uv.end(), topo.bodyBackUVs.begin(), topo.bodyBackUVs.end());
  return uv;
}

std::vector<Vec3f> makeColors() {
  const Topology& topo = topology();
  const int n = topo.frontCount();
  std::vector<Vec3f> colors(topo.vertexCount(), Vec3f{1.0f, 1.0f, 1.0f});  // the body back stays white
  for (int k = 0; k < n; ++k) {
    const float g = std::pow(occlusion(topo.rest[k]), 2.2f);
    colors[k] = {g, g, g};
    colors[n + k] = {0.03f, 0.03f, 0.03f};
  }
  characters::fillRimColors(colors, topo.rest, topo.rimSource, rimShade);
  return colors;
}

}  // namespace larkspire::GhostGeometry
