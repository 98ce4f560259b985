#include "Platform/GPU/SceneRenderer.h"

#include <GL/glcorearb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "Platform/GPU/EnvironmentLighting.h"
#include "Platform/GPU/MeshCache.h"
#include "Platform/GPU/RenderItems.h"
#include "Platform/GPU/SceneShaders.h"
#include "Platform/GPU/ShaderProgram.h"
#include "Platform/GPU/ShadowMap.h"

namespace larkspire::scene {

namespace {

constexpr int maxLights = 8;
// Light intensity that shows a white surface at its albedo.
constexpr double fullIntensity = 1000.0;

void setMat4(GLint location, const Mat4& m) {
  const auto f = m.toFloat();
  glUniformMatrix4fv(location, 1, GL_FALSE, f.data());
}

void setMat3(GLint location, const Mat3& m) {
  float f[9];
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) f[c * 3 + r] = static_cast<float>(m.at(r, c));
  glUniformMatrix3fv(location, 1, GL_FALSE, f);
}

}  // namespace

struct SceneRenderer::Impl {
  bool ready = false;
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
    Mat4 shadowMatrix;
    Vec3 cameraPosition;
    std::vector<FrameLight> lights;
    Vec3 ambient;
    const Light* shadowLight = nullptr;
    double environmentIntensity = 0;
  } frameState;

  // Multisampled (or single-sampled) target, sized to the covered rectangle.
  GLuint fbo = 0, colorRb = 0, depthRb = 0;
  int fboWidth = 0, fboHeight = 0, fboSamples = -1;

  ShadowMap shadowMap;
  MeshCache meshCache;

  std::weak_ptr<const Image> environmentImage;
  const Image* environmentKey = nullptr;
  EnvironmentHarmonics harmonics;

  std::shared_ptr<gpu::Texture> snapshotTexture;
  std::shared_ptr<gpu::CommandQueue> snapshotQueue;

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
    const std::string defines = variant.defines();
    p.id = gpu::linkShaderProgram((defines + sceneVertexShader).c_str(),
                                  (defines + sceneFragmentShader).c_str(), variant.label());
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
    copyProgram = gpu::linkShaderProgram(copyVertexShader, copyFragmentShader, "copy shader");
    const bool ok =
        buildProgram(ProgramVariant{}) && buildProgram(constant) && shadowMap.init() && copyProgram;
    gpu::reportGLErrors("the scene renderer's set-up");
    if (!ok) return false;
    glGenVertexArrays(1, &copyVao);
    glUseProgram(copyProgram);
    glUniform1i(glGetUniformLocation(copyProgram, "uSource"), 0);
    glUseProgram(0);
    return true;
  }

  void release() {
    meshCache.release();
    for (auto& [variant, p] : programs)
      if (p.id) glDeleteProgram(p.id);
    programs.clear();
    shadowMap.release();
    if (copyProgram) glDeleteProgram(copyProgram);
    if (copyVao) glDeleteVertexArrays(1, &copyVao);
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
    glBindRenderbuffer(GL_RENDERBUFFER, colorRb);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA8, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, depthRb);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH_COMPONENT24, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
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
  bool ensureEnvironment(const std::shared_ptr<const Image>& image) {
    if (!image) return false;
    if (environmentKey == image.get() && environmentImage.lock() == image) return true;
    auto computed = environmentHarmonics(*image);
    if (!computed) return false;
    harmonics = *computed;
    environmentImage = image;
    environmentKey = image.get();
    return true;
  }

  void collect(const std::shared_ptr<Node>& node, const Mat4& parentWorld, double parentOpacity,
               const Mat4& view, std::vector<DrawItem>& items, std::vector<FrameLight>& lights, Vec3& ambient,
               const Node*& shadowNode, const Light*& shadowLight) {
    if (!node || node->isHidden) return;
    const Mat4 world = parentWorld * node->transform();
    const double opacity = parentOpacity * std::clamp(finiteOr(node->opacity, 1.0), 0.0, 1.0);
    const bool worldOk = finite(world);
    if (worldOk && node->light)
      addLight(*node, *node->light, world, lights, ambient, shadowNode, shadowLight);
    if (worldOk && node->geometry && opacity > 0) {
      if (Mesh* mesh = meshCache.meshFor(node->geometry, node->morpher)) {
        const Mat3 normalMatrix = world.inverted().upperLeft().transposed();
        const double depth = (view * world).transformPoint(mesh->centre()).z;
        const bool mirrored = world.determinant3() < 0;
        const auto& materials = node->geometry->materials;
        for (std::size_t i = 0; i < node->geometry->elements.size(); ++i) {
          if (i >= mesh->indexCounts.size() || mesh->indexCounts[i] == 0) continue;
          const Material* material = materials.empty() ? nullptr : materials[i % materials.size()].get();
          items.push_back({mesh, i, material, world, normalMatrix, opacity, depth, mirrored});
        }
      }
    }
    for (const auto& child : node->childNodes())
      collect(child, world, opacity, view, items, lights, ambient, shadowNode, shadowLight);
  }

  static void addLight(const Node& node, const Light& light, const Mat4& world,
                       std::vector<FrameLight>& lights, Vec3& ambient, const Node*& shadowNode,
                       const Light*& shadowLight) {
    // Any non-finite number turns this light off for the frame.
    if (!finite(light.intensity) || !finite(light.color)) return;
    const Color c = light.color.linear();
    const double scale = light.intensity / fullIntensity;
    const Vec3 radiance{c.r * scale, c.g * scale, c.b * scale};
    if (!finite(radiance)) return;
    if (light.type == LightType::Ambient) {
      ambient = ambient + radiance;
      return;
    }
    const Vec3 position = world.transformPoint({0, 0, 0});
    const Vec3 direction = normalized(world.transformDirection({0, 0, -1}), {0, 0, 0});
    if (!finite(position)) return;
    FrameLight fl{};
    fl.radiance = radiance;
    fl.position = position;
    fl.direction = direction;
    switch (light.type) {
      case LightType::Omni:
        fl.type = FrameLightType::Omni;
        break;
      case LightType::Directional:
        fl.type = FrameLightType::Directional;
        break;
      case LightType::Spot:
        fl.type = FrameLightType::Spot;
        break;
      case LightType::Ambient:
        return;
    }
    if (fl.type != FrameLightType::Omni && length(direction) == 0) return;
    if (fl.type == FrameLightType::Spot) {
      if (!finite(light.spotInnerAngle) || !finite(light.spotOuterAngle)) return;
      const double outer = std::clamp(light.spotOuterAngle, 0.0, 360.0);
      const double inner = std::clamp(light.spotInnerAngle, 0.0, outer);
      fl.cosOuter = std::cos(outer * M_PI / 360.0);
      fl.cosInner = std::cos(inner * M_PI / 360.0);
      // A spot's intensity is a flux spread into its cone: the narrower the cone, the brighter
      // it is on its axis. 4π/Ω is 1 for a cone that fills the whole sphere.
      const double solidAngle = 2 * M_PI * (1 - fl.cosOuter);
      if (!(solidAngle > 1e-9)) return;  // a cone of no width lights nothing
      fl.radiance = fl.radiance * (4 * M_PI / solidAngle);
    }
    if (lights.size() >= static_cast<std::size_t>(maxLights)) return;
    if (fl.type == FrameLightType::Spot && light.castsShadow && !shadowLight) {
      shadowLight = &light;
      shadowNode = &node;
      fl.castsShadowMap = true;
    }
    lights.push_back(fl);
  }

  void drawItem(const DrawItem& item, const Mat4& viewProjection, bool shadowOn, bool environmentOn) {
    static const Material defaultMaterial;
    const Material& m = item.material ? *item.material : defaultMaterial;
    const bool constant = m.lightingModel == LightingModel::Constant;
    // A sample count above 1 takes the four-tap filter (16 texels, the default count's weight).
    const bool culled = !m.isDoubleSided && m.fillMode != FillMode::Lines;
    ProgramVariant variant;
    if (constant) {
      variant.constant = true;
    } else {
      variant.shadow = shadowOn;
      variant.fourShadowTaps =
          shadowOn && frameState.shadowLight && frameState.shadowLight->shadowSampleCount > 1;
      variant.environment = environmentOn;
      variant.environmentPerVertex = environmentOn && culled;
      variant.lightCount = static_cast<int>(frameState.lights.size());
    }
    if (!use(variant)) return;
    const Color diffuse = finiteOr(m.diffuse, Color::white(1)).linear();
    const Color emission = finiteOr(m.emission, Color::black()).linear();
    const double transparency = std::clamp(finiteOr(m.transparency, 1.0), 0.0, 1.0);
    glUniformMatrix4fv(u("uModel"), 1, GL_FALSE, item.world.toFloat().data());
    setMat4(u("uViewProjection"), viewProjection);
    setMat3(u("uNormalMatrix"), item.normalMatrix);
    glUniform4f(u("uDiffuse"), static_cast<float>(diffuse.r), static_cast<float>(diffuse.g),
                static_cast<float>(diffuse.b), static_cast<float>(std::clamp(diffuse.a, 0.0, 1.0)));
    glUniform3f(u("uEmission"), static_cast<float>(emission.r), static_cast<float>(emission.g),
                static_cast<float>(emission.b));
    glUniform1f(u("uRoughness"), static_cast<float>(finiteOr(m.roughness, 0.5)));
    glUniform1f(u("uMetalness"), static_cast<float>(finiteOr(m.metalness, 0.0)));
    glUniform1f(u("uOpacity"), static_cast<float>(item.opacity * transparency));
    glUniform1i(u("uUseVertexColor"), m.usesVertexColors && item.mesh->hasColors ? 1 : 0);
    if (environmentOn && !constant) {
      const double t = std::clamp(finiteOr(m.roughness, 0.5), 0.04, 1.0);
      std::array<float, 27> specular;
      for (std::size_t i = 0; i < specular.size(); ++i)
        specular[i] = static_cast<float>(harmonics.radiance[i] * (1 - t) + harmonics.irradiance[i] * t);
      glUniform3fv(u("uSHSpecular"), 9, specular.data());
    }

    if (!culled) {
      glDisable(GL_CULL_FACE);
    } else {
      glEnable(GL_CULL_FACE);
      glCullFace(GL_BACK);
    }
    // The projection flips y (rows top-first), which turns counter-clockwise into clockwise.
    glFrontFace(item.mirrored ? GL_CCW : GL_CW);
    glPolygonMode(GL_FRONT_AND_BACK, m.fillMode == FillMode::Lines ? GL_LINE : GL_FILL);
    glDepthMask(m.writesToDepthBuffer ? GL_TRUE : GL_FALSE);
    glDepthFunc(m.readsFromDepthBuffer ? GL_LESS : GL_ALWAYS);
    glBindVertexArray(item.mesh->vao);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, item.mesh->indexBuffers[item.element]);
    glDrawElements(item.mesh->modes[item.element], item.mesh->indexCounts[item.element], GL_UNSIGNED_INT,
                   nullptr);
  }

  // The pixel rectangle (GL rows, top-first) that the items can cover, within the viewport.
  // Everything outside it shows the clear colour, so only this part is multisampled.
  static Viewport coverage(const std::vector<DrawItem>& items, const Mat4& viewProjection,
                           const Viewport& vp) {
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (const DrawItem& item : items) {
      const Mat4 m = viewProjection * item.world;
      const Vec3& lo = item.mesh->lo;
      const Vec3& hi = item.mesh->hi;
      for (int corner = 0; corner < 8; ++corner) {
        const Vec3 p{corner & 1 ? hi.x : lo.x, corner & 2 ? hi.y : lo.y, corner & 4 ? hi.z : lo.z};
        const double w = m.at(3, 0) * p.x + m.at(3, 1) * p.y + m.at(3, 2) * p.z + m.at(3, 3);
        if (!(w > 1e-6)) return vp;  // crosses the camera plane: no useful bound
        const double x = (m.at(0, 0) * p.x + m.at(0, 1) * p.y + m.at(0, 2) * p.z + m.at(0, 3)) / w;
        const double y = (m.at(1, 0) * p.x + m.at(1, 1) * p.y + m.at(1, 2) * p.z + m.at(1, 3)) / w;
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
      }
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

  void renderFrame(const Scene* scene, const Node* pointOfView, gpu::Texture& target, const Viewport& vp,
                   const gpu::RenderPassColorAttachment& attachment, int samples) {
    // Camera.
    Mat4 cameraWorld;
    Camera camera;
    if (pointOfView) {
      cameraWorld = pointOfView->worldTransform();
      if (pointOfView->camera) camera = *pointOfView->camera;
    }
    const double aspect = static_cast<double>(vp.width) / vp.height;
    double zNear = finiteOr(camera.zNear, 1.0), zFar = finiteOr(camera.zFar, 100.0);
    if (!(zNear > 0)) zNear = 0.001;
    if (!(zFar > zNear)) zFar = zNear * 1000;
    const double fov = std::clamp(finiteOr(camera.fieldOfView, 60.0), 0.01, 179.0);
    Mat4 flipY;
    flipY.at(1, 1) = -1;
    const Mat4 view = cameraWorld.inverted();
    const Mat4 viewProjection = flipY * Mat4::perspective(fov, aspect, zNear, zFar) * view;
    const Vec3 cameraPosition = cameraWorld.transformPoint({0, 0, 0});
    const bool cameraOk = finite(viewProjection) && finite(cameraPosition);

    // Scene contents.
    std::vector<DrawItem> items;
    std::vector<FrameLight> lights;
    Vec3 ambient;
    const Node* shadowNode = nullptr;
    const Light* shadowLight = nullptr;
    meshCache.beginFrame();
    if (scene && cameraOk)
      collect(scene->rootNode(), Mat4{}, 1.0, view, items, lights, ambient, shadowNode, shadowLight);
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
        opaque.empty() && translucent.empty() ? Viewport{} : coverage(items, viewProjection, vp);
    const bool drawing = rect.width > 0 && rect.height > 0;

    // Clear colour, in the textures' B,G,R,A channel order.
    std::optional<Color> background = scene ? scene->background : std::nullopt;
    float clear[4] = {0, 0, 0, 0};
    bool load = false;
    if (background) {
      const Color b = finiteOr(*background, Color::clear());
      const double a = std::clamp(b.a, 0.0, 1.0);
      clear[0] = static_cast<float>(std::clamp(b.b, 0.0, 1.0) * a);
      clear[1] = static_cast<float>(std::clamp(b.g, 0.0, 1.0) * a);
      clear[2] = static_cast<float>(std::clamp(b.r, 0.0, 1.0) * a);
      clear[3] = static_cast<float>(a);
    } else if (attachment.loadAction == gpu::LoadAction::Load) {
      load = true;
    } else {
      const gpu::ClearColor& c = attachment.clearColor;
      clear[0] = static_cast<float>(finiteOr(c.blue, 0));
      clear[1] = static_cast<float>(finiteOr(c.green, 0));
      clear[2] = static_cast<float>(finiteOr(c.red, 0));
      clear[3] = static_cast<float>(finiteOr(c.alpha, 0));
    }
    const bool store = attachment.storeAction == gpu::StoreAction::Store;

    // Outside the covered rectangle the frame is the clear colour.
    if (store && !load) {
      glBindFramebuffer(GL_FRAMEBUFFER, target.glFramebuffer());
      const bool whole = vp.x == 0 && vp.y == 0 && vp.width == target.width() && vp.height == target.height();
      if (!whole) {
        glEnable(GL_SCISSOR_TEST);
        glScissor(vp.x, vp.y, vp.width, vp.height);
      }
      glClearColor(clear[0], clear[1], clear[2], clear[3]);
      glClear(GL_COLOR_BUFFER_BIT);
      glDisable(GL_SCISSOR_TEST);
    }

    if (drawing && store && ensureTarget(rect.width, rect.height, samples)) {
      Mat4 shadowMatrix;
      bool shadowOn = false;
      if (shadowLight) {
        if (auto matrix = shadowMap.render(shadowNode->worldTransform(), *shadowLight, items)) {
          shadowMatrix = *matrix;
          shadowOn = finite(shadowMatrix);
        }
      }

      // Narrow the projection to the rectangle; pixel centres stay where they were.
      const double sx = static_cast<double>(rect.width) / vp.width;
      const double sy = static_cast<double>(rect.height) / vp.height;
      const double cx = (2.0 * (rect.x - vp.x) + rect.width) / vp.width - 1;
      const double cy = (2.0 * (rect.y - vp.y) + rect.height) / vp.height - 1;
      Mat4 narrow;
      narrow.at(0, 0) = 1 / sx;
      narrow.at(0, 3) = -cx / sx;
      narrow.at(1, 1) = 1 / sy;
      narrow.at(1, 3) = -cy / sy;
      const Mat4 rectViewProjection = narrow * viewProjection;  // column 3 scales clip w

      glBindFramebuffer(GL_FRAMEBUFFER, fbo);
      glViewport(0, 0, rect.width, rect.height);
      glDisable(GL_SCISSOR_TEST);
      glDepthMask(GL_TRUE);
      glClearDepth(1.0);
      if (load) {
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
        glClearColor(clear[0], clear[1], clear[2], clear[3]);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
      }

      const LightingEnvironment env = scene->lightingEnvironment;
      const bool envOn = std::isfinite(env.intensity) && env.intensity != 0 && ensureEnvironment(env.image);
      ++frameNumber;
      current = nullptr;
      frameState.shadowMatrix = shadowMatrix;
      frameState.cameraPosition = cameraPosition;
      frameState.lights = lights;
      frameState.ambient = ambient;
      frameState.shadowLight = shadowOn ? shadowLight : nullptr;
      frameState.environmentIntensity = envOn ? env.intensity : 0;
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, shadowOn ? shadowMap.texture() : 0);
      glActiveTexture(GL_TEXTURE0);
      glVertexAttrib4f(2, 1, 1, 1, 1);
      glEnable(GL_DEPTH_TEST);

      glDisable(GL_BLEND);
      for (const DrawItem* item : opaque) drawItem(*item, rectViewProjection, shadowOn, envOn);
      // Farthest first (view-space z is negative in front of the camera).
      std::stable_sort(translucent.begin(), translucent.end(),
                       [](const DrawItem* a, const DrawItem* b) { return a->viewDepth < b->viewDepth; });
      glEnable(GL_BLEND);
      glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
      for (const DrawItem* item : translucent) drawItem(*item, rectViewProjection, shadowOn, envOn);
      glDisable(GL_BLEND);
      glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
      glDepthMask(GL_TRUE);
      glBindVertexArray(0);
      glUseProgram(0);

      // Resolve into the texture.
      glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target.glFramebuffer());
      glBlitFramebuffer(0, 0, rect.width, rect.height, rect.x, rect.y, rect.x + rect.width,
                        rect.y + rect.height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (store) target.didWriteOnGLThread();

    meshCache.endFrame();
  }

  void setLights(const std::vector<FrameLight>& lights, const Vec3& ambient, const Light* shadowLight) {
    GLint types[maxLights] = {};
    float radiance[maxLights * 3] = {}, position[maxLights * 3] = {}, direction[maxLights * 3] = {};
    float spot[maxLights * 2] = {};
    for (std::size_t i = 0; i < lights.size(); ++i) {
      const FrameLight& l = lights[i];
      types[i] = static_cast<GLint>(l.type);
      const Vec3* v[] = {&l.radiance, &l.position, &l.direction};
      float* out[] = {radiance, position, direction};
      for (int k = 0; k < 3; ++k) {
        out[k][i * 3] = static_cast<float>(v[k]->x);
        out[k][i * 3 + 1] = static_cast<float>(v[k]->y);
        out[k][i * 3 + 2] = static_cast<float>(v[k]->z);
      }
      spot[i * 2] = static_cast<float>(l.cosOuter);
      spot[i * 2 + 1] = static_cast<float>(l.cosInner);
    }
    glUniform1iv(u("uLightType"), maxLights, types);
    glUniform3fv(u("uLightRadiance"), maxLights, radiance);
    glUniform3fv(u("uLightPosition"), maxLights, position);
    glUniform3fv(u("uLightDirection"), maxLights, direction);
    glUniform2fv(u("uSpotCos"), maxLights, spot);
    glUniform3f(u("uAmbient"), static_cast<float>(ambient.x), static_cast<float>(ambient.y),
                static_cast<float>(ambient.z));
    // The shadow-casting light is the first spot light with castsShadow (see addLight).
    int shadowIndex = -1;
    if (shadowLight) {
      for (std::size_t i = 0; i < lights.size(); ++i)
        if (lights[i].castsShadowMap) {
          shadowIndex = static_cast<int>(i);
          break;
        }
    }
    glUniform1i(u("uShadowLight"), shadowIndex);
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

SceneRenderer::SceneRenderer(std::shared_ptr<gpu::Device> device)
    : device_(std::move(device)), impl_(std::make_unique<Impl>()) {}

SceneRenderer::~SceneRenderer() {
  Impl* impl = impl_.get();
  device_->runGL([impl] { impl->release(); });
}

std::shared_ptr<SceneRenderer> SceneRenderer::make(std::shared_ptr<gpu::Device> device) {
  if (!device) return nullptr;
  std::shared_ptr<SceneRenderer> renderer(new SceneRenderer(device));
  bool ok = false;
  device->runGL([&] { ok = renderer->impl_->init(); });
  renderer->impl_->ready = ok;
  return ok ? renderer : nullptr;
}

void SceneRenderer::render(double, const Viewport& viewport, gpu::CommandBuffer&,
                           const gpu::RenderPassDescriptor& pass) {
  const gpu::RenderPassColorAttachment& attachment = pass.colorAttachments[0];
  const std::shared_ptr<gpu::Texture>& target = attachment.texture;
  if (!target || !impl_->ready || target->device() != device_) return;
  Viewport vp = viewport;
  if (vp.width <= 0 || vp.height <= 0) vp = {0, 0, target->width(), target->height()};
  const int samples = sampleCount > 1 ? std::min(4, std::max(1, device_->maxSamples())) : 0;
  device_->runGL(
      [&] { impl_->renderFrame(scene.get(), pointOfView.get(), *target, vp, attachment, samples); });
}

RenderedFrame SceneRenderer::snapshot(double time, int width, int height, int samples) {
  RenderedFrame frame;
  if (width <= 0 || height <= 0 || !impl_->ready) return frame;
  auto& texture = impl_->snapshotTexture;
  if (!texture || texture->width() != width || texture->height() != height) {
    auto desc =
        gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::BGRA8Unorm, width, height, false);
    desc.usage = gpu::TextureUsageRenderTarget | gpu::TextureUsageShaderRead;
    desc.storageMode = gpu::StorageMode::Managed;
    texture = device_->makeTexture(desc);
    if (!texture) return frame;
  }
  if (!impl_->snapshotQueue) impl_->snapshotQueue = device_->makeCommandQueue();
  auto commandBuffer = impl_->snapshotQueue->makeCommandBuffer();
  gpu::RenderPassDescriptor pass;
  pass.colorAttachments[0].texture = texture;
  pass.colorAttachments[0].loadAction = gpu::LoadAction::Clear;
  pass.colorAttachments[0].storeAction = gpu::StoreAction::Store;
  pass.colorAttachments[0].clearColor = {0, 0, 0, 0};
  const int previous = sampleCount;
  sampleCount = samples;
  render(time, {0, 0, width, height}, *commandBuffer, pass);
  sampleCount = previous;
  commandBuffer->blitCommandEncoder().synchronizeResource(texture);
  commandBuffer->commit();
  commandBuffer->waitUntilCompleted();
  frame.width = width;
  frame.height = height;
  frame.bgra.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  texture->getBytes(frame.bgra.data(), static_cast<std::size_t>(width) * 4,
                    gpu::Region::make2D(0, 0, width, height), 0);
  return frame;
}

}  // namespace larkspire::scene
