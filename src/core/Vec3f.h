#pragma once

namespace larkspire {

// Three Floats: the one single-precision 3-vector of the program (a head rotation in radians as x
// pitch, y yaw, z roll; a position or a per-axis scale; a vertex position, normal or colour).
struct Vec3f {
  float x = 0;
  float y = 0;
  float z = 0;
  bool operator==(const Vec3f&) const = default;
  Vec3f operator-(const Vec3f& o) const { return {x - o.x, y - o.y, z - o.z}; }
  Vec3f operator+(const Vec3f& o) const { return {x + o.x, y + o.y, z + o.z}; }
};

}  // namespace larkspire
