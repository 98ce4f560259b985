#include "gpu/ShadingSplit.h"

#include <algorithm>
#include <cmath>

namespace larkspire::gpu {

namespace {

// A centre whose encoded colour differs from the mean of its corners' by more than this (in 255ths)
// lies where interpolation does not follow the per-pixel shading.
constexpr float centreMiss = 1.5f;
// Corners whose shadow visibilities differ by more than this lie on either side of a shadow edge.
constexpr float visibilitySpread = 0.02f;
// Corners whose normals part by more than about 30 degrees bend too fast for interpolation.
constexpr double bentNormals = 0.85;
constexpr std::size_t floats = 4;  // per shaded point
// Corners seen this close to edge-on (the cosine between the normal and the direction to the eye).
constexpr double grazing = 0.1;
// Triangles whose plane passes this close to the eye (the cosine between their face normal and
// the direction to the eye) are left for the rasteriser to cull or not.
constexpr double edgeOnCosine = 0.05;

// sRGB encoding in 255ths, within a quarter of a step of the exact power (as the vertex-lit
// shader encodes).
float encoded(float linear) {
  const double c = std::clamp(static_cast<double>(linear), 0.0, 1.0);
  if (c < 0.0031308) return static_cast<float>(c * 12.92 * 255);
  const double s1 = std::sqrt(c), s2 = std::sqrt(s1), s3 = std::sqrt(s2);
  return static_cast<float>((0.662002687 * s1 + 0.684122060 * s2 - 0.323583601 * s3 - 0.0225411470 * c) *
                            255);
}

}  // namespace

Facing facing(const Vec3f& a, const Vec3f& b, const Vec3f& c, const scene::Vec3& eye) {
  const scene::Vec3 face =
      cross(scene::Vec3{b.x - a.x, b.y - a.y, b.z - a.z}, scene::Vec3{c.x - a.x, c.y - a.y, c.z - a.z});
  const scene::Vec3 toEye = eye - scene::Vec3{a.x, a.y, a.z};
  const double side = dot(face, toEye);
  if (!(std::abs(side) > edgeOnCosine * length(face) * length(toEye))) return Facing::EdgeOn;
  return side > 0 ? Facing::Front : Facing::Back;
}

void ShadingSplit::classify(const ShadingSplitInput& in) {
  centrePositions.clear();
  centreNormals.clear();
  centreColours.clear();
  candidates_.clear();
  candidatesFacing = {};
  for (auto& list : candidateVertices) list.clear();
  const std::size_t count = in.positions.size();
  const std::size_t triangles = in.indices.size() / 3;
  kind_.assign(triangles, Detail);
  back_.assign(triangles, 0);
  if (in.normals.size() != count || (!in.colours.empty() && in.colours.size() != count * 4)) {
    // Nothing to judge by: all per pixel, and the rasteriser decides the facing.
    if (in.doubleSided) std::fill(kind_.begin(), kind_.end(), EdgeOn);
    return;
  }
  const scene::Vec3 eye = in.world.inverted().transformPoint(in.cameraPosition);
  // Facing first; then, for the vertices of the triangles drawn, the world normal (unit) and
  // whether it is seen nearly edge-on.
  std::vector<uint8_t> used(count, 0);
  for (std::size_t t = 0; t < triangles; ++t) {
    const uint32_t* v = &in.indices[t * 3];
    if (in.hidden.size() == triangles && in.hidden[t]) {
      kind_[t] = Dropped;
      continue;
    }
    const Facing f = facing(in.positions[v[0]], in.positions[v[1]], in.positions[v[2]], eye);
    back_[t] = f == Facing::Back;
    if (f == Facing::EdgeOn)
      kind_[t] = EdgeOn;
    else if (back_[t] && !in.doubleSided)
      kind_[t] = Dropped;
    else
      used[v[0]] = used[v[1]] = used[v[2]] = 1;
  }
  std::vector<scene::Vec3> normal(count);
  std::vector<uint8_t> grazed(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    if (!used[i]) continue;
    const Vec3f& p = in.positions[i];
    const Vec3f& n = in.normals[i];
    normal[i] = scene::normalized(in.normalMatrix * scene::Vec3{n.x, n.y, n.z}, {0, 0, 0});
    const scene::Vec3 toEye = scene::normalized(in.cameraPosition - in.world.transformPoint({p.x, p.y, p.z}));
    grazed[i] = !(std::abs(dot(normal[i], toEye)) >= grazing);
  }
  for (std::size_t t = 0; t < triangles; ++t) {
    if (kind_[t] != Detail) continue;
    const uint32_t* v = &in.indices[t * 3];
    bool bent = grazed[v[0]] || grazed[v[1]] || grazed[v[2]];
    for (int j = 0; j < 3 && !bent; ++j) bent = !(dot(normal[v[j]], normal[v[(j + 1) % 3]]) >= bentNormals);
    if (bent) continue;
    kind_[t] = Candidate;
    candidatesFacing[back_[t]] = true;
    candidates_.push_back(static_cast<uint32_t>(t));
    const float sign = back_[t] ? -1.0f : 1.0f;
    Vec3f p{}, n{};
    for (int j = 0; j < 3; ++j) {
      p = p + in.positions[v[j]];
      n = n + in.normals[v[j]];
    }
    centrePositions.push_back({p.x / 3, p.y / 3, p.z / 3});
    centreNormals.push_back({sign * n.x, sign * n.y, sign * n.z});
    if (!in.colours.empty())
      for (std::size_t c = 0; c < 4; ++c)
        centreColours.push_back(
            (in.colours[v[0] * 4 + c] + in.colours[v[1] * 4 + c] + in.colours[v[2] * 4 + c]) / 3);
  }
  for (std::size_t f = 0; f < 2; ++f) {
    if (!candidatesFacing[f]) continue;
    std::fill(used.begin(), used.end(), 0);
    for (const uint32_t t : candidates_)
      if (back_[t] == f)
        for (int j = 0; j < 3; ++j) used[in.indices[t * 3 + static_cast<std::size_t>(j)]] = 1;
    for (std::size_t i = 0; i < count; ++i)
      if (used[i]) candidateVertices[f].push_back(static_cast<uint32_t>(i));
  }
}

void ShadingSplit::finish(const ShadingSplitInput& in, std::span<const float> centreShaded) {
  for (auto* lists : {&smooth, &detail})
    for (auto& list : *lists) list.clear();
  edgeOn.clear();
  const bool judged = centreShaded.size() == candidates_.size() * floats;
  for (std::size_t k = 0; k < candidates_.size(); ++k) {
    const uint32_t t = candidates_[k];
    const uint32_t* v = &in.indices[t * 3];
    const auto& corners = in.shaded[back_[t]];
    bool matches = judged && corners.size() == in.positions.size() * floats;
    for (std::size_t c = 0; c < 3 && matches; ++c) {
      const float mean =
          (corners[v[0] * floats + c] + corners[v[1] * floats + c] + corners[v[2] * floats + c]) / 3;
      const float centre = centreShaded[k * floats + c];
      const float miss = std::abs(encoded(mean) - encoded(centre));
      matches = miss <= centreMiss;  // false for a NaN
    }
    if (matches) {
      const float x = corners[v[0] * floats + 3], y = corners[v[1] * floats + 3],
                  z = corners[v[2] * floats + 3];
      matches = std::max({x, y, z}) - std::min({x, y, z}) <= visibilitySpread;
    }
    kind_[t] = matches ? Candidate : Detail;
  }
  // The ring around each triangle judged detail: every candidate that shares a corner with one.
  std::vector<uint8_t> nearDetail(in.positions.size(), 0);
  for (std::size_t t = 0; t < kind_.size(); ++t)
    if (kind_[t] == Detail)
      for (int j = 0; j < 3; ++j) nearDetail[in.indices[t * 3 + static_cast<std::size_t>(j)]] = 1;
  for (const uint32_t t : candidates_) {
    const uint32_t* v = &in.indices[t * 3];
    if (nearDetail[v[0]] || nearDetail[v[1]] || nearDetail[v[2]]) kind_[t] = Detail;
  }
  for (std::size_t t = 0; t < kind_.size(); ++t) {
    const uint32_t* v = &in.indices[t * 3];
    std::vector<uint32_t>* list = nullptr;
    switch (kind_[t]) {
      case Dropped:
        continue;
      case EdgeOn:
        // Where back faces are culled, the rasteriser culls it or draws it per pixel.
        list = in.doubleSided ? &edgeOn : &detail[0];
        break;
      case Candidate:
        list = &smooth[back_[t]];
        break;
      case Detail:
        list = &detail[back_[t]];
        break;
    }
    list->insert(list->end(), v, v + 3);
  }
}

}  // namespace larkspire::gpu
