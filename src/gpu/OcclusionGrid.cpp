#include "gpu/OcclusionGrid.h"

#include <algorithm>
#include <cmath>

#include "gpu/ShadingSplit.h"

namespace larkspire::gpu {

namespace {

// How much farther than the occluders a hidden triangle must lie (normalised device z): far above
// the rounding of the depth buffer and of the rasteriser's interpolation.
constexpr float depthMargin = 1e-5f;
constexpr float noOccluder = -3.0f;
constexpr std::size_t cacheSize = 16;

uint64_t hashOf(std::span<const uint32_t> indices, uint64_t h) {
  for (const uint32_t i : indices) h = (h ^ i) * 1099511628211ull;
  return h;
}

}  // namespace

void OcclusionGrid::begin(int width, int height, const scene::Mat4& viewProjection) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  columns_ = (width_ + cellSize - 1) / cellSize;
  rows_ = (height_ + cellSize - 1) / cellSize;
  viewProjection_ = viewProjection;
  const std::size_t cells = static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_);
  far_.assign(cells, noOccluder);
  centre_.assign(cells, 0);
  border_.assign(cells, 0);
}

void OcclusionGrid::project(std::span<const Vec3f> positions, const scene::Mat4& world,
                            std::vector<Projected>& out) const {
  const scene::Mat4 m = viewProjection_ * world;
  out.resize(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const double x = positions[i].x, y = positions[i].y, z = positions[i].z;
    double clip[4];
    for (int r = 0; r < 4; ++r) clip[r] = m.at(r, 0) * x + m.at(r, 1) * y + m.at(r, 2) * z + m.at(r, 3);
    const double w = clip[3];
    Projected& p = out[i];
    p = {0, 0, 0, false};
    if (!(w > 1e-9 && clip[2] > -w && clip[2] < w)) continue;
    const double px = (clip[0] / w * 0.5 + 0.5) * width_, py = (clip[1] / w * 0.5 + 0.5) * height_;
    // Far outside the rectangle a triangle's bounds would span needless cells: it takes no part.
    if (!(std::abs(px) < 8.0 * (width_ + cellSize) && std::abs(py) < 8.0 * (height_ + cellSize))) continue;
    p = {static_cast<float>(px), static_cast<float>(py), static_cast<float>(clip[2] / w), true};
  }
}

const OcclusionGrid::Edges& OcclusionGrid::edgesOf(const Group& group) {
  uint64_t hash = 14695981039346656037ull;
  for (const Surface& s : group.surfaces) hash = hashOf(s.indices, hash);
  for (std::size_t k = 0; k < edges_.size(); ++k) {
    const Edges& e = edges_[k];
    bool same =
        e.vertexCount == group.positions.size() && e.hash == hash && e.keys.size() == group.surfaces.size();
    for (std::size_t s = 0; same && s < e.keys.size(); ++s)
      same = e.keys[s] == group.surfaces[s].indices.data() && e.sizes[s] == group.surfaces[s].indices.size();
    if (same) {
      std::rotate(edges_.begin() + static_cast<std::ptrdiff_t>(k),
                  edges_.begin() + static_cast<std::ptrdiff_t>(k) + 1, edges_.end());
      return edges_.back();
    }
  }
  Edges e;
  e.vertexCount = group.positions.size();
  e.hash = hash;
  struct Entry {
    uint32_t a, b, triangle, opposite;
  };
  std::vector<Entry> entries;
  uint32_t triangle = 0;
  for (const Surface& s : group.surfaces) {
    e.keys.push_back(s.indices.data());
    e.sizes.push_back(s.indices.size());
    for (std::size_t t = 0; t + 2 < s.indices.size(); t += 3, ++triangle)
      for (int j = 0; j < 3; ++j) {
        const uint32_t p = s.indices[t + static_cast<std::size_t>(j)];
        const uint32_t q = s.indices[t + static_cast<std::size_t>((j + 1) % 3)];
        const uint32_t o = s.indices[t + static_cast<std::size_t>((j + 2) % 3)];
        entries.push_back({std::min(p, q), std::max(p, q), triangle, o});
      }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& l, const Entry& r) { return l.a != r.a ? l.a < r.a : l.b < r.b; });
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i;
    e.a.push_back(entries[i].a);
    e.b.push_back(entries[i].b);
    e.begin.push_back(static_cast<uint32_t>(e.sharers.size()));
    for (; j < entries.size() && entries[j].a == entries[i].a && entries[j].b == entries[i].b; ++j)
      e.sharers.push_back({entries[j].triangle, entries[j].opposite});
    i = j;
  }
  e.begin.push_back(static_cast<uint32_t>(e.sharers.size()));
  if (edges_.size() >= cacheSize) edges_.erase(edges_.begin());
  edges_.push_back(std::move(e));
  return edges_.back();
}

