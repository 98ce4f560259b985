#include "scene/characters/GridMesh.h"

#include <algorithm>
#include <cmath>

namespace larkspire::characters {

std::vector<int32_t> appendSlitCopies(std::vector<Point2>& rest, std::vector<Point2>& uvs, int row,
                                      int columns, float halfWidth) {
  std::vector<int32_t> copy(static_cast<size_t>(columns), -1);
  for (int j = 0; j < columns; ++j) {
    const int g = row * columns + j;
    if (std::fabs(rest[g].x) < halfWidth) {
      copy[j] = static_cast<int32_t>(rest.size());
      rest.push_back(rest[g]);
      uvs.push_back(uvs[g]);
    }
  }
  return copy;
}

Boundary findBoundary(std::span<const Triangle> triangles, int vertexCount) {
  struct Edge {
    int32_t lo, hi, a, b;
  };
  // Sorting (min, max) pairs gives the order of the key min * 1000000 + max without its collisions
  // past a million vertices. Edges are bucketed by the smaller index (a counting sort), then
  // ordered by the larger one in each bucket.
  std::vector<int32_t> bucketStart(static_cast<size_t>(vertexCount) + 1, 0);
  for (const Triangle& t : triangles)
    for (int e = 0; e < 3; ++e) ++bucketStart[std::min(t[e], t[(e + 1) % 3]) + 1];
  for (int k = 0; k < vertexCount; ++k) bucketStart[k + 1] += bucketStart[k];
  std::vector<Edge> edges(triangles.size() * 3);
  {
    std::vector<int32_t> fill(bucketStart.begin(), bucketStart.end() - 1);
    for (const Triangle& t : triangles)
      for (int e = 0; e < 3; ++e) {
        const int32_t a = t[e], b = t[(e + 1) % 3];
        edges[fill[std::min(a, b)]++] = {std::min(a, b), std::max(a, b), a, b};
      }
  }
  for (int k = 0; k < vertexCount; ++k)
    std::sort(edges.begin() + bucketStart[k], edges.begin() + bucketStart[k + 1],
              [](const Edge& l, const Edge& r) { return l.hi < r.hi; });

  Boundary out;
  for (size_t i = 0; i < edges.size();) {
    size_t j = i + 1;
    while (j < edges.size() && edges[j].lo == edges[i].lo && edges[j].hi == edges[i].hi) ++j;
    if (j - i == 1) out.edges.emplace_back(edges[i].a, edges[i].b);
    i = j;
  }
  out.rimIndex.assign(static_cast<size_t>(vertexCount), -1);
  for (auto [a, b] : out.edges)
    for (int32_t v : {a, b})
      if (out.rimIndex[v] < 0) {
        out.rimIndex[v] = static_cast<int32_t>(out.rimSource.size());
        out.rimSource.push_back(v);
      }
  return out;
}

}  // namespace larkspire::characters
