#include "gpu/ShadingSplit.h"

#include <algorithm>
#include <cmath>

namespace larkspire::gpu {

namespace {

// Corners whose shadow visibilities differ by more than this lie on either side of a shadow edge.
constexpr float visibilitySpread = 0.02f;
// Corners whose normals part by more than about 30 degrees bend too fast for interpolation.
constexpr double bentNormals = 0.85;
// Corners seen this close to edge-on (the cosine between the normal and the direction to the eye).
constexpr double grazing = 0.1;
// Triangles whose plane passes this close to the eye (the cosine between their face normal and
// the direction to the eye) are left for the rasteriser to cull or not.
constexpr double edgeOn = 0.05;

}  // namespace

void splitShading(const ShadingSplitInput& in, ShadingSplit& out) {
  for (auto* lists : {&out.smooth, &out.detail})
    for (auto& list : *lists) list.clear();
  out.edgeOn.clear();
  const std::size_t count = in.positions.size();
  bool usable = in.normals.size() == count;
  for (const auto& v : in.visibility) usable = usable && (v.empty() || v.size() == count);
  if (!usable) {
    // Nothing to judge by: all per pixel, and the rasteriser decides the facing.
    auto& all = in.doubleSided ? out.edgeOn : out.detail[0];
    all.assign(in.indices.begin(), in.indices.end());
    return;
  }
  // The facing is judged in model space, where the winding is the one the front-face rule reads
  // (a mirroring pose swaps the rule along with the winding).
  const scene::Vec3 eye = in.world.inverted().transformPoint(in.cameraPosition);
  // Per vertex: the world normal (unit) and whether it is seen nearly edge-on.
  std::vector<scene::Vec3> normal(count);
  std::vector<uint8_t> flagged(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const Vec3f& p = in.positions[i];
    const Vec3f& n = in.normals[i];
    normal[i] = scene::normalized(in.normalMatrix * scene::Vec3{n.x, n.y, n.z}, {0, 0, 0});
    const scene::Vec3 toEye = scene::normalized(in.cameraPosition - in.world.transformPoint({p.x, p.y, p.z}));
    if (!(std::abs(dot(normal[i], toEye)) >= grazing)) flagged[i] = 1;
  }
  enum Kind : uint8_t { Dropped, EdgeOn, Smooth, Detail };
  const std::size_t triangles = in.indices.size() / 3;
  std::vector<uint8_t> kind(triangles, Dropped), back(triangles, 0);
  for (std::size_t t = 0; t < triangles; ++t) {
    const uint32_t* v = &in.indices[t * 3];
    const Vec3f &a = in.positions[v[0]], &b = in.positions[v[1]], &c = in.positions[v[2]];
    const scene::Vec3 face =
        cross(scene::Vec3{b.x - a.x, b.y - a.y, b.z - a.z}, scene::Vec3{c.x - a.x, c.y - a.y, c.z - a.z});
    const scene::Vec3 toEye = eye - scene::Vec3{a.x, a.y, a.z};
    const double side = dot(face, toEye);
    if (!(std::abs(side) > edgeOn * length(face) * length(toEye))) {
      kind[t] = EdgeOn;
      continue;
    }
    back[t] = side < 0;
    if (back[t] && !in.doubleSided) continue;
    const auto& visibility = in.visibility[back[t]];
    bool bad = flagged[v[0]] || flagged[v[1]] || flagged[v[2]];
    for (int j = 0; j < 3 && !bad; ++j) bad = !(dot(normal[v[j]], normal[v[(j + 1) % 3]]) >= bentNormals);
    if (!bad && !visibility.empty()) {
      const float x = visibility[v[0]], y = visibility[v[1]], z = visibility[v[2]];
      bad = !(std::max({x, y, z}) - std::min({x, y, z}) <= visibilitySpread);
    }
    kind[t] = bad ? Detail : Smooth;
  }
  // The ring around each detail triangle: every triangle that shares a corner with one.
  std::fill(flagged.begin(), flagged.end(), 0);
  for (std::size_t t = 0; t < triangles; ++t)
    if (kind[t] == Detail)
      for (int j = 0; j < 3; ++j) flagged[in.indices[t * 3 + j]] = 1;
  for (std::size_t t = 0; t < triangles; ++t) {
    const uint32_t* v = &in.indices[t * 3];
    std::vector<uint32_t>* list = nullptr;
    switch (kind[t]) {
      case Dropped:
        continue;
      case EdgeOn:
        // Where back faces are culled, the rasteriser culls it or draws it per pixel.
        list = in.doubleSided ? &out.edgeOn : &out.detail[0];
        break;
      case Smooth:
        if (!(flagged[v[0]] || flagged[v[1]] || flagged[v[2]])) {
          list = &out.smooth[back[t]];
          break;
        }
        [[fallthrough]];
      case Detail:
        list = &out.detail[back[t]];
        break;
    }
    list->insert(list->end(), v, v + 3);
  }
}

}  // namespace larkspire::gpu
