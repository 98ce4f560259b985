#include "gpu/LaneRenderer.h"

#include <GL/glcorearb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "gpu/EnvironmentLighting.h"
#include "gpu/FrameSnapshot.h"
#include "gpu/MeshCache.h"
#include "gpu/OcclusionGrid.h"
#include "gpu/SceneShaders.h"
#include "gpu/ShaderProgram.h"
#include "gpu/ShadingSplit.h"
#include "gpu/ShadowMap.h"

namespace larkspire::gpu {

namespace {

constexpr int maxLights = 8;

void setMat4(GLint location, const scene::Mat4& m) {
  const auto f = m.toFloat();
  glUniformMatrix4fv(location, 1, GL_FALSE, f.data());
}

void setMat3(GLint location, const scene::Mat3& m) {
  float f[9];
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) f[c * 3 + r] = static_cast<float>(m.at(r, c));
  glUniformMatrix3fv(location, 1, GL_FALSE, f);
}

}  // namespace

struct LaneRenderer::Impl {
  struct Program {
    GLuint id = 0;
    std::map<std::string, GLint> uniforms;
    uint64_t frame = 0;  // the frame whose shared uniforms it holds
  };
  std::map<ProgramVariant, Program> programs;
  Program* current = nullptr;
  uint64_t frameNumber = 0;
  GLuint copyProgram = 0;
  GLuint copyVao = 0;

  // Uniforms shared by every draw of a frame.
  struct FrameState {
    scene::Mat4 shadowMatrix;
    scene::Vec3 cameraPosition;
    std::vector<FrameLight> lights;
    scene::Vec3 ambient;
    const scene::Light* shadowLight = nullptr;  // the frame's copy, while its shadow map is on
    double environmentIntensity = 0;
  } frameState;

  // Multisampled (or single-sampled) target, sized to the covered rectangle.
  GLuint fbo = 0, colorRb = 0, depthRb = 0;
  // With multisampling the colour is a texture that the resolve program averages into the target,
  // in the same pass as the target's clear.
  GLuint colorTexture = 0, resolveProgram = 0;
  int fboWidth = 0, fboHeight = 0, fboSamples = -1;

  ShadowMap shadowMap;
  MeshCache meshCache;

  std::weak_ptr<const scene::Image> environmentImage;
  const scene::Image* environmentKey = nullptr;
  EnvironmentHarmonics harmonics;

  GLint u(const char* name) {
    auto& uniforms = current->uniforms;
    auto it = uniforms.find(name);
    if (it != uniforms.end()) return it->second;
    const GLint loc = glGetUniformLocation(current->id, name);
    uniforms.emplace(name, loc);
    return loc;
  }

  Program* buildProgram(const ProgramVariant& variant) {
    Program& p = programs[variant];
    if (p.id) return &p;
    const std::string common = variant.defines() + sceneCommonShader;
    p.id = linkShaderProgram(
        (common + sceneVertexShader).c_str(), (common + sceneFragmentShader).c_str(), variant.label(),
        variant.capture ? std::initializer_list<const char*>{"vLit"} : std::initializer_list<const char*>{});
    if (!p.id) return nullptr;
    glUseProgram(p.id);
    glUniform1i(glGetUniformLocation(p.id, "uShadowMap"), 1);
    glUseProgram(0);
    return &p;
  }

  // Switches to a variant, filling in the frame's shared uniforms on its first use.
  bool use(const ProgramVariant& variant) {
    Program* p = buildProgram(variant);
    if (!p) return false;
    if (current != p) glUseProgram(p->id);
    current = p;
    if (p->frame != frameNumber) {
      p->frame = frameNumber;
      const FrameState& f = frameState;
      setMat4(u("uShadowMatrix"), f.shadowMatrix);
      glUniform3f(u("uCameraPosition"), static_cast<float>(f.cameraPosition.x),
                  static_cast<float>(f.cameraPosition.y), static_cast<float>(f.cameraPosition.z));
      setLights(f.lights, f.ambient, variant.shadow ? f.shadowLight : nullptr);
      if (variant.environment) {
        glUniform3fv(u("uSH"), 9, harmonics.irradiance.data());
        glUniform1f(u("uEnvironmentIntensity"), static_cast<float>(f.environmentIntensity));
      }
    }
    return true;
  }

  bool init() {
    ProgramVariant constant;
    constant.constant = true;
    copyProgram = linkShaderProgram(copyVertexShader, copyFragmentShader, "copy shader");
    resolveProgram = linkShaderProgram(copyVertexShader, resolveFragmentShader, "resolve shader");
    const bool ok = buildProgram(ProgramVariant{}) && buildProgram(constant) && shadowMap.init() &&
                    copyProgram && resolveProgram;
    reportGLErrors("the scene renderer's set-up");
    if (!ok) return false;
    glGenVertexArrays(1, &copyVao);
    glUseProgram(copyProgram);
    glUniform1i(glGetUniformLocation(copyProgram, "uSource"), 0);
    glUseProgram(resolveProgram);
    glUniform1i(glGetUniformLocation(resolveProgram, "uSource"), 0);
    glUseProgram(0);
    return true;
  }