void OcclusionGrid::markBorder(const Projected& p, const Projected& q) {
  const int c0 = std::max(0, static_cast<int>(std::floor((std::min(p.x, q.x) - 1) / cellSize)));
  const int c1 = std::min(columns_ - 1, static_cast<int>(std::floor((std::max(p.x, q.x) + 1) / cellSize)));
  const int r0 = std::max(0, static_cast<int>(std::floor((std::min(p.y, q.y) - 1) / cellSize)));
  const int r1 = std::min(rows_ - 1, static_cast<int>(std::floor((std::max(p.y, q.y) + 1) / cellSize)));
  for (int r = r0; r <= r1; ++r)
    for (int c = c0; c <= c1; ++c) border_[static_cast<std::size_t>(r * columns_ + c)] = 1;
}

void OcclusionGrid::addOccluders(const Group& group) {
  if (columns_ == 0 || rows_ == 0) return;
  for (const Surface& s : group.surfaces)
    for (const uint32_t i : s.indices)
      if (i >= group.positions.size()) return;  // not a mesh to judge by
  project(group.positions, group.world, projected_);
  const scene::Vec3 eye = group.world.inverted().transformPoint(group.cameraPosition);

  // The occluding triangles: facing the eye and wholly within the depth range.
  std::size_t triangles = 0;
  for (const Surface& s : group.surfaces) triangles += s.indices.size() / 3;
  front_.assign(triangles, 0);
  std::size_t t = 0;
  for (const Surface& s : group.surfaces)
    for (std::size_t k = 0; k + 2 < s.indices.size(); k += 3, ++t) {
      const uint32_t* v = &s.indices[k];
      const Projected &p0 = projected_[v[0]], &p1 = projected_[v[1]], &p2 = projected_[v[2]];
      if (!p0.inside || !p1.inside || !p2.inside) continue;
      if (facing(group.positions[v[0]], group.positions[v[1]], group.positions[v[2]], eye) != Facing::Front)
        continue;
      front_[t] = 1;
      const float zFar = std::max({p0.z, p1.z, p2.z});
      const float minX = std::min({p0.x, p1.x, p2.x}), maxX = std::max({p0.x, p1.x, p2.x});
      const float minY = std::min({p0.y, p1.y, p2.y}), maxY = std::max({p0.y, p1.y, p2.y});
      // Half a pixel wider than the triangle: the rasteriser's rounding may differ from ours.
      const int c0 = std::max(0, static_cast<int>(std::floor((minX - 0.5f) / cellSize)));
      const int c1 = std::min(columns_ - 1, static_cast<int>(std::floor((maxX + 0.5f) / cellSize)));
      const int r0 = std::max(0, static_cast<int>(std::floor((minY - 0.5f) / cellSize)));
      const int r1 = std::min(rows_ - 1, static_cast<int>(std::floor((maxY + 0.5f) / cellSize)));
      // Edge functions, signed so that the inside is positive whichever the winding.
      const double area = (static_cast<double>(p1.x) - p0.x) * (static_cast<double>(p2.y) - p0.y) -
                          (static_cast<double>(p1.y) - p0.y) * (static_cast<double>(p2.x) - p0.x);
      const double sign = area < 0 ? -1 : 1;
      auto inside = [&](double x, double y) {
        const Projected* c[3] = {&p0, &p1, &p2};
        for (int j = 0; j < 3; ++j) {
          const Projected& a = *c[j];
          const Projected& b = *c[(j + 1) % 3];
          const double e =
              (static_cast<double>(b.x) - a.x) * (y - a.y) - (static_cast<double>(b.y) - a.y) * (x - a.x);
          if (sign * e < 0) return false;
        }
        return true;
      };
      for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c) {
          const std::size_t cell = static_cast<std::size_t>(r * columns_ + c);
          far_[cell] = std::max(far_[cell], zFar);
          if (!centre_[cell] && area != 0 && inside((c + 0.5) * cellSize, (r + 0.5) * cellSize))
            centre_[cell] = 1;
        }
    }

  // Where the occluders' surface ends: an edge of one occluding triangle, of two that lie on one
  // side of it, or of more than two.
  const Edges& edges = edgesOf(group);
  for (std::size_t e = 0; e + 1 < edges.begin.size(); ++e) {
    const Edges::Sharer* first = nullptr;
    const Edges::Sharer* second = nullptr;
    int count = 0;
    for (uint32_t k = edges.begin[e]; k < edges.begin[e + 1]; ++k) {
      const Edges::Sharer& s = edges.sharers[k];
      if (!front_[s.triangle]) continue;
      (count == 0 ? first : second) = &s;
      ++count;
    }
    if (count == 0) continue;
    const Projected& a = projected_[edges.a[e]];
    const Projected& b = projected_[edges.b[e]];
    bool border = count != 2;
    if (!border) {
      auto side = [&](uint32_t vertex) {
        const Projected& o = projected_[vertex];
        return (static_cast<double>(b.x) - a.x) * (static_cast<double>(o.y) - a.y) -
               (static_cast<double>(b.y) - a.y) * (static_cast<double>(o.x) - a.x);
      };
      border = !(side(first->opposite) * side(second->opposite) < 0);
    }
    if (border) markBorder(a, b);
  }
}

