#pragma once
// What one frame of the scene renderer draws: the lights and the draw items gathered from the
// scene, plus the guards that keep non-finite numbers out of a frame. Internal to the renderer.
#include <cmath>
#include <cstddef>

#include "scene/graph/Scene.h"

namespace larkspire::gpu {

struct Mesh;

inline bool finite(double v) {
  return std::isfinite(v);
}
inline bool finite(const scene::Vec3& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
inline bool finite(const scene::Color& c) {
  return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b) && std::isfinite(c.a);
}
inline bool finite(const scene::Mat4& m) {
  for (const auto& col : m.m)
    for (double v : col)
      if (!std::isfinite(v)) return false;
  return true;
}
inline double finiteOr(double v, double fallback) {
  return std::isfinite(v) ? v : fallback;
}
inline scene::Color finiteOr(const scene::Color& c, const scene::Color& fallback) {
  return finite(c) ? c : fallback;
}

// The shader's light types.
enum class FrameLightType { Omni = 1, Directional = 2, Spot = 3 };

struct FrameLight {
  FrameLightType type = FrameLightType::Omni;
  scene::Vec3 radiance;                 // linear RGB, 1 = a white surface facing the light shows its albedo
  scene::Vec3 position;                 // world
  scene::Vec3 direction;                // world, the direction the light travels
  double cosOuter = -1, cosInner = -1;  // cosines of the half apertures (spot)
  bool castsShadowMap = false;          // the one light the shadow map is rendered for
};

// One element of one node's geometry.
struct DrawItem {
  Mesh* mesh;
  std::size_t element;
  const scene::Material* material;  // nullptr: the default material
  scene::Mat4 world;
  scene::Mat3 normalMatrix;
  double opacity;    // node opacity multiplied down the tree
  double viewDepth;  // view-space z of the mesh centre (negative in front of the camera)
  bool mirrored;     // the world matrix flips handedness
  bool dense;        // triangles small enough for the shading split
};

// The world-space mean of an element's longest triangle edges below which the shading split may
// draw its triangles shaded per vertex: the characters' sheets (about 0.015) are finer than the
// shadow filter's footprint, so no shadow falls between the points the split looks at; a coarse
// quad could hide a shadow between its corners and centre.
constexpr double denseMeshEdge = 0.03;

}  // namespace larkspire::gpu
