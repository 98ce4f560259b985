#pragma once
// The scene renderer's GLSL sources and the variants its main program is compiled in.
#include <array>
#include <string>
#include <tuple>

namespace larkspire::gpu {

// One compiled variant of the main program. Software rasterisers run both sides of every branch,
// so features a draw does not use, and what is the same for every pixel of a frame (which light is
// of which type, which one casts the shadow), are compiled out rather than decided at run time.
struct ProgramVariant {
  bool constant = false;        // unlit: diffuse × vertex colour + emission
  bool shadow = false;          // the shadowed light (shadowLight) reads the shadow map
  bool fourShadowTaps = false;  // four bilinear taps (16 texels) instead of one
  bool environment = false;     // image-based lighting from the environment's harmonics
  // The colour shaded per vertex by the capture variant comes as attribute 3 and is interpolated.
  bool vertexLit = false;
  // Shades every vertex for transform feedback ("vLit": linear colour, and the shadowed light's
  // share in w); nothing is rasterised.
  bool capture = false;
  int lightCount = 0;  // direct lights
  // Per direct light, its type as the shader numbers them (1 omni, 2 directional, 3 spot).
  std::array<int, 8> lightTypes{};
  int shadowLight = -1;  // the index of the shadowed light, with `shadow`

  // The `#version` line and the defines the shader sources test.
  std::string defines() const;
  // For console lines: which variant the driver refused.
  std::string label() const;

  auto tie() const {
    return std::tie(constant, shadow, fourShadowTaps, environment, vertexLit, capture, lightCount, lightTypes,
                    shadowLight);
  }
  bool operator<(const ProgramVariant& o) const { return tie() < o.tie(); }
  bool operator==(const ProgramVariant& o) const { return tie() == o.tie(); }
};

// Main program: each stage is ProgramVariant::defines() + sceneCommonShader + its own source.
extern const char* const sceneCommonShader;
extern const char* const sceneVertexShader;
extern const char* const sceneFragmentShader;
// Depth only, for the shadow map.
extern const char* const shadowVertexShader;
extern const char* const shadowFragmentShader;
// Full-screen copy of a texture into the multisampled target (load action Load).
extern const char* const copyVertexShader;
extern const char* const copyFragmentShader;
// With copyVertexShader over the target's rectangle: the mean of a 4-sample colour texture's samples.
extern const char* const resolveFragmentShader;

}  // namespace larkspire::gpu
