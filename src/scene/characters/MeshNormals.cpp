#include "scene/characters/MeshNormals.h"

#include <cstring>

namespace larkspire::characters {
namespace {

Vec3f triangleNormal(std::span<const Vec3f> positions, int32_t a, int32_t b, int32_t c) {
  const Vec3f pa = positions[a], pb = positions[b], pc = positions[c];
  const float ux = pb.x - pa.x, uy = pb.y - pa.y, uz = pb.z - pa.z;
  const float vx = pc.x - pa.x, vy = pc.y - pa.y, vz = pc.z - pa.z;
  return {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
}

void accumulate(Vec3f& sum, const Vec3f& n) {
  sum.x += n.x;
  sum.y += n.y;
  sum.z += n.z;
}

Vec3f unitOrUp(const Vec3f& s, float minLength) {
  const float len = std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z);
  return len <= minLength ? Vec3f{0.0f, 0.0f, 1.0f} : Vec3f{s.x / len, s.y / len, s.z / len};
}

bool sameBits(const Vec3f& a, const Vec3f& b) {
  return std::memcmp(&a, &b, sizeof(Vec3f)) == 0;
}

}  // namespace

std::vector<Vec3f> smoothNormals(std::span<const Vec3f> positions, std::span<const int32_t> indices,
                                 float minLength) {
  std::vector<Vec3f> sums(positions.size());
  for (size_t i = 0; i + 2 < indices.size(); i += 3) {
    const int32_t a = indices[i], b = indices[i + 1], c = indices[i + 2];
    const Vec3f nrm = triangleNormal(positions, a, b, c);
    for (int32_t v : {a, b, c}) accumulate(sums[v], nrm);
  }
  for (Vec3f& sum : sums) sum = unitOrUp(sum, minLength);
  return sums;
}

VertexTriangles::VertexTriangles(std::span<const int32_t> indices, int vertexCount)
    : start(static_cast<size_t>(vertexCount) + 1, 0) {
  for (int32_t v : indices) ++start[v + 1];
  for (size_t v = 1; v < start.size(); ++v) start[v] += start[v - 1];
  triangles.resize(indices.size());
  std::vector<int32_t> fill(start.begin(), start.end() - 1);
  for (size_t i = 0; i < indices.size(); ++i) triangles[fill[indices[i]]++] = static_cast<int32_t>(i / 3);
}

std::vector<Vec3f> morphedNormals(std::span<const Vec3f> positions, std::span<const Vec3f> basePositions,
                                  std::span<const Vec3f> baseNormals, std::span<const int32_t> indices,
                                  const VertexTriangles& adjacency, float minLength) {
  const size_t triangleCount = indices.size() / 3;
  std::vector<uint8_t> moved(positions.size());
  for (size_t v = 0; v < positions.size(); ++v) moved[v] = !sameBits(positions[v], basePositions[v]);
  std::vector<uint8_t> changed(triangleCount);
  for (size_t t = 0; t < triangleCount; ++t)
    changed[t] = moved[indices[3 * t]] | moved[indices[3 * t + 1]] | moved[indices[3 * t + 2]];

  std::vector<Vec3f> normals(baseNormals.begin(), baseNormals.end());
  for (size_t v = 0; v < positions.size(); ++v) {
    const int32_t begin = adjacency.start[v], end = adjacency.start[v + 1];
    bool any = false;
    for (int32_t i = begin; i < end && !any; ++i) any = changed[adjacency.triangles[i]];
    if (!any) continue;
    Vec3f sum{};
    for (int32_t i = begin; i < end; ++i) {
      const int32_t t = adjacency.triangles[i];
      accumulate(sum, triangleNormal(positions, indices[3 * t], indices[3 * t + 1], indices[3 * t + 2]));
    }
    normals[v] = unitOrUp(sum, minLength);
  }
  return normals;
}

}  // namespace larkspire::characters
