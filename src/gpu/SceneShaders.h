#pragma once
// The scene renderer's GLSL sources and the variants its main program is compiled in.
#include <string>
#include <tuple>

namespace larkspire::gpu {

// One compiled variant of the main program. Software rasterisers run both sides of every branch,
// so features a draw does not use are compiled out rather than skipped at run time.
struct ProgramVariant {
  bool constant = false;              // unlit: diffuse × vertex colour + emission
  bool shadow = false;                // the shadow-casting spot light reads the shadow map
  bool fourShadowTaps = false;        // four bilinear taps (16 texels) instead of one
  bool environment = false;           // image-based lighting from the environment's harmonics
  bool environmentPerVertex = false;  // ... evaluated per vertex (only where back faces are culled)
  bool shadowPerVertex = false;       // the shadow lookup per vertex (likewise)
  int lightCount = 0;                 // direct lights: a constant loop bound unrolls

  // The `#version` line and the defines the shader sources test.
  std::string defines() const;
  // For console lines: which variant the driver refused.
  std::string label() const;

  auto tie() const {
    return std::tie(constant, shadow, fourShadowTaps, environment, environmentPerVertex, shadowPerVertex,
                    lightCount);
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

}  // namespace larkspire::gpu
