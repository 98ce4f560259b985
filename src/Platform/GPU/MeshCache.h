#pragma once
// GPU copies of the geometry a renderer draws: one vertex array per (geometry, morpher) pair, with
// the positions and normals re-uploaded when the morph weights change. Internal to the renderer;
// GL thread only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/Scene/Scene.h"

namespace larkspire::scene {

struct Mesh {
  std::weak_ptr<Geometry> geometry;
  std::weak_ptr<Morpher> morpher;
  unsigned vao = 0;
  unsigned positions = 0, normals = 0, colors = 0;
  std::vector<unsigned> indexBuffers;
  std::vector<int> indexCounts;
  std::vector<unsigned> modes;  // GL_TRIANGLES or GL_LINES, per element
  const GeometrySource* uploadedPositions = nullptr;
  const GeometrySource* uploadedNormals = nullptr;
  const GeometrySource* uploadedColors = nullptr;
  std::vector<const GeometryElement*> uploadedElements;
  uint64_t morphGeneration = ~uint64_t{0};
  bool hasColors = false;
  std::size_t vertexCount = 0;
  Vec3 lo, hi;  // bounds of the uploaded positions
  bool used = false;

  Vec3 centre() const { return (lo + hi) * 0.5; }
  bool isTriangles(std::size_t element) const;
  void measure(const float* xyz, std::size_t count);
  void release();
};

class MeshCache {
 public:
  // The mesh of `geometry` posed by `morpher` (null for none), uploading whatever changed since the
  // last frame; nullptr when the geometry has no usable positions. Marks the mesh used.
  Mesh* meshFor(const std::shared_ptr<Geometry>& geometry, const std::shared_ptr<Morpher>& morpher);
  // Marks every mesh unused: call before a frame's meshFor calls.
  void beginFrame();
  // Frees the meshes that this frame did not use and whose geometry or morpher is gone.
  void endFrame();
  void release();

 private:
  std::map<std::pair<const Geometry*, const Morpher*>, Mesh> meshes_;
  std::vector<Vec3f> morphPositions_, morphNormals_;
};

}  // namespace larkspire::scene
