#pragma once
#include "core/Vec3f.h"

namespace larkspire {

// Plain single-precision value types (with Vec3f) for the procedural character geometry. They carry no
// behaviour so that the geometry stays free of the scene layer and of GL.
struct Point2 {
  float x = 0;
  float y = 0;
  friend bool operator==(const Point2&, const Point2&) = default;
};

}  // namespace larkspire