  void release() {
    meshCache.release();
    if (centreVao) glDeleteVertexArrays(1, &centreVao);
    const GLuint centreBuffers[] = {centrePositions, centreNormals,  centreVertexColours,
                                    centreColours,   captureIndices, captureScratch};
    glDeleteBuffers(6, centreBuffers);
    centreVao = centrePositions = centreNormals = centreVertexColours = centreColours = 0;
    captureIndices = captureScratch = 0;
    for (const SplitBuffers& b : splitBuffers) {
      glDeleteBuffers(2, b.shaded.data());
      glDeleteBuffers(partCount, b.lists.data());
    }
    splitBuffers.clear();
    for (auto& [variant, p] : programs)
      if (p.id) glDeleteProgram(p.id);
    programs.clear();
    shadowMap.release();
    if (copyProgram) glDeleteProgram(copyProgram);
    if (copyVao) glDeleteVertexArrays(1, &copyVao);
    if (resolveProgram) glDeleteProgram(resolveProgram);
    if (colorTexture) glDeleteTextures(1, &colorTexture);
    if (fbo) glDeleteFramebuffers(1, &fbo);
    if (colorRb) glDeleteRenderbuffers(1, &colorRb);
    if (depthRb) glDeleteRenderbuffers(1, &depthRb);
  }

