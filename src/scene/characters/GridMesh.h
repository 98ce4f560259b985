#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "scene/characters/GeometryTypes.h"

namespace larkspire::characters {

// Topology steps that both characters' front sheets share: a rows × columns grid (index
// row · columns + column) cut along one row into a slit, triangles made counter-clockwise, and
// the boundary of what remains walked into rim vertices.

using Triangle = std::array<int32_t, 3>;

// Visits the two triangles of every cell (row r, column c) in cell order. The cells of `slitRow`
// (just below that row) take their upper corners from `slitCopy` (per column the copy's index, or
// -1 for none), which cuts the sheet between the copied columns. Left of the middle column the
// cells are split from upper left to lower right, right of it the other way, so the diagonals
// mirror across the centre line.
template <typename Visit>
void forEachGridTriangle(int rows, int columns, int slitRow, std::span<const int32_t> slitCopy,
                         Visit&& visit) {
  for (int r = 0; r < rows - 1; ++r)
    for (int c = 0; c < columns - 1; ++c) {
      int32_t a = r * columns + c;
      int32_t b = a + 1;
      const int32_t bl = a + columns;
      const int32_t br = bl + 1;
      if (r == slitRow) {
        if (slitCopy[c] >= 0) a = slitCopy[c];
        if (slitCopy[c + 1] >= 0) b = slitCopy[c + 1];
      }
      if (c < (columns - 1) / 2) {
        visit(Triangle{a, bl, br});
        visit(Triangle{a, br, b});
      } else {
        visit(Triangle{a, bl, b});
        visit(Triangle{b, bl, br});
      }
    }
}

// Swaps the last two corners (and their points) of a triangle that is clockwise in the x–y plane,
// so that every triangle is counter-clockwise seen from +z. A degenerate one stays as it is.
inline void makeCounterClockwise(Triangle& t, Point2 p0, Point2& p1, Point2& p2) {
  if ((p1.y - p0.y) * (p2.x - p0.x) > (p1.x - p0.x) * (p2.y - p0.y)) {
    std::swap(t[1], t[2]);
    std::swap(p1, p2);
  }
}

// The rest points and texture coordinates of every grid vertex, row by row, columns left to right.
template <typename PointOf, typename UVOf>
void layGrid(int rows, int columns, const PointOf& point, const UVOf& uv, std::vector<Point2>& rest,
             std::vector<Point2>& uvs) {
  rest.reserve(static_cast<size_t>(rows * columns + columns));  // room for the slit copies
  uvs.reserve(rest.capacity());
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) {
      rest.push_back(point(i, j));
      uvs.push_back(uv(i, j));
    }
}

// Appends a copy of every vertex of `row` whose x lies within ±halfWidth (exclusive), with its
// texture coordinate, in column order. Returns per column the copy's index, or -1.
std::vector<int32_t> appendSlitCopies(std::vector<Point2>& rest, std::vector<Point2>& uvs, int row,
                                      int columns, float halfWidth);

// The grid's triangles made counter-clockwise and split by their centroids ((p0 + p1 + p2) / 3 in
// the new corner order): those for which `isHole(centroid)` holds are dropped, the others kept in
// cell order. Each vertex is marked as lying on a kept and/or a dropped triangle.
struct HoleCut {
  std::vector<Triangle> kept;
  std::vector<uint8_t> onKept, onDropped;
  int dropped = 0;
};

template <typename IsHole>
HoleCut cutHoles(int rows, int columns, int slitRow, std::span<const int32_t> slitCopy,
                 std::span<const Point2> rest, const IsHole& isHole) {
  HoleCut cut;
  cut.kept.reserve(static_cast<size_t>(2 * (rows - 1) * (columns - 1)));
  cut.onKept.assign(rest.size(), 0);
  cut.onDropped.assign(rest.size(), 0);
  forEachGridTriangle(rows, columns, slitRow, slitCopy, [&](Triangle t) {
    Point2 p0 = rest[t[0]], p1 = rest[t[1]], p2 = rest[t[2]];
    makeCounterClockwise(t, p0, p1, p2);
    const Point2 centroid{(p0.x + p1.x + p2.x) / 3.0f, (p0.y + p1.y + p2.y) / 3.0f};
    const bool hole = isHole(centroid);
    auto& mark = hole ? cut.onDropped : cut.onKept;
    for (int32_t v : t) mark[v] = 1;
    if (hole)
      ++cut.dropped;
    else
      cut.kept.push_back(t);
  });
  return cut;
}

// Boundary of a triangle list: the edges that one triangle alone uses, in ascending (min, max)
// order of their two indices, each as it runs in its triangle; and the rim vertices, numbered in
// the order in which the walk over those edges (a, then b) first meets them.
struct Boundary {
  std::vector<std::pair<int32_t, int32_t>> edges;
  std::vector<int32_t> rimSource;  // rim vertex -> vertex
  std::vector<int32_t> rimIndex;   // vertex -> rim vertex, or -1
};

Boundary findBoundary(std::span<const Triangle> triangles, int vertexCount);

// The six indices of the strip that joins a boundary edge's copy in the rim-front block (ra, rb)
// with its copy in the rim-back block, `rimCount` further on.
inline std::array<int32_t, 6> rimStrip(int32_t ra, int32_t rb, int32_t rimCount) {
  return {ra, ra + rimCount, rb, rb, ra + rimCount, rb + rimCount};
}

}  // namespace larkspire::characters
