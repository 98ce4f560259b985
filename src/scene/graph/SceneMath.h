#pragma once
// Small vector and matrix types for the scene layer.
//
// Node properties (position, Euler angles, scale) are doubles so that values written by the
// per-tick update read back exactly; vertex data are floats. Matrices are column-major and act
// on column vectors (p' = M·p), as in OpenGL.
#include <array>
#include <cmath>

#include "core/Vec3f.h"

namespace larkspire::scene {

struct Vec2f {
  float x = 0, y = 0;
};

struct Vec4f {
  float x = 0, y = 0, z = 0, w = 0;
};

struct Vec3 {
  double x = 0, y = 0, z = 0;

  constexpr Vec3() = default;
  constexpr Vec3(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
  constexpr Vec3 operator+(const Vec3& o) const { return {x + o.x, y + o.y, z + o.z}; }
  constexpr Vec3 operator-(const Vec3& o) const { return {x - o.x, y - o.y, z - o.z}; }
  constexpr Vec3 operator-() const { return {-x, -y, -z}; }
  constexpr Vec3 operator*(double s) const { return {x * s, y * s, z * s}; }
  constexpr bool operator==(const Vec3& o) const = default;
};

inline double dot(const Vec3& a, const Vec3& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double length(const Vec3& a) {
  return std::sqrt(dot(a, a));
}
// Returns `fallback` for a vector too short (or not finite) to have a direction.
Vec3 normalized(const Vec3& a, const Vec3& fallback = {0, 0, 1});

// 3x3 rotation, column-major: m[c][r].
struct Mat3 {
  std::array<std::array<double, 3>, 3> m{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

  double at(int row, int col) const { return m[col][row]; }
  double& at(int row, int col) { return m[col][row]; }
  Mat3 operator*(const Mat3& o) const;
  Vec3 operator*(const Vec3& v) const;
  Mat3 transposed() const;
  static Mat3 rotationX(double a);
  static Mat3 rotationY(double a);
  static Mat3 rotationZ(double a);
  // Rotation by `angle` radians about `axis` (normalised here; a zero axis gives identity).
  static Mat3 axisAngle(const Vec3& axis, double angle);
};

// 4x4 affine/projective matrix, column-major: m[c][r].
struct Mat4 {
  std::array<std::array<double, 4>, 4> m{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};

  double at(int row, int col) const { return m[col][row]; }
  double& at(int row, int col) { return m[col][row]; }
  Mat4 operator*(const Mat4& o) const;
  Vec3 transformPoint(const Vec3& p) const;      // with perspective divide when w != 1
  Vec3 transformDirection(const Vec3& d) const;  // upper 3x3 only
  Mat3 upperLeft() const;
  double determinant3() const;  // of the upper 3x3; negative for mirroring transforms
  Mat4 inverted() const;        // general inverse; identity when singular
  // Column-major float copy for glUniformMatrix4fv.
  std::array<float, 16> toFloat() const;

  static Mat4 translation(const Vec3& t);
  static Mat4 scaling(const Vec3& s);
  static Mat4 fromRotation(const Mat3& r);
  // OpenGL-style perspective (clip z in −1…1). `fovYDegrees` is the full vertical aperture.
  static Mat4 perspective(double fovYDegrees, double aspect, double zNear, double zFar);
};

// The one Euler convention of the program: angles (pitch = x, yaw = y, roll = z) in radians,
// applied roll first, then yaw, then pitch about the parent's axes, so R = Rx(pitch)·Ry(yaw)·Rz(roll)
// for column vectors. Every place that turns Euler angles into a rotation uses this function.
Mat3 eulerRotation(const Vec3& eulerAngles);

// Inverse of eulerRotation for a pure rotation matrix (pitch, yaw, roll with yaw in −π/2…π/2).
Vec3 eulerAnglesFromRotation(const Mat3& r);

}  // namespace larkspire::scene
