#include "gpu/MeshCache.h"

#include "gpu/FrameSnapshot.h"

#include <GL/glcorearb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace larkspire::gpu {

bool Mesh::isTriangles(std::size_t element) const {
  return element < modes.size() && modes[element] == GL_TRIANGLES;
}

void Mesh::measure(const float* xyz, std::size_t count) {
  double l[3] = {1e300, 1e300, 1e300}, h[3] = {-1e300, -1e300, -1e300};
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t k = 0; k < 3; ++k) {
      const double v = xyz[i * 3 + k];
      if (!std::isfinite(v)) continue;
      l[k] = std::min(l[k], v);
      h[k] = std::max(h[k], v);
    }
  if (l[0] <= h[0]) {
    lo = {l[0], l[1], l[2]};
    hi = {h[0], h[1], h[2]};
  } else {
    lo = hi = scene::Vec3{};
  }
}

void Mesh::release() {
  if (vao) glDeleteVertexArrays(1, &vao);
  GLuint buffers[] = {positions, normals, colors};
  for (GLuint b : buffers)
    if (b) glDeleteBuffers(1, &b);
  if (!indexBuffers.empty()) glDeleteBuffers(static_cast<GLsizei>(indexBuffers.size()), indexBuffers.data());
  vao = positions = normals = colors = 0;
  indexBuffers.clear();
}

void MeshCache::beginFrame() {
  for (auto& [key, mesh] : meshes_) mesh.used = false;
}

void MeshCache::endFrame() {
  for (auto it = meshes_.begin(); it != meshes_.end();) {
    const bool gone = it->second.geometry.expired() || (it->first.second && it->second.morpher.expired());
    if (!it->second.used && gone) {
      it->second.release();
      it = meshes_.erase(it);
    } else {
      ++it;
    }
  }
}

void MeshCache::release() {
  for (auto& [key, mesh] : meshes_) mesh.release();
  meshes_.clear();
}

