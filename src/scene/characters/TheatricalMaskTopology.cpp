#include "scene/characters/TheatricalMaskShell.h"

#include <cmath>

#include "scene/characters/GridMesh.h"
#include "scene/characters/MeshNormals.h"
#include "scene/characters/ParallelFor.h"
#include "scene/characters/ShellLayout.h"
#include "scene/characters/TheatricalMaskShape.h"

namespace larkspire::TheatricalMaskGeometry {

using characters::parallelFor;
using characters::Triangle;
using shape::sq;

Topology buildTopology(TopologyCounts* counts) {
  TopologyCounts c;
  Topology topo;

  characters::layGrid(gridRows, gridColumns, gridPoint, gridUV, topo.rest, topo.uvs);

  const std::vector<int32_t> dup =
      characters::appendSlitCopies(topo.rest, topo.uvs, mouthRow, gridColumns, 0.33f);
  const int n = static_cast<int>(topo.rest.size());
  c.mouthCopies = n - gridCount;

  characters::HoleCut cut = characters::cutHoles(
      gridRows, gridColumns, mouthRow, dup, topo.rest,
      [](Point2 centroid) { return eyeRadius(centroid) < 1.0f || nostrilRadius(centroid) < 1.0f; });
  c.droppedTriangles = cut.dropped;
  c.keptTriangles = static_cast<int>(cut.kept.size());

  for (int k = 0; k < n; ++k) {
    if (!cut.onKept[k] || !cut.onDropped[k]) continue;
    if (eyeRadius(topo.rest[k]) < 1.35f) {
      topo.rest[k] = snapToEye(topo.rest[k]);
      ++c.eyeSnaps;
    } else if (nostrilRadius(topo.rest[k]) < 1.35f) {
      topo.rest[k] = snapToNostril(topo.rest[k]);
      ++c.nostrilSnaps;
    }
  }

  // Rows below the mouth row and the slit duplicates move with the jaw.
  constexpr int firstLowerLip = (mouthRow + 1) * gridColumns;
  topo.isLowerLip.resize(n);
  for (int k = 0; k < n; ++k) topo.isLowerLip[k] = k >= gridCount || k >= firstLowerLip;

  // The snap can leave slivers and inverted triangles; only those of a real area stay.
  std::vector<Triangle> front;
  front.reserve(cut.kept.size());
  for (const Triangle& t : cut.kept) {
    Point2 p0 = topo.rest[t[0]], p1 = topo.rest[t[1]], p2 = topo.rest[t[2]];
    float cross = (p1.x - p0.x) * (p2.y - p0.y) - (p1.y - p0.y) * (p2.x - p0.x);
    if (cross > 3.494414e-06f)
      front.push_back(t);
    else
      ++c.degenerateTriangles;
  }

  topo.restNormals.resize(n);
  parallelFor(n, [&](int k) { topo.restNormals[k] = characters::heightFieldNormal(height, topo.rest[k]); });

  const characters::Boundary boundary = characters::findBoundary(front, n);
  c.boundaryEdges = static_cast<int>(boundary.edges.size());
  topo.rimSource = boundary.rimSource;
  const int32_t rimCount = static_cast<int32_t>(topo.rimSource.size());

  topo.frontIndices.reserve(front.size() * 3);
  topo.backIndices.reserve(front.size() * 3);
  for (const Triangle& t : front) {
    topo.frontIndices.insert(topo.frontIndices.end(), {t[0], t[1], t[2]});
    topo.backIndices.insert(topo.backIndices.end(), {n + t[0], n + t[2], n + t[1]});
  }
  topo.rimIndices.reserve(boundary.edges.size() * 6);
  for (auto [a, b] : boundary.edges) {
    const auto strip =
        characters::rimStrip(2 * n + boundary.rimIndex[a], 2 * n + boundary.rimIndex[b], rimCount);
    topo.rimIndices.insert(topo.rimIndices.end(), strip.begin(), strip.end());
  }
  topo.allIndices = topo.frontIndices;
  topo.allIndices.insert(topo.allIndices.end(), topo.rimIndices.begin(), topo.rimIndices.end());
  topo.allIndices.insert(topo.allIndices.end(), topo.backIndices.begin(), topo.backIndices.end());

  if (counts) *counts = c;
  return topo;
}

const Topology& topology() {
  static const Topology cached = buildTopology();
  return cached;
}

std::vector<float> shell::frontHeights(const Topology& topo) {
  std::vector<float> h(topo.rest.size());
  parallelFor(static_cast<int>(h.size()), [&](int k) { h[k] = height(topo.rest[k]); });
  return h;
}

std::vector<Vec3f> neutralFront() {
  const Topology& topo = topology();
  std::vector<float> h = shell::frontHeights(topo);
  std::vector<Vec3f> out(topo.rest.size());
  for (size_t k = 0; k < out.size(); ++k) out[k] = {topo.rest[k].x, topo.rest[k].y, h[k]};
  return out;
}

std::vector<Vec3f> smoothNormals(std::span<const Vec3f> positions, std::span<const int32_t> indices) {
  return characters::smoothNormals(positions, indices, normalFallbackLength);
}

std::vector<Vec3f> shell::assemblePositions(std::span<const Vec3f> front) {
  const Topology& topo = topology();
  const int n = topo.frontCount();
  const int r = topo.rimCount();
  std::vector<Vec3f> positions(2 * n + 2 * r);
  for (int k = 0; k < n; ++k) {
    const Vec3f f = front[k];
    const Vec3f nrm = topo.restNormals[k];
    positions[k] = f;
    positions[n + k] = {f.x - shellThickness * nrm.x, f.y - shellThickness * nrm.y,
                        f.z - shellThickness * nrm.z};
  }
  characters::copyRimBlocks(positions, n, topo.rimSource);
  return positions;
}

ShellArrays assemble(std::span<const Vec3f> front) {
  ShellArrays out;
  out.positions = shell::assemblePositions(front);
  out.normals = smoothNormals(out.positions, topology().allIndices);
  return out;
}

std::vector<Point2> makeUVs() {
  const Topology& topo = topology();
  return characters::shellUVs(topo.uvs, topo.rimSource);
}

float rimShade(Point2 p) {
  float dm = p.y - (0.14f * p.x * p.x + (-0.41f));
  float across = dm >= 0.0f ? 0.012f : 0.016f;
  if (std::sqrt(sq(std::fabs(p.x) / 0.33f) + sq(std::fabs(dm) / across)) < 1.05f) return 0.02f;
  if (eyeRadius(p) < 1.05f) return 0.06f;
  return 0.65f;
}

Vec3f shell::frontColor(Point2 rest, float restHeight) {
  float g = std::pow(shape::occlusionAt(rest, restHeight), 2.2f);
  return {g, g, g};
}

void shell::fillFixedColors(const Topology& topo, std::vector<Vec3f>& colors) {
  const int n = topo.frontCount();
  for (int k = 0; k < n; ++k) colors[n + k] = {0.12f, 0.12f, 0.12f};
  characters::fillRimColors(colors, topo.rest, topo.rimSource, rimShade);
}

std::vector<Vec3f> makeColors() {
  const Topology& topo = topology();
  std::vector<Vec3f> colors(topo.vertexCount());
  parallelFor(topo.frontCount(),
              [&](int k) { colors[k] = shell::frontColor(topo.rest[k], height(topo.rest[k])); });
  shell::fillFixedColors(topo, colors);
  return colors;
}

}  // namespace larkspire::TheatricalMaskGeometry
