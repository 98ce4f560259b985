#pragma once
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "scene/characters/GeometryTypes.h"

namespace larkspire::characters {

// Unit normal of a height field h at p by central differences with step 0.003: (hx, hy, 1)
// normalised, hx and hy the differences over −0.006.
template <typename Height>
Vec3f heightFieldNormal(const Height& h, Point2 p) {
  constexpr float e = 0.003f;
  const float hx = h(Point2{p.x + e, p.y}) - h(Point2{p.x - e, p.y});
  const float hy = h(Point2{p.x, p.y + e}) - h(Point2{p.x, p.y - e});
  const float nx = hx / -0.006f;
  const float ny = hy / -0.006f;
  const float len = std::sqrt(nx * nx + ny * ny + 1.0f);
  return {nx / len, ny / len, 1.0f / len};
}

// Area-weighted smooth normals: every triangle (consecutive index triples) adds its unnormalised
// cross product to its three corners; a sum no longer than `minLength` becomes (0, 0, 1).
std::vector<Vec3f> smoothNormals(std::span<const Vec3f> positions, std::span<const int32_t> indices,
                                 float minLength);

// The triangles of each vertex, in triangle order (the order in which smoothNormals adds them).
struct VertexTriangles {
  std::vector<int32_t> start;  // per vertex, then one past the end
  std::vector<int32_t> triangles;

  VertexTriangles(std::span<const int32_t> indices, int vertexCount);
};

// smoothNormals of a morphed copy of a mesh, reusing the base normal of every vertex whose
// triangles all kept their base corners: their sums are the same additions in the same order, so
// the result is identical to a full recomputation.
std::vector<Vec3f> morphedNormals(std::span<const Vec3f> positions, std::span<const Vec3f> basePositions,
                                  std::span<const Vec3f> baseNormals, std::span<const int32_t> indices,
                                  const VertexTriangles& adjacency, float minLength);

}  // namespace larkspire::characters