void OcclusionGrid::markHidden(std::span<const uint32_t> indices, std::span<const Vec3f> positions,
                               const scene::Mat4& world, std::vector<uint8_t>& hidden) const {
  const std::size_t triangles = indices.size() / 3;
  hidden.assign(triangles, 0);
  if (columns_ == 0 || rows_ == 0) return;
  for (const uint32_t i : indices)
    if (i >= positions.size()) return;
  std::vector<Projected> projected;
  project(positions, world, projected);
  for (std::size_t t = 0; t < triangles; ++t) {
    const uint32_t* v = &indices[t * 3];
    const Projected &p0 = projected[v[0]], &p1 = projected[v[1]], &p2 = projected[v[2]];
    if (!p0.inside || !p1.inside || !p2.inside) continue;
    const float zNear = std::min({p0.z, p1.z, p2.z}) - depthMargin;
    const float minX = std::min({p0.x, p1.x, p2.x}) - 1, maxX = std::max({p0.x, p1.x, p2.x}) + 1;
    const float minY = std::min({p0.y, p1.y, p2.y}) - 1, maxY = std::max({p0.y, p1.y, p2.y}) + 1;
    if (!(maxX >= 0 && maxY >= 0 && minX <= static_cast<float>(width_) &&
          minY <= static_cast<float>(height_)))
      continue;
    const int c0 = std::max(0, static_cast<int>(std::floor(minX / cellSize)));
    const int c1 = std::min(columns_ - 1, static_cast<int>(std::floor(maxX / cellSize)));
    const int r0 = std::max(0, static_cast<int>(std::floor(minY / cellSize)));
    const int r1 = std::min(rows_ - 1, static_cast<int>(std::floor(maxY / cellSize)));
    bool behind = true;
    for (int r = r0; r <= r1 && behind; ++r)
      for (int c = c0; c <= c1 && behind; ++c) {
        const std::size_t cell = static_cast<std::size_t>(r * columns_ + c);
        behind = centre_[cell] && !border_[cell] && far_[cell] > noOccluder && zNear > far_[cell];
      }
    hidden[t] = behind;
  }
}

}  // namespace larkspire::gpu
