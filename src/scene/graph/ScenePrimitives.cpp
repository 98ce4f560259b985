#include <algorithm>
#include <cmath>

#include "scene/graph/Scene.h"

namespace larkspire::scene {
namespace {

struct MeshBuilder {
  std::vector<Vec3f> positions, normals;
  std::vector<Vec2f> uvs;
  std::vector<int32_t> indices;

  int32_t add(double x, double y, double z, double nx, double ny, double nz, double u, double v) {
    positions.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
    normals.push_back({static_cast<float>(nx), static_cast<float>(ny), static_cast<float>(nz)});
    uvs.push_back({static_cast<float>(u), static_cast<float>(v)});
    return static_cast<int32_t>(positions.size() - 1);
  }

  // A profile point of a surface of revolution about y: radius r at height y, with the
  // profile normal (nr, ny) and texture row v.
  struct ProfilePoint {
    double r, y, nr, ny, v;
  };

  // Revolves a bottom-to-top profile; faces point outwards (counter-clockwise seen from outside).
  void lathe(const std::vector<ProfilePoint>& profile, int segments) {
    const auto first = static_cast<int32_t>(positions.size());
    const int columns = segments + 1;
    for (const ProfilePoint& p : profile)
      for (int j = 0; j <= segments; ++j) {
        const double theta = 2 * M_PI * j / segments;
        const double s = std::sin(theta), c = std::cos(theta);
        add(p.r * s, p.y, p.r * c, p.nr * s, p.ny, p.nr * c, static_cast<double>(j) / segments, p.v);
      }
    for (std::size_t i = 0; i + 1 < profile.size(); ++i) {
      const bool bottomPole = profile[i].r == 0;
      const bool topPole = profile[i + 1].r == 0;
      for (int j = 0; j < segments; ++j) {
        const int32_t a = first + static_cast<int32_t>(i) * columns + j;
        const int32_t b = a + 1;
        const int32_t d = a + columns;
        const int32_t c = d + 1;
        if (!bottomPole) indices.insert(indices.end(), {a, b, c});
        if (!topPole) indices.insert(indices.end(), {a, c, d});
      }
    }
  }

  // A flat disc at height y facing +y (up) or −y.
  void cap(double radius, double y, bool up, int segments) {
    const double ny = up ? 1 : -1;
    const int32_t centre = add(0, y, 0, 0, ny, 0, 0.5, 0.5);
    const auto ring = static_cast<int32_t>(positions.size());
    for (int j = 0; j <= segments; ++j) {
      const double theta = 2 * M_PI * j / segments;
      const double s = std::sin(theta), c = std::cos(theta);
      add(radius * s, y, radius * c, 0, ny, 0, 0.5 + 0.5 * s, 0.5 - 0.5 * c * ny);
    }
    for (int j = 0; j < segments; ++j) {
      if (up)
        indices.insert(indices.end(), {centre, ring + j, ring + j + 1});
      else
        indices.insert(indices.end(), {centre, ring + j + 1, ring + j});
    }
  }

  std::shared_ptr<Geometry> finish() {
    return Geometry::make({GeometrySource::vertices(positions), GeometrySource::normals(normals),
                           GeometrySource::texcoords(uvs)},
                          {GeometryElement::make(std::move(indices))});
  }
};

}  // namespace

std::shared_ptr<Geometry> makeSphere(double radius, int segmentCount) {
  const int segments = std::max(segmentCount, 3);
  const int rings = std::max(segments / 2, 2);
  std::vector<MeshBuilder::ProfilePoint> profile;
  for (int i = 0; i <= rings; ++i) {
    const double phi = -M_PI / 2 + M_PI * i / rings;
    const double c = i == 0 || i == rings ? 0 : std::cos(phi);
    const double s = std::sin(phi);
    profile.push_back({radius * c, radius * s, c, s, 1 - static_cast<double>(i) / rings});
  }
  MeshBuilder mesh;
  mesh.lathe(profile, segments);
  return mesh.finish();
}

std::shared_ptr<Geometry> makeCylinder(double radius, double height, int radialSegmentCount) {
  const int segments = std::max(radialSegmentCount, 3);
  const double h = height / 2;
  MeshBuilder mesh;
  mesh.lathe({{radius, -h, 1, 0, 1}, {radius, h, 1, 0, 0}}, segments);
  mesh.cap(radius, h, true, segments);
  mesh.cap(radius, -h, false, segments);
  return mesh.finish();
}

std::shared_ptr<Geometry> makeCapsule(double capRadius, double height, int radialSegmentCount,
                                      int capSegmentCount) {
  const int segments = std::max(radialSegmentCount, 3);
  const int capRings = std::max(capSegmentCount / 2, 2);
  const double halfBody = std::max(height / 2 - capRadius, 0.0);
  const double total = 2 * (halfBody + capRadius);
  std::vector<MeshBuilder::ProfilePoint> profile;
  auto v = [&](double y) { return total > 0 ? 0.5 - y / total : 0.5; };
  for (int i = 0; i <= capRings; ++i) {  // bottom hemisphere, pole to equator
    const double phi = -M_PI / 2 + (M_PI / 2) * i / capRings;
    const double c = i == 0 ? 0 : std::cos(phi), s = std::sin(phi);
    const double y = -halfBody + capRadius * s;
    profile.push_back({capRadius * c, y, c, s, v(y)});
  }
  for (int i = 0; i <= capRings; ++i) {  // top hemisphere, equator to pole
    const double phi = (M_PI / 2) * i / capRings;
    const double c = i == capRings ? 0 : std::cos(phi), s = std::sin(phi);
    const double y = halfBody + capRadius * s;
    profile.push_back({capRadius * c, y, c, s, v(y)});
  }
  MeshBuilder mesh;
  mesh.lathe(profile, segments);
  return mesh.finish();
}

}  // namespace larkspire::scene
