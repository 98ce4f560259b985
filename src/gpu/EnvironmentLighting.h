#pragma once
// Image-based lighting reduced to order-2 spherical harmonics (nine coefficients per channel) of a
// latitude–longitude environment image. Plain CPU code, computed once per image.
#include <array>
#include <optional>

#include "scene/graph/Scene.h"

namespace larkspire::gpu {

struct EnvironmentHarmonics {
  // Cosine-convolved irradiance divided by π: a uniform sky of radiance R gives R for any normal.
  std::array<float, 27> irradiance{};
  // The band-limited radiance itself (the specular lookup of smooth surfaces).
  std::array<float, 27> radiance{};
};

// Coefficient i of channel c at [i * 3 + c], in the shader's basis order (1, y, z, x, xy, yz,
// 3z² − 1, xz, x² − y²). Column u of the image is atan2(x, −z)/2π + 0.5 (−z at the centre), row 0
// straight up. nullopt for an empty image or one short of pixels.
std::optional<EnvironmentHarmonics> environmentHarmonics(const scene::Image& image);

}  // namespace larkspire::gpu
