#pragma once
// GPU copies of the geometry a render lane draws: one vertex array per (geometry, morpher) pair,
// with the positions and normals morphed and re-uploaded when the frame's morph weights differ from
// the uploaded ones. Internal to the renderer; one cache per lane, used on its thread only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "scene/graph/Scene.h"

namespace larkspire::gpu {

struct NodeSnapshot;

struct Mesh {
  std::weak_ptr<const scene::Geometry> geometry;
  std::weak_ptr<const scene::Morpher> morpher;
  unsigned vao = 0;
  unsigned positions = 0, normals = 0, colors = 0;
  std::vector<unsigned> indexBuffers;
  std::vector<int> indexCounts;
  std::vector<unsigned> modes;  // GL_TRIANGLES or GL_LINES, per element
  const scene::GeometrySource* uploadedPositions = nullptr;
  const scene::GeometrySource* uploadedNormals = nullptr;
  const scene::GeometrySource* uploadedColors = nullptr;
  std::vector<const scene::GeometryElement*> uploadedElements;
  // The morph the uploaded positions and normals show (morphed false: the base sources).
  bool morphed = false;
  std::shared_ptr<const scene::MorphDeltas> morphDeltas;
  std::vector<double> morphWeights;
  bool hasColors = false;
  std::size_t vertexCount = 0;
  scene::Vec3 lo, hi;                // bounds of the uploaded positions
  std::vector<double> longestEdges;  // per element: mean longest triangle edge at rest, model units
  // What was uploaded, kept for the shading split: positions and normals (model space) and each
  // element's valid indices.
  std::vector<Vec3f> cpuPositions, cpuNormals;
  std::vector<float> cpuColors;  // red, green, blue, alpha a vertex; empty without colours
  std::vector<std::vector<uint32_t>> elementIndices;
  bool used = false;

  scene::Vec3 centre() const { return (lo + hi) * 0.5; }
  bool isTriangles(std::size_t element) const;
  void measure(const float* xyz, std::size_t count);
  void release();
};

class MeshCache {
 public:
  // The mesh of the node, posed by the node's morph weights, uploading whatever changed since the
  // lane last drew it; nullptr when the geometry has no usable positions. Marks the mesh used.
  Mesh* meshFor(const NodeSnapshot& node);
  // Marks every mesh unused: call before a frame's meshFor calls.
  void beginFrame();
  // Frees the meshes that this frame did not use and whose geometry or morpher is gone.
  void endFrame();
  void release();

 private:
  std::map<std::pair<const scene::Geometry*, const scene::Morpher*>, Mesh> meshes_;
  std::vector<Vec3f> morphPositions_, morphNormals_;
};

}  // namespace larkspire::gpu