  // Grows in steps so that a moving character does not reallocate every frame.
  bool ensureTarget(int width, int height, int samples) {
    if (fbo && fboSamples == samples && width <= fboWidth && height <= fboHeight) return true;
    width = std::max((width + 127) / 128 * 128, fboSamples == samples ? fboWidth : 0);
    height = std::max((height + 127) / 128 * 128, fboSamples == samples ? fboHeight : 0);
    if (!fbo) glGenFramebuffers(1, &fbo);
    if (!colorRb) glGenRenderbuffers(1, &colorRb);
    if (!depthRb) glGenRenderbuffers(1, &depthRb);
    if (samples > 1) {
      if (!colorTexture) glGenTextures(1, &colorTexture);
      glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, colorTexture);
      glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, samples, GL_RGBA8, width, height, GL_TRUE);
      glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
    } else {
      glBindRenderbuffer(GL_RENDERBUFFER, colorRb);
      glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA8, width, height);
    }
    glBindRenderbuffer(GL_RENDERBUFFER, depthRb);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH_COMPONENT24, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    if (samples > 1)
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D_MULTISAMPLE, colorTexture,
                             0);
    else
      glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colorRb);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depthRb);
    const bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    fboWidth = width;
    fboHeight = height;
    fboSamples = samples;
    if (!ok) fboSamples = -1;
    return ok;
  }

  // The environment's harmonics, recomputed only when the image object changes.
  bool ensureEnvironment(const std::shared_ptr<const scene::Image>& image) {
    if (!image) return false;
    if (environmentKey == image.get() && environmentImage.lock() == image) return true;
    auto computed = environmentHarmonics(*image);
    if (!computed) return false;
    harmonics = *computed;
    environmentImage = image;
    environmentKey = image.get();
    return true;
  }

  static const scene::Material& materialOf(const DrawItem& item) {
    static const scene::Material defaultMaterial;
    return item.material ? *item.material : defaultMaterial;
  }
  static bool culled(const scene::Material& m) {
    return !m.isDoubleSided && m.fillMode != scene::FillMode::Lines;
  }
  // Items whose triangles the shading split may divide between the per-vertex and per-pixel
  // programs: lit, filled and dense (on a coarse mesh a shadow or a highlight may fall between the
  // points the split looks at).
  static bool splits(const DrawItem& item) {
    const scene::Material& m = materialOf(item);
    return item.dense && m.lightingModel != scene::LightingModel::Constant &&
           m.fillMode != scene::FillMode::Lines && item.mesh->isTriangles(item.element);
  }

  // The program of a draw: shaded per pixel, or for the smooth triangles of a split item the
  // colour shaded per vertex (vertexLit), or the capture that shades the vertices.
  ProgramVariant variantFor(const DrawItem& item, bool shadowOn, bool environmentOn, bool vertexLit = false,
                            bool capture = false) const {
    ProgramVariant variant;
    if (materialOf(item).lightingModel == scene::LightingModel::Constant) {
      variant.constant = true;
      return variant;
    }
    variant.vertexLit = vertexLit;
    variant.capture = capture;
    if (vertexLit) return variant;
    variant.shadow = shadowOn;
    // A sample count above 1 takes the four-tap filter (16 texels, the default count's weight).
    variant.fourShadowTaps =
        shadowOn && frameState.shadowLight && frameState.shadowLight->shadowSampleCount > 1;
    variant.environment = environmentOn;
    variant.lightCount = static_cast<int>(std::min(frameState.lights.size(), variant.lightTypes.size()));
    for (int i = 0; i < variant.lightCount; ++i) {
      const FrameLight& light = frameState.lights[static_cast<std::size_t>(i)];
      variant.lightTypes[static_cast<std::size_t>(i)] = static_cast<int>(light.type);
      if (shadowOn && light.castsShadowMap && variant.shadowLight < 0) variant.shadowLight = i;
    }
    // Without a light to shadow, nothing reads the shadow map.
    if (variant.shadowLight < 0) variant.shadow = variant.fourShadowTaps = false;
    return variant;
  }

  // How a part of a split item is drawn: which faces are culled (the material's rule, or the
  // back or the front faces; the per-vertex lookups of a part that shows back faces turn their way).
  enum class Cull { Material, Back, Front, None };

  // The uniforms of the item's node and material.
  void setItem(const DrawItem& item, const ProgramVariant& variant) {
    const scene::Material& m = materialOf(item);
    const scene::Color diffuse = finiteOr(m.diffuse, scene::Color::white(1)).linear();
    const scene::Color emission = finiteOr(m.emission, scene::Color::black()).linear();
    const double transparency = std::clamp(finiteOr(m.transparency, 1.0), 0.0, 1.0);
    glUniformMatrix4fv(u("uModel"), 1, GL_FALSE, item.world.toFloat().data());
    setMat3(u("uNormalMatrix"), item.normalMatrix);
    glUniform4f(u("uDiffuse"), static_cast<float>(diffuse.r), static_cast<float>(diffuse.g),
                static_cast<float>(diffuse.b), static_cast<float>(std::clamp(diffuse.a, 0.0, 1.0)));
    glUniform3f(u("uEmission"), static_cast<float>(emission.r), static_cast<float>(emission.g),
                static_cast<float>(emission.b));
    glUniform1f(u("uRoughness"), static_cast<float>(finiteOr(m.roughness, 0.5)));
    glUniform1f(u("uMetalness"), static_cast<float>(finiteOr(m.metalness, 0.0)));
    glUniform1f(u("uOpacity"), static_cast<float>(item.opacity * transparency));
    glUniform1i(u("uUseVertexColor"), m.usesVertexColors && item.mesh->hasColors ? 1 : 0);
    if (variant.environment) {
      const double t = std::clamp(finiteOr(m.roughness, 0.5), 0.04, 1.0);
      std::array<float, 27> specular;
      for (std::size_t i = 0; i < specular.size(); ++i)
        specular[i] = static_cast<float>(harmonics.radiance[i] * (1 - t) + harmonics.irradiance[i] * t);
      glUniform3fv(u("uSHSpecular"), 9, specular.data());
    }
  }

  // Draws `count` indices from `indexBuffer` (the element's own when 0) of an item with `variant`;
  // `shadedBuffer` holds the colour shaded per vertex for a vertex-lit variant.
  void drawItem(const DrawItem& item, const ProgramVariant& variant, const scene::Mat4& viewProjection,
                GLuint indexBuffer = 0, GLsizei count = -1, GLuint shadedBuffer = 0,
                Cull cull = Cull::Material) {
    const scene::Material& m = materialOf(item);
    if (!use(variant)) return;
    setItem(item, variant);
    setMat4(u("uViewProjection"), viewProjection);
    if (cull == Cull::Material) cull = culled(m) ? Cull::Back : Cull::None;
    glUniform1f(u("uNormalSign"), cull == Cull::Front ? -1.0f : 1.0f);
    if (cull == Cull::None) {
      glDisable(GL_CULL_FACE);
    } else {
      glEnable(GL_CULL_FACE);
      glCullFace(cull == Cull::Front ? GL_FRONT : GL_BACK);
    }
    // The projection flips y (rows top-first), which turns counter-clockwise into clockwise.
    glFrontFace(item.mirrored ? GL_CCW : GL_CW);
    glPolygonMode(GL_FRONT_AND_BACK, m.fillMode == scene::FillMode::Lines ? GL_LINE : GL_FILL);
    glDepthMask(m.writesToDepthBuffer ? GL_TRUE : GL_FALSE);
    glDepthFunc(m.readsFromDepthBuffer ? GL_LESS : GL_ALWAYS);
    glBindVertexArray(item.mesh->vao);
    if (shadedBuffer) {
      glBindBuffer(GL_ARRAY_BUFFER, shadedBuffer);
      glEnableVertexAttribArray(3);
      glVertexAttribPointer(3, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    }
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indexBuffer ? indexBuffer : item.mesh->indexBuffers[item.element]);
    glDrawElements(item.mesh->modes[item.element], count >= 0 ? count : item.mesh->indexCounts[item.element],
                   GL_UNSIGNED_INT, nullptr);
    if (shadedBuffer) glDisableVertexAttribArray(3);
  }

  // Per split item of a frame, reused from frame to frame: the colour shaded per vertex (for its
  // front and its back faces) and the index lists of its parts.
  enum Part { SmoothFront, DetailFront, SmoothBack, DetailBack, EdgeOn, partCount };
  struct SplitBuffers {
    std::array<GLuint, 2> shaded{};
    std::array<GLuint, partCount> lists{};
    std::array<GLsizei, partCount> counts{};
  };
  std::vector<SplitBuffers> splitBuffers;
  std::array<std::vector<float>, 2> shaded;
  std::vector<float> centreShaded;
  ShadingSplit split;
  // What the frame's opaque surfaces hide, found for double-sided split items (whose back faces
  // lie mostly behind the rest of the character), and the hidden triangles of one item.
  OcclusionGrid occlusion;
  bool occlusionReady = false;
  std::vector<uint8_t> hiddenTriangles;
  std::vector<OcclusionGrid::Surface> occluderSurfaces;
  // The triangles' centres to shade: positions, normals, their array and the shaded colours.
  GLuint centrePositions = 0, centreNormals = 0, centreVertexColours = 0, centreVao = 0, centreColours = 0;
  // The listed vertices to shade and their shading, before it is put in place.
  GLuint captureIndices = 0, captureScratch = 0;

  // Shades points of the bound vertex array with the capture program in use, by transform feedback
  // (4 floats a point: colour, visibility), and reads them back into `values`, `count` points: the
  // points 0 … count − 1 into `buffer`; or only those `listed`, through a scratch buffer, with the
  // others left zero, and then `values` uploaded to `buffer` for the per-vertex draw.
  bool capture(GLuint buffer, std::size_t count, std::vector<float>& values,
               const std::vector<uint32_t>* listed = nullptr) {
    constexpr std::size_t floats = 4;
    constexpr GLsizeiptr stride = floats * sizeof(float);
    values.assign(count * floats, 0.0f);
    const std::size_t shadedCount = listed ? listed->size() : count;
    if (shadedCount == 0) return true;
    if (listed && listed->back() >= count) return false;  // ascending: the last is the largest
    if (listed && !captureIndices) glGenBuffers(1, &captureIndices);
    if (listed && !captureScratch) glGenBuffers(1, &captureScratch);
    const GLuint out = listed ? captureScratch : buffer;
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, out);
    glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, static_cast<GLsizeiptr>(shadedCount) * stride, nullptr,
                 GL_STREAM_READ);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, out);
    glEnable(GL_RASTERIZER_DISCARD);
    glBeginTransformFeedback(GL_POINTS);
    if (listed) {
      glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, captureIndices);
      glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(shadedCount * sizeof(uint32_t)),
                   listed->data(), GL_STREAM_DRAW);
      glDrawElements(GL_POINTS, static_cast<GLsizei>(shadedCount), GL_UNSIGNED_INT, nullptr);
    } else {
      glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(shadedCount));
    }
    glEndTransformFeedback();
    glDisable(GL_RASTERIZER_DISCARD);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, 0);  // unbinds the generic binding too
    glBindBuffer(GL_COPY_READ_BUFFER, out);
    const auto* mapped = static_cast<const float*>(glMapBufferRange(
        GL_COPY_READ_BUFFER, 0, static_cast<GLsizeiptr>(shadedCount) * stride, GL_MAP_READ_BIT));
    if (mapped && listed) {
      for (std::size_t k = 0; k < shadedCount; ++k)
        std::copy(mapped + k * floats, mapped + (k + 1) * floats, values.begin() + (*listed)[k] * floats);
    } else if (mapped) {
      std::copy(mapped, mapped + shadedCount * floats, values.begin());
    }
    const bool ok = mapped && glUnmapBuffer(GL_COPY_READ_BUFFER);
    glBindBuffer(GL_COPY_READ_BUFFER, 0);
    if (ok && listed) {
      glBindBuffer(GL_COPY_WRITE_BUFFER, buffer);
      glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(count) * stride, values.data(),
                   GL_STREAM_DRAW);
      glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    }
    return ok;
  }

  // Divides the item's triangles into its parts and uploads their lists; false when the item is to
  // be drawn whole, per pixel.
  bool prepareSplit(const DrawItem& item, SplitBuffers& buffers, bool shadowOn, bool environmentOn) {
    if (!buffers.lists[0]) {
      glGenBuffers(2, buffers.shaded.data());
      glGenBuffers(partCount, buffers.lists.data());
    }
    const Mesh& mesh = *item.mesh;
    const scene::Material& m = materialOf(item);
    if (item.element >= mesh.elementIndices.size() || mesh.elementIndices[item.element].empty()) return false;
    const std::vector<uint32_t>& indices = mesh.elementIndices[item.element];
    const bool colours = m.usesVertexColors && mesh.hasColors;
    ShadingSplitInput input{indices,
                            mesh.cpuPositions,
                            mesh.cpuNormals,
                            colours ? std::span<const float>(mesh.cpuColors) : std::span<const float>(),
                            {},
                            item.world,
                            item.normalMatrix,
                            frameState.cameraPosition,
                            m.isDoubleSided,
                            {}};
    // Hidden triangles are left out only where the depth test would have hidden them.
    if (m.isDoubleSided && m.readsFromDepthBuffer && occlusionReady) {
      occlusion.markHidden(indices, mesh.cpuPositions, item.world, hiddenTriangles);
      input.hidden = hiddenTriangles;
    }
    split.classify(input);

    const ProgramVariant variant = variantFor(item, shadowOn, environmentOn, false, true);
    if ((split.candidatesFacing[0] || split.candidatesFacing[1]) && use(variant)) {
      setItem(item, variant);
      // The candidates' vertices of each facing, then the centres.
      glBindVertexArray(mesh.vao);
      for (std::size_t f = 0; f < 2; ++f) {
        if (!split.candidatesFacing[f]) continue;
        glUniform1f(u("uNormalSign"), f ? -1.0f : 1.0f);
        if (capture(buffers.shaded[f], mesh.vertexCount, shaded[f], &split.candidateVertices[f]))
          input.shaded[f] = shaded[f];
      }
      if (!centreVao) {
        glGenVertexArrays(1, &centreVao);
        glGenBuffers(1, &centrePositions);
        glGenBuffers(1, &centreNormals);
        glGenBuffers(1, &centreColours);
        glGenBuffers(1, &centreVertexColours);
        glBindVertexArray(centreVao);
        glBindBuffer(GL_ARRAY_BUFFER, centreVertexColours);
        glVertexAttribPointer(2, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        for (GLuint attribute : {0u, 1u}) {
          glBindBuffer(GL_ARRAY_BUFFER, attribute ? centreNormals : centrePositions);
          glEnableVertexAttribArray(attribute);
          glVertexAttribPointer(attribute, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
        }
      }
      glBindVertexArray(centreVao);
      const std::size_t centres = split.centrePositions.size();
      for (GLuint attribute : {0u, 1u}) {
        const auto& data = attribute ? split.centreNormals : split.centrePositions;
        glBindBuffer(GL_ARRAY_BUFFER, attribute ? centreNormals : centrePositions);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(centres * sizeof(Vec3f)), data.data(),
                     GL_STREAM_DRAW);
      }
      if (colours) {
        glBindBuffer(GL_ARRAY_BUFFER, centreVertexColours);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(split.centreColours.size() * sizeof(float)),
                     split.centreColours.data(), GL_STREAM_DRAW);
        glEnableVertexAttribArray(2);
      } else {
        glDisableVertexAttribArray(2);
      }
      glUniform1f(u("uNormalSign"), 1.0f);
      if (!capture(centreColours, centres, centreShaded)) centreShaded.clear();
      glBindVertexArray(0);
    } else {
      centreShaded.clear();
    }
    split.finish(input, centreShaded);

    const std::vector<uint32_t>* parts[partCount] = {&split.smooth[0], &split.detail[0], &split.smooth[1],
                                                     &split.detail[1], &split.edgeOn};
    for (std::size_t k = 0; k < partCount; ++k) {
      const std::vector<uint32_t>& list = *parts[k];
      glBindBuffer(GL_COPY_WRITE_BUFFER, buffers.lists[k]);
      glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(list.size() * sizeof(uint32_t)),
                   list.empty() ? nullptr : list.data(), GL_STREAM_DRAW);
      buffers.counts[k] = static_cast<GLsizei>(list.size());
    }
    glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    return true;
  }

  // Whether an opaque item's triangles that face the eye are drawn with depth writes and may be
  // read from the mesh.
  static bool occludes(const DrawItem& item) {
    const scene::Material& m = materialOf(item);
    const Mesh& mesh = *item.mesh;
    return m.fillMode != scene::FillMode::Lines && m.writesToDepthBuffer && m.readsFromDepthBuffer &&
           mesh.isTriangles(item.element) && item.element < mesh.elementIndices.size() &&
           !mesh.elementIndices[item.element].empty() && !mesh.cpuPositions.empty();
  }

  // Fills the occlusion grid from the opaque items, the elements of one mesh and placement
  // together (their shared edges join their surfaces).
  void prepareOcclusion(const std::vector<const DrawItem*>& opaque, const scene::Mat4& viewProjection,
                        int width, int height) {
    occlusion.begin(width, height, viewProjection);
    std::vector<bool> taken(opaque.size(), false);
    for (std::size_t k = 0; k < opaque.size(); ++k) {
      if (taken[k] || !occludes(*opaque[k])) continue;
      const DrawItem& item = *opaque[k];
      occluderSurfaces.clear();
      for (std::size_t j = k; j < opaque.size(); ++j) {
        const DrawItem& other = *opaque[j];
        if (taken[j] || other.mesh != item.mesh || other.world.m != item.world.m || !occludes(other))
          continue;
        taken[j] = true;
        occluderSurfaces.push_back({other.mesh->elementIndices[other.element]});
      }
      occlusion.addOccluders(
          {occluderSurfaces, item.mesh->cpuPositions, item.world, frameState.cameraPosition});
    }
  }

  // Draws the parts of a split item: the smooth ones with the colour shaded per vertex, the rest
  // shaded per pixel.
  void drawSplit(const DrawItem& item, const SplitBuffers& b, const scene::Mat4& viewProjection,
                 bool shadowOn, bool environmentOn) {
    const ProgramVariant smooth = variantFor(item, shadowOn, environmentOn, true);
    const ProgramVariant exact = variantFor(item, shadowOn, environmentOn);
    struct Draw {
      Part part;
      const ProgramVariant& variant;
      GLuint shaded;
      Cull cull;
    };
    const Draw draws[] = {{SmoothFront, smooth, b.shaded[0], Cull::Back},
                          {DetailFront, exact, 0, Cull::Back},
                          {SmoothBack, smooth, b.shaded[1], Cull::Front},
                          {DetailBack, exact, 0, Cull::Front},
                          {EdgeOn, exact, 0, Cull::None}};
    for (const Draw& d : draws) {
      const auto k = static_cast<std::size_t>(d.part);
      if (b.counts[k] > 0)
        drawItem(item, d.variant, viewProjection, b.lists[k], b.counts[k], d.shaded, d.cull);
    }
  }

  // The parts of `region` outside `rect` (up to four bands).
  static std::vector<Viewport> outside(const gpu::Region& region, const Viewport& rect) {
    const int x0 = region.origin.x, y0 = region.origin.y;
    const int x1 = x0 + region.size.width, y1 = y0 + region.size.height;
    if (region.size.width <= 0 || region.size.height <= 0) return {};
    if (rect.width <= 0 || rect.height <= 0) return {{x0, y0, x1 - x0, y1 - y0}};
    const int rx0 = std::clamp(rect.x, x0, x1), rx1 = std::clamp(rect.x + rect.width, x0, x1);
    const int ry0 = std::clamp(rect.y, y0, y1), ry1 = std::clamp(rect.y + rect.height, y0, y1);
    std::vector<Viewport> bands;
    auto add = [&](int ax, int ay, int bx, int by) {
      if (bx > ax && by > ay) bands.push_back({ax, ay, bx - ax, by - ay});
    };
    add(x0, y0, x1, ry0);    // above
    add(x0, ry1, x1, y1);    // below
    add(x0, ry0, rx0, ry1);  // left
    add(rx1, ry0, x1, ry1);  // right
    return bands;
  }

  // The pixel rectangle (GL rows, top-first) that the items can cover, within the viewport.
  // Everything outside it shows the clear colour, so only this part is multisampled.
  static Viewport coverage(const std::vector<DrawItem>& items, const scene::Mat4& viewProjection,
                           const Viewport& vp) {
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    // The projected vertices (those of a mesh the frame draws twice in one pose, once), or the
    // corners of the bounds of a mesh whose vertices are not at hand.
    const DrawItem* previous = nullptr;
    for (const DrawItem& item : items) {
      const bool samePose = previous && previous->mesh == item.mesh && previous->world.m == item.world.m;
      previous = &item;
      if (samePose) continue;
      const scene::Mat4 m = viewProjection * item.world;
      auto add = [&](double px, double py, double pz) {
        if (!std::isfinite(px + py + pz)) return true;  // drawn nowhere
        const double w = m.at(3, 0) * px + m.at(3, 1) * py + m.at(3, 2) * pz + m.at(3, 3);
        if (!(w > 1e-6)) return false;  // crosses the camera plane: no useful bound
        const double x = (m.at(0, 0) * px + m.at(0, 1) * py + m.at(0, 2) * pz + m.at(0, 3)) / w;
        const double y = (m.at(1, 0) * px + m.at(1, 1) * py + m.at(1, 2) * pz + m.at(1, 3)) / w;
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
        return true;
      };
      const std::vector<Vec3f>& vertices = item.mesh->cpuPositions;
      if (!vertices.empty()) {
        for (const Vec3f& v : vertices)
          if (!add(v.x, v.y, v.z)) return vp;
        continue;
      }
      const scene::Vec3& lo = item.mesh->lo;
      const scene::Vec3& hi = item.mesh->hi;
      for (int corner = 0; corner < 8; ++corner)
        if (!add(corner & 1 ? hi.x : lo.x, corner & 2 ? hi.y : lo.y, corner & 4 ? hi.z : lo.z)) return vp;
    }
    if (!(x0 <= x1) || !(y0 <= y1)) return {};
    auto px = [&](double ndc, int origin, int size) { return origin + (ndc + 1) / 2 * size; };
    const double left =
        std::clamp(std::floor(px(x0, vp.x, vp.width)) - 2, double(vp.x), double(vp.x + vp.width));
    const double right =
        std::clamp(std::ceil(px(x1, vp.x, vp.width)) + 2, double(vp.x), double(vp.x + vp.width));
    const double top =
        std::clamp(std::floor(px(y0, vp.y, vp.height)) - 2, double(vp.y), double(vp.y + vp.height));
    const double bottom =
        std::clamp(std::ceil(px(y1, vp.y, vp.height)) + 2, double(vp.y), double(vp.y + vp.height));
    if (right <= left || bottom <= top) return {};
    return {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
            static_cast<int>(bottom - top)};
  }

  void draw(const FrameSnapshot& frame) {
    Texture& target = *frame.target;
    const Viewport& vp = frame.viewport;
    target.waitForWritesOnGLThread();

    // The frame's meshes, morphed and uploaded where their weights changed.
    meshCache.beginFrame();
    std::vector<DrawItem> items;
    for (const NodeSnapshot& node : frame.nodes) {
      Mesh* mesh = meshCache.meshFor(node);
      if (!mesh) continue;
      const double depth = (frame.view * node.world).transformPoint(mesh->centre()).z;
      const scene::Mat3 linear = node.world.upperLeft();
      double scale = 0;
      for (int c = 0; c < 3; ++c)
        scale =
            std::max(scale, scene::length(scene::Vec3{linear.at(0, c), linear.at(1, c), linear.at(2, c)}));
      for (std::size_t i = 0; i < node.elements.size(); ++i) {
        if (i >= mesh->indexCounts.size() || mesh->indexCounts[i] == 0) continue;
        const scene::Material* material = node.materials[i] ? &*node.materials[i] : nullptr;
        const bool dense = i < mesh->longestEdges.size() && mesh->longestEdges[i] * scale <= denseMeshEdge;
        items.push_back(
            {mesh, i, material, node.world, node.normalMatrix, node.opacity, depth, node.mirrored, dense});
      }
    }
    std::vector<const DrawItem*> opaque, translucent;
    for (const DrawItem& item : items) {
      double alpha = item.opacity;
      if (item.material) {
        alpha *= std::clamp(finiteOr(item.material->transparency, 1.0), 0.0, 1.0) *
                 std::clamp(finiteOr(item.material->diffuse.a, 1.0), 0.0, 1.0);
      }
      if (alpha <= 0) continue;
      (alpha >= 1 ? opaque : translucent).push_back(&item);
    }
    const Viewport rect =
        opaque.empty() && translucent.empty() ? Viewport{} : coverage(items, frame.viewProjection, vp);
    const bool drawing = rect.width > 0 && rect.height > 0;

    // Outside the covered rectangle the frame is the clear colour. A whole-target frame over
    // transparent black clears only what the target's last frame may have drawn outside this one's
    // rectangle: the rest is transparent already, and the rectangle is resolved over whole.
    const bool resolving = drawing && frame.store && ensureTarget(rect.width, rect.height, frame.samples);
    const bool whole = vp.x == 0 && vp.y == 0 && vp.width == target.width() && vp.height == target.height();
    const bool transparent = frame.clear == std::array<float, 4>{};
    std::optional<gpu::Region> drawnBefore;
    auto clearOutside = [&] {
      if (frame.store && !frame.load) {
        glBindFramebuffer(GL_FRAMEBUFFER, target.glFramebuffer());
        glClearColor(frame.clear[0], frame.clear[1], frame.clear[2], frame.clear[3]);
        if (whole && transparent) drawnBefore = target.transparentOutsideOnGLThread();
        if (drawnBefore) {
          for (const Viewport& band : outside(*drawnBefore, resolving ? rect : Viewport{})) {
            glEnable(GL_SCISSOR_TEST);
            glScissor(band.x, band.y, band.width, band.height);
            glClear(GL_COLOR_BUFFER_BIT);
          }
        } else {
          if (!whole) {
            glEnable(GL_SCISSOR_TEST);
            glScissor(vp.x, vp.y, vp.width, vp.height);
          }
          glClear(GL_COLOR_BUFFER_BIT);
        }
        glDisable(GL_SCISSOR_TEST);
      }
    };
    // A frame that resolves clears just before its resolve, in the same pass over the target.
    if (!resolving) clearOutside();
    if (resolving) {
      scene::Mat4 shadowMatrix;
      bool shadowOn = false;
      if (frame.shadowLight) {
        if (auto matrix = shadowMap.render(frame.shadowLightWorld, *frame.shadowLight, items)) {
          shadowMatrix = *matrix;
          shadowOn = finite(shadowMatrix);
        }
        // Mesa's llvmpipe lets a vertex shader read a texture before the rasteriser has finished
        // drawing it (its fragment stage does wait): with the vertices shaded for the split, the lane
        // waits for the shadow map itself, else frames under load show half-drawn shadows.
        if (shadowOn && frame.perVertexLighting) {
          GLsync drawn = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
          glClientWaitSync(drawn, GL_SYNC_FLUSH_COMMANDS_BIT, GL_TIMEOUT_IGNORED);
          glDeleteSync(drawn);
        }
      }

      // Narrow the projection to the rectangle; pixel centres stay where they were.
      const double sx = static_cast<double>(rect.width) / vp.width;
      const double sy = static_cast<double>(rect.height) / vp.height;
      const double cx = (2.0 * (rect.x - vp.x) + rect.width) / vp.width - 1;
      const double cy = (2.0 * (rect.y - vp.y) + rect.height) / vp.height - 1;
      scene::Mat4 narrow;
      narrow.at(0, 0) = 1 / sx;
      narrow.at(0, 3) = -cx / sx;
      narrow.at(1, 1) = 1 / sy;
      narrow.at(1, 3) = -cy / sy;
      const scene::Mat4 rectViewProjection = narrow * frame.viewProjection;  // column 3 scales clip w

      glBindFramebuffer(GL_FRAMEBUFFER, fbo);
      glViewport(0, 0, rect.width, rect.height);
      glDisable(GL_SCISSOR_TEST);
      glDepthMask(GL_TRUE);
      glClearDepth(1.0);
      if (frame.load) {
        glClear(GL_DEPTH_BUFFER_BIT);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_BLEND);
        glDisable(GL_CULL_FACE);
        glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        glUseProgram(copyProgram);
        glUniform2i(glGetUniformLocation(copyProgram, "uOffset"), rect.x, rect.y);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, target.glTexture());
        glBindVertexArray(copyVao);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glBindTexture(GL_TEXTURE_2D, 0);
      } else {
        glClearColor(frame.clear[0], frame.clear[1], frame.clear[2], frame.clear[3]);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
      }

      const double envIntensity = frame.environmentIntensity;
      const bool envOn =
          std::isfinite(envIntensity) && envIntensity != 0 && ensureEnvironment(frame.environment);
      ++frameNumber;
      current = nullptr;
      frameState.shadowMatrix = shadowMatrix;
      frameState.cameraPosition = frame.cameraPosition;
      frameState.lights = frame.lights;
      frameState.ambient = frame.ambient;
      frameState.shadowLight = shadowOn ? &*frame.shadowLight : nullptr;
      frameState.environmentIntensity = envOn ? envIntensity : 0;
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, shadowOn ? shadowMap.texture() : 0);
      glActiveTexture(GL_TEXTURE0);
      glVertexAttrib4f(2, 1, 1, 1, 1);

      // Opaque items are split first (shading their vertices reads the finished shadow map): their
      // smooth triangles take the colour shaded per vertex, the rest are shaded per pixel. Translucent items
      // are drawn whole, per pixel, in their own triangle order.
      if (splitBuffers.size() < opaque.size()) splitBuffers.resize(opaque.size());
      std::vector<bool> divided(opaque.size(), false);
      occlusionReady = false;
      if (frame.perVertexLighting && std::any_of(opaque.begin(), opaque.end(), [](const DrawItem* item) {
            return splits(*item) && materialOf(*item).isDoubleSided;
          })) {
        prepareOcclusion(opaque, rectViewProjection, rect.width, rect.height);
        occlusionReady = true;
      }
      for (std::size_t k = 0; k < opaque.size(); ++k)
        divided[k] = frame.perVertexLighting && splits(*opaque[k]) &&
                     prepareSplit(*opaque[k], splitBuffers[k], shadowOn, envOn);

      glEnable(GL_DEPTH_TEST);
      glDisable(GL_BLEND);
      for (std::size_t k = 0; k < opaque.size(); ++k) {
        const DrawItem& item = *opaque[k];
        if (divided[k])
          drawSplit(item, splitBuffers[k], rectViewProjection, shadowOn, envOn);
        else
          drawItem(item, variantFor(item, shadowOn, envOn), rectViewProjection);
      }
      // Farthest first (view-space z is negative in front of the camera).
      std::stable_sort(translucent.begin(), translucent.end(),
                       [](const DrawItem* a, const DrawItem* b) { return a->viewDepth < b->viewDepth; });
      glEnable(GL_BLEND);
      glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
      for (const DrawItem* item : translucent)
        drawItem(*item, variantFor(*item, shadowOn, envOn), rectViewProjection);
      glDisable(GL_BLEND);
      glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
      glDepthMask(GL_TRUE);
      glBindVertexArray(0);
      glUseProgram(0);

      // Resolve into the texture: multisampled, by drawing the samples' mean over the rectangle.
      clearOutside();
      if (fboSamples > 1) {
        glBindFramebuffer(GL_FRAMEBUFFER, target.glFramebuffer());
        glViewport(rect.x, rect.y, rect.width, rect.height);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        glUseProgram(resolveProgram);
        glUniform2i(glGetUniformLocation(resolveProgram, "uOffset"), rect.x, rect.y);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, colorTexture);
        glBindVertexArray(copyVao);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glBindVertexArray(0);
        glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
        glUseProgram(0);
      } else {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target.glFramebuffer());
        glBlitFramebuffer(0, 0, rect.width, rect.height, rect.x, rect.y, rect.x + rect.width,
                          rect.y + rect.height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
      }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (frame.store) {
      std::optional<gpu::Region> drawn;
      if (!frame.load && whole && transparent)
        drawn = resolving ? gpu::Region::make2D(rect.x, rect.y, rect.width, rect.height) : gpu::Region{};
      target.didWriteOnGLThread(drawn);
    }

    meshCache.endFrame();
  }

  void setLights(const std::vector<FrameLight>& lights, const scene::Vec3& ambient,
                 const scene::Light* shadowLight) {
    float radiance[maxLights * 3] = {}, position[maxLights * 3] = {}, direction[maxLights * 3] = {};
    float spot[maxLights * 2] = {};
    for (std::size_t i = 0; i < lights.size(); ++i) {
      const FrameLight& l = lights[i];
      const scene::Vec3* v[] = {&l.radiance, &l.position, &l.direction};
      float* out[] = {radiance, position, direction};
      for (int k = 0; k < 3; ++k) {
        out[k][i * 3] = static_cast<float>(v[k]->x);
        out[k][i * 3 + 1] = static_cast<float>(v[k]->y);
        out[k][i * 3 + 2] = static_cast<float>(v[k]->z);
      }
      spot[i * 2] = static_cast<float>(l.cosOuter);
      spot[i * 2 + 1] = static_cast<float>(l.cosInner);
    }
    glUniform3fv(u("uLightRadiance"), maxLights, radiance);
    glUniform3fv(u("uLightPosition"), maxLights, position);
    glUniform3fv(u("uLightDirection"), maxLights, direction);
    glUniform2fv(u("uSpotCos"), maxLights, spot);
    glUniform3f(u("uAmbient"), static_cast<float>(ambient.x), static_cast<float>(ambient.y),
                static_cast<float>(ambient.z));
    if (shadowLight) {
      glUniform1f(u("uShadowAlpha"),
                  static_cast<float>(std::clamp(finiteOr(shadowLight->shadowColor.a, 0.0), 0.0, 1.0)));
      glUniform1f(u("uShadowRadius"),
                  static_cast<float>(std::clamp(finiteOr(shadowLight->shadowRadius, 3.0), 0.0, 32.0)));
      glUniform1f(u("uShadowTexel"), 1.0f / static_cast<float>(shadowMap.size()));
      const double fov = std::clamp(finiteOr(shadowLight->spotOuterAngle, 45.0), 1.0, 170.0);
      glUniform1f(u("uShadowTexelAngle"),
                  static_cast<float>(2 * std::tan(fov * M_PI / 360) / shadowMap.size()));
    }
  }
};

LaneRenderer::LaneRenderer() : impl_(std::make_unique<Impl>()) {}
LaneRenderer::~LaneRenderer() = default;

bool LaneRenderer::init() {
  return impl_->init();
}

void LaneRenderer::release() {
  impl_->release();
}

void LaneRenderer::draw(const FrameSnapshot& frame) {
  impl_->draw(frame);
}

}  // namespace larkspire::gpu
