#include "gpu/EnvironmentLighting.h"

#include <cmath>
#include <cstddef>

namespace larkspire::gpu {

std::optional<EnvironmentHarmonics> environmentHarmonics(const scene::Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return std::nullopt;
  const int w = image.width, h = image.height;
  std::array<double, 256> decode{};
  for (int i = 0; i < 256; ++i) decode[static_cast<std::size_t>(i)] = scene::srgbToLinear(i / 255.0);
  std::array<double, 27> coefficients{};
  for (int y = 0; y < h; ++y) {
    const double theta = M_PI * (y + 0.5) / h;  // from straight up
    const double solidAngle = (2 * M_PI / w) * (M_PI / h) * std::sin(theta);
    for (int x = 0; x < w; ++x) {
      const double phi = 2 * M_PI * ((x + 0.5) / w - 0.5);
      const double dx = std::sin(theta) * std::sin(phi);
      const double dy = std::cos(theta);
      const double dz = -std::sin(theta) * std::cos(phi);
      const std::size_t p =
          static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
      const double rgb[3] = {decode[image.rgba[p * 4]], decode[image.rgba[p * 4 + 1]],
                             decode[image.rgba[p * 4 + 2]]};
      const double basis[9] = {0.282095,
                               0.488603 * dy,
                               0.488603 * dz,
                               0.488603 * dx,
                               1.092548 * dx * dy,
                               1.092548 * dy * dz,
                               0.315392 * (3 * dz * dz - 1),
                               1.092548 * dx * dz,
                               0.546274 * (dx * dx - dy * dy)};
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 9; ++i)
          coefficients[static_cast<std::size_t>(i * 3 + c)] += rgb[c] * basis[i] * solidAngle;
    }
  }
  // Cosine-lobe convolution (π, 2π/3, π/4 per band), folded with the basis constants; the
  // irradiance is divided by π so that the shader's sum is radiance-like.
  const double band[9] = {M_PI,     2 * M_PI / 3, 2 * M_PI / 3, 2 * M_PI / 3, M_PI / 4,
                          M_PI / 4, M_PI / 4,     M_PI / 4,     M_PI / 4};
  const double constant[9] = {0.282095, 0.488603, 0.488603, 0.488603, 1.092548,
                              1.092548, 0.315392, 1.092548, 0.546274};
  EnvironmentHarmonics result;
  for (int i = 0; i < 9; ++i)
    for (int c = 0; c < 3; ++c) {
      const std::size_t k = static_cast<std::size_t>(i * 3 + c);
      result.irradiance[k] = static_cast<float>(coefficients[k] * band[i] * constant[i] / M_PI);
      result.radiance[k] = static_cast<float>(coefficients[k] * constant[i]);
    }
  return result;
}

}  // namespace larkspire::gpu
