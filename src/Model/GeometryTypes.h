#pragma once

namespace larkspire {

// Plain single-precision value types for the procedural character geometry. They carry no
// behaviour so that the geometry stays free of the scene layer and of GL.
struct Point2 {
  float x = 0;
  float y = 0;
  friend bool operator==(const Point2&, const Point2&) = default;
};

struct Float3 {
  float x = 0;
  float y = 0;
  float z = 0;
  friend bool operator==(const Float3&, const Float3&) = default;
};

}  // namespace larkspire
