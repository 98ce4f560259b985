#pragma once
// Which triangles of a mesh the per-vertex shading may draw ("smooth") and which need the per-pixel
// one ("detail"): a software rasteriser runs every branch of a shader for every pixel, and with
// multisampling shades hidden fragments too, so the renderer draws the sets with different
// programs instead of choosing per pixel. A triangle is detail where interpolating between its
// corners would not match the per-pixel image: a shadow edge crosses it (its corners'
// visibilities differ), it bends sharply (its corners' normals part), or it is seen nearly
// edge-on (the environment's reflection and the Fresnel term change fast); the triangles around
// each of those are detail too. Triangles facing away from the eye are dropped where back faces
// are culled, and kept apart (drawn with their normals turned) where the material is double-sided;
// those nearly edge-on to the eye, whose facing the rasteriser decides, are drawn per pixel
// unculled. Internal to the renderer; pure, no GL.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "scene/graph/SceneMath.h"

namespace larkspire::gpu {

struct ShadingSplitInput {
  std::span<const uint32_t> indices;  // triangles, all below the vertex count
  std::span<const Vec3f> positions;   // model space
  std::span<const Vec3f> normals;     // model space, one per position
  // The shadow's visibility per vertex, for the front faces and for the back faces (whose normal
  // is turned); empty: no shadow (or no back faces drawn).
  std::array<std::span<const float>, 2> visibility;
  scene::Mat4 world;
  scene::Mat3 normalMatrix;
  scene::Vec3 cameraPosition;  // world space
  bool doubleSided = false;
};

struct ShadingSplit {
  // Per facing ([0] front, [1] back), in the triangles' original order.
  std::array<std::vector<uint32_t>, 2> smooth, detail;
  std::vector<uint32_t> edgeOn;  // double-sided only: per pixel, unculled
};

// Fills `out` (its vectors reused) from `in`.
void splitShading(const ShadingSplitInput& in, ShadingSplit& out);

}  // namespace larkspire::gpu