Mesh* MeshCache::meshFor(const NodeSnapshot& node) {
  const auto key = std::make_pair(node.geometry.get(), node.morpher.get());
  Mesh& mesh = meshes_[key];
  // A stale entry whose objects died and whose address was reused.
  if (mesh.vao && (mesh.geometry.lock() != node.geometry || mesh.morpher.lock() != node.morpher)) {
    mesh.release();
    mesh = Mesh{};
  }
  mesh.geometry = node.geometry;
  mesh.morpher = node.morpher;
  mesh.used = true;
  const scene::GeometrySource* p = node.positions.get();
  const scene::GeometrySource* n = node.normals.get();
  const scene::GeometrySource* c = node.colors.get();
  if (!p || p->componentsPerVector != 3 || p->vectorCount() == 0) return nullptr;
  const std::size_t count = p->vectorCount();
  if (n && (n->componentsPerVector != 3 || n->vectorCount() != count)) n = nullptr;
  if (c && ((c->componentsPerVector != 3 && c->componentsPerVector != 4) || c->vectorCount() != count))
    c = nullptr;

  if (!mesh.vao) {
    glGenVertexArrays(1, &mesh.vao);
    glGenBuffers(1, &mesh.positions);
    glGenBuffers(1, &mesh.normals);
    glGenBuffers(1, &mesh.colors);
  }
  glBindVertexArray(mesh.vao);
  const bool morphing = node.morph != nullptr;
  const bool sourcesChanged =
      mesh.uploadedPositions != p || mesh.uploadedNormals != n || mesh.vertexCount != count;
  if (morphing) {
    // Weights compared bit for bit, so that a NaN weight does not re-upload every frame.
    const bool weightsChanged =
        mesh.morphWeights.size() != node.weights.size() ||
        std::memcmp(mesh.morphWeights.data(), node.weights.data(), node.weights.size() * sizeof(double)) != 0;
    if (sourcesChanged || !mesh.morphed || mesh.morphDeltas != node.morph || weightsChanged) {
      scene::Morpher::evaluate(*node.morph, p, n, node.weights, mesh.cpuPositions, mesh.cpuNormals);
      glBindBuffer(GL_ARRAY_BUFFER, mesh.positions);
      glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count * sizeof(Vec3f)), mesh.cpuPositions.data(),
                   GL_DYNAMIC_DRAW);
      glBindBuffer(GL_ARRAY_BUFFER, mesh.normals);
      glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count * sizeof(Vec3f)), mesh.cpuNormals.data(),
                   GL_DYNAMIC_DRAW);
      mesh.morphed = true;
      mesh.morphDeltas = node.morph;
      mesh.morphWeights = node.weights;
      mesh.measure(&mesh.cpuPositions.data()->x, count);
    }
  } else if (sourcesChanged || mesh.morphed) {
    glBindBuffer(GL_ARRAY_BUFFER, mesh.positions);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count * sizeof(Vec3f)), p->data.data(),
                 GL_STATIC_DRAW);
    mesh.measure(p->data.data(), count);
    const auto* positions = reinterpret_cast<const Vec3f*>(p->data.data());
    mesh.cpuPositions.assign(positions, positions + count);
    if (n) {
      const auto* normals = reinterpret_cast<const Vec3f*>(n->data.data());
      mesh.cpuNormals.assign(normals, normals + count);
    } else {
      mesh.cpuNormals.assign(count, Vec3f{0, 0, 1});
    }
    glBindBuffer(GL_ARRAY_BUFFER, mesh.normals);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count * sizeof(Vec3f)), mesh.cpuNormals.data(),
                 GL_STATIC_DRAW);
    mesh.morphed = false;
    mesh.morphDeltas = nullptr;
    mesh.morphWeights.clear();
  }
  if (sourcesChanged) {
    glBindBuffer(GL_ARRAY_BUFFER, mesh.positions);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    glBindBuffer(GL_ARRAY_BUFFER, mesh.normals);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    mesh.uploadedPositions = p;
    mesh.uploadedNormals = n;
    mesh.vertexCount = count;
  }
  if (mesh.uploadedColors != c || sourcesChanged) {
    if (c) {
      glBindBuffer(GL_ARRAY_BUFFER, mesh.colors);
      glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(c->data.size() * sizeof(float)), c->data.data(),
                   GL_STATIC_DRAW);
      glEnableVertexAttribArray(2);
      glVertexAttribPointer(2, c->componentsPerVector, GL_FLOAT, GL_FALSE, 0, nullptr);
      const std::size_t per = static_cast<std::size_t>(c->componentsPerVector);
      mesh.cpuColors.assign(count * 4, 1.0f);
      for (std::size_t i = 0; i < count; ++i)
        for (std::size_t k = 0; k < per; ++k) mesh.cpuColors[i * 4 + k] = c->data[i * per + k];
    } else {
      mesh.cpuColors.clear();
      glDisableVertexAttribArray(2);
    }
    mesh.uploadedColors = c;
    mesh.hasColors = c != nullptr;
  }
  // Elements: re-upload when the list of element objects changed.
  const auto& elements = node.elements;
  bool elementsChanged = mesh.uploadedElements.size() != elements.size();
  for (std::size_t i = 0; !elementsChanged && i < elements.size(); ++i)
    elementsChanged = mesh.uploadedElements[i] != elements[i].get();
  if (elementsChanged) {
    if (!mesh.indexBuffers.empty())
      glDeleteBuffers(static_cast<GLsizei>(mesh.indexBuffers.size()), mesh.indexBuffers.data());
    mesh.indexBuffers.assign(elements.size(), 0);
    mesh.indexCounts.assign(elements.size(), 0);
    mesh.modes.assign(elements.size(), GL_TRIANGLES);
    mesh.uploadedElements.clear();
    if (!mesh.indexBuffers.empty())
      glGenBuffers(static_cast<GLsizei>(mesh.indexBuffers.size()), mesh.indexBuffers.data());
    const auto* rest = reinterpret_cast<const Vec3f*>(p->data.data());
    mesh.longestEdges.assign(elements.size(), 0);
    mesh.elementIndices.assign(elements.size(), {});
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const scene::GeometryElement* e = elements[i].get();
      mesh.uploadedElements.push_back(e);
      if (!e) continue;
      // Indices outside the vertex range would read past the buffers: drop such primitives.
      const std::size_t per = e->primitiveType == scene::PrimitiveType::Triangles ? 3 : 2;
      std::vector<uint32_t> valid;
      valid.reserve(e->indices.size());
      double longest = 0;
      std::size_t triangles = 0;
      for (std::size_t k = 0; k + per <= e->indices.size(); k += per) {
        bool ok = true;
        for (std::size_t j = 0; j < per; ++j) {
          const int32_t idx = e->indices[k + j];
          ok = ok && idx >= 0 && static_cast<std::size_t>(idx) < count;
        }
        if (!ok) continue;
        for (std::size_t j = 0; j < per; ++j) valid.push_back(static_cast<uint32_t>(e->indices[k + j]));
        if (per == 3) {
          const Vec3f* corner[] = {&rest[e->indices[k]], &rest[e->indices[k + 1]], &rest[e->indices[k + 2]]};
          double edge = 0;
          for (int j = 0; j < 3; ++j) {
            const Vec3f &a = *corner[j], &b = *corner[(j + 1) % 3];
            edge = std::max(edge, scene::length(scene::Vec3{b.x - a.x, b.y - a.y, b.z - a.z}));
          }
          if (std::isfinite(edge)) longest += edge;
          ++triangles;
        }
      }
      glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh.indexBuffers[i]);
      glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(valid.size() * sizeof(uint32_t)),
                   valid.data(), GL_STATIC_DRAW);
      mesh.indexCounts[i] = static_cast<GLsizei>(valid.size());
      mesh.modes[i] = e->primitiveType == scene::PrimitiveType::Triangles ? GL_TRIANGLES : GL_LINES;
      mesh.longestEdges[i] = triangles ? longest / static_cast<double>(triangles) : 0;
      mesh.elementIndices[i] = std::move(valid);
    }
  }
  glBindVertexArray(0);
  return &mesh;
}

}  // namespace larkspire::gpu
