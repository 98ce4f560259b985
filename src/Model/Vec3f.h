#pragma once

namespace larkspire {

// Three Floats: a head rotation (x pitch, y yaw, z roll, radians), a position or a per-axis scale.
struct Vec3f {
  float x = 0;
  float y = 0;
  float z = 0;
  bool operator==(const Vec3f&) const = default;
  Vec3f operator-(const Vec3f& o) const { return {x - o.x, y - o.y, z - o.z}; }
  Vec3f operator+(const Vec3f& o) const { return {x + o.x, y + o.y, z + o.z}; }
};

}  // namespace larkspire
