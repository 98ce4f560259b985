#pragma once
// Which triangles of a mesh may be drawn with their colour shaded per vertex and interpolated
// ("smooth") and which need shading per pixel ("detail"): a software rasteriser runs every branch
// of a shader for every pixel, and with multisampling shades hidden fragments and the whole of
// every 4 × 4 block a triangle touches, so the renderer draws the sets with different programs
// instead of choosing per pixel. A triangle is smooth where interpolating between its corners
// matches the per-pixel shading: the colour shaded at its centre lies within a fraction of an
// output step of the mean of its corners' (a highlight or a fast change of light between the
// corners fails that), no shadow edge crosses it (its corners' visibilities agree), its normals do
// not part sharply, and it is not seen nearly edge-on; the triangles around each that fails are
// detail too. Triangles wholly hidden behind other surfaces are dropped; those facing away from
// the eye are dropped where back faces are culled, and kept apart (shaded with their normals
// turned) where the material is double-sided; those nearly edge-on to the eye, whose facing the
// rasteriser decides, are drawn per pixel, unculled where the material is double-sided.
//
// In two steps, with the shading done by the caller in between: classify() finds the candidates
// and the centres to shade, finish() judges them by their shaded centres and fills the lists.
// Internal to the renderer; pure, no GL.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "scene/graph/SceneMath.h"

namespace larkspire::gpu {

struct ShadingSplitInput {
  std::span<const uint32_t> indices;  // triangles, all below the vertex count
  std::span<const Vec3f> positions;   // model space
  std::span<const Vec3f> normals;     // model space, one per position
  std::span<const float> colours;     // 4 floats a vertex, or empty: the vertices' own colours
  // The colour shaded at each vertex (linear red, green, blue, then the shadowed light's
  // visibility: 4 floats a vertex), for the front faces and for the back faces; empty where not
  // shaded: that facing is all detail.
  std::array<std::span<const float>, 2> shaded;
  scene::Mat4 world;
  scene::Mat3 normalMatrix;
  scene::Vec3 cameraPosition;  // world space
  bool doubleSided = false;
  std::span<const uint8_t> hidden;  // one per triangle, or empty: 1 where other surfaces hide it all
};

class ShadingSplit {
 public:
  // Per facing ([0] front, [1] back), in the triangles' original order.
  std::array<std::vector<uint32_t>, 2> smooth, detail;
  std::vector<uint32_t> edgeOn;  // double-sided only: per pixel, unculled

  // The centres to shade before finish(), model space: each candidate triangle's mean position and
  // mean normal (not normalised; turned for a back face, so that it is shaded as drawn).
  std::vector<Vec3f> centrePositions, centreNormals;
  std::vector<float> centreColours;  // with the vertices' colours: their mean, 4 floats a centre
  // Whether any candidate faces the eye ([0]) or away ([1]), and the vertices of those candidates
  // (ascending): the vertices to shade before finish(), which reads the shading of no other.
  std::array<bool, 2> candidatesFacing{};
  std::array<std::vector<uint32_t>, 2> candidateVertices;

  // Step one: facing, edge-on views, and the candidates for the per-vertex shading (`in.shaded`
  // is not read).
  void classify(const ShadingSplitInput& in);
  // Step two: `in.shaded` and `centreShaded` (4 floats a centre, as `shaded`) hold the colours
  // shaded at the vertices and at the centres; fills the lists. A candidate without them is detail.
  void finish(const ShadingSplitInput& in, std::span<const float> centreShaded);

 private:
  enum Kind : uint8_t { Dropped, EdgeOn, Candidate, Detail };
  std::vector<uint8_t> kind_, back_;
  std::vector<uint32_t> candidates_;  // triangle numbers, one per centre
};

// Which way a triangle (model space) faces a point `eye` (model space): the winding the front-face
// rule reads, or EdgeOn when its plane passes so close to the point that the rasteriser's
// rounding decides. Judged in model space, a mirroring pose swaps the rule along with the winding.
enum class Facing { Front, Back, EdgeOn };
Facing facing(const Vec3f& a, const Vec3f& b, const Vec3f& c, const scene::Vec3& eye);

}  // namespace larkspire::gpu
