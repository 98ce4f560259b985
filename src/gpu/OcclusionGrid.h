#pragma once
// Which triangles of a frame's opaque items are wholly hidden behind its other opaque surfaces, so
// that the renderer need not draw them: with multisampling a software rasteriser shades every
// fragment a triangle covers, hidden or not, and the ghost's body back lies almost wholly behind its
// front. Used for the triangles a double-sided material would otherwise draw from behind.
//
// A coarse grid of 8 × 8 pixel cells over the drawn rectangle, conservative at every step:
// - occluders are the triangles that face the eye (judged as the shading split judges them), lie
//   wholly inside the depth range and are drawn with depth writes; for each cell, the farthest depth
//   of any occluder whose bounds touch it;
// - a cell is covered when an occluder covers its centre and no edge where the occluders' surface
//   ends (a mesh border, a silhouette, an edge whose triangles fold onto one side) passes within a
//   pixel of it: the union of the occluders then covers the whole cell, not only the points sampled;
// - a triangle is hidden when every cell within a pixel of it is covered and all of it lies farther
//   than those cells' farthest occluder.
// Depth is normalised device z, affine across a projected triangle, so a triangle's extremes are at
// its corners. Internal to the renderer; pure, no GL.
#include <cstdint>
#include <span>
#include <vector>

#include "scene/graph/SceneMath.h"

namespace larkspire::gpu {

class OcclusionGrid {
 public:
  static constexpr int cellSize = 4;  // pixels

  // One element of a mesh: its triangles over the mesh's positions (model space).
  struct Surface {
    std::span<const uint32_t> indices;
  };
  // Surfaces that share one vertex array and one placement (the elements of one geometry).
  struct Group {
    std::span<const Surface> surfaces;
    std::span<const Vec3f> positions;
    scene::Mat4 world;
    scene::Vec3 cameraPosition;  // world space
  };

  // Starts a frame: the rectangle's size in pixels and the projection to its clip space.
  void begin(int width, int height, const scene::Mat4& viewProjection);
  // Adds a group's triangles that face the eye as occluders.
  void addOccluders(const Group& group);
  // Sets `hidden` (one entry per triangle of `indices`) to 1 for the triangles wholly hidden behind
  // the occluders added so far, 0 for the others.
  void markHidden(std::span<const uint32_t> indices, std::span<const Vec3f> positions,
                  const scene::Mat4& world, std::vector<uint8_t>& hidden) const;

 private:
  struct Projected {
    float x, y, z;  // pixels, normalised device z
    bool inside;    // in front of the eye and within the depth range
  };
  // A group's edges, found once per vertex array and index lists: the two triangles on each (or
  // a third: an edge of more than two is a border).
  struct Edges {
    std::vector<const uint32_t*> keys;
    std::vector<std::size_t> sizes;
    std::size_t vertexCount = 0;
    uint64_t hash = 0;
    std::vector<uint32_t> a, b;   // each edge's ends
    std::vector<uint32_t> begin;  // each edge's sharers: sharers[begin[e] .. begin[e + 1])
    struct Sharer {
      uint32_t triangle;  // numbered through the group's surfaces
      uint32_t opposite;  // its corner off the edge
    };
    std::vector<Sharer> sharers;
  };

  void project(std::span<const Vec3f> positions, const scene::Mat4& world, std::vector<Projected>& out) const;
  const Edges& edgesOf(const Group& group);
  void markBorder(const Projected& p, const Projected& q);

  int width_ = 0, height_ = 0, columns_ = 0, rows_ = 0;
  scene::Mat4 viewProjection_;
  std::vector<float> far_;            // per cell; below -1: no occluder touches it
  std::vector<uint8_t> centre_;       // per cell: an occluder covers its centre
  std::vector<uint8_t> border_;       // per cell: an edge of the occluders' surface passes near it
  std::vector<Projected> projected_;  // scratch: the current group's vertices
  std::vector<uint8_t> front_;        // scratch: the current group's occluding triangles
  std::vector<Edges> edges_;          // cached, most recent last
};

}  // namespace larkspire::gpu
