#include "gpu/ShadowMap.h"

#include <GL/glcorearb.h>

#include <algorithm>

#include "gpu/MeshCache.h"
#include "gpu/SceneShaders.h"
#include "gpu/ShaderProgram.h"

namespace larkspire::gpu {

bool ShadowMap::init() {
  program_ = linkShaderProgram(shadowVertexShader, shadowFragmentShader, "shadow-map shader");
  if (!program_) return false;
  modelViewProjection_ = glGetUniformLocation(program_, "uModelViewProjection");
  return true;
}

void ShadowMap::release() {
  if (program_) glDeleteProgram(program_);
  if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
  if (texture_) glDeleteTextures(1, &texture_);
  program_ = framebuffer_ = texture_ = 0;
  size_ = 0;
}

bool ShadowMap::ensure(int size) {
  if (texture_ && size_ == size) return true;
  if (!texture_) glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT24, size, size, 0, GL_DEPTH_COMPONENT, GL_FLOAT, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (!framebuffer_) glGenFramebuffers(1, &framebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, texture_, 0);
  glDrawBuffer(GL_NONE);
  glReadBuffer(GL_NONE);
  const bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  size_ = ok ? size : 0;
  return ok;
}

std::optional<scene::Mat4> ShadowMap::render(const scene::Mat4& lightWorld, const scene::Light& light,
                                             const std::vector<DrawItem>& items) {
  const int size = std::clamp(light.shadowMapSize, 256, 4096);
  if (!program_ || !ensure(size)) return std::nullopt;
  double zNear = finiteOr(light.zNear, 1.0), zFar = finiteOr(light.zFar, 100.0);
  if (!(zNear > 0)) zNear = 0.01;
  if (!(zFar > zNear)) zFar = zNear * 1000;
  const double fov = std::clamp(finiteOr(light.spotOuterAngle, 45.0), 1.0, 170.0);
  const scene::Mat4 lightViewProjection =
      scene::Mat4::perspective(fov, 1.0, zNear, zFar) * lightWorld.inverted();
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glViewport(0, 0, size, size);
  glClearDepth(1.0);
  glClear(GL_DEPTH_BUFFER_BIT);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glDepthMask(GL_TRUE);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glEnable(GL_POLYGON_OFFSET_FILL);
  glPolygonOffset(1.5f, 4.0f);
  glUseProgram(program_);
  for (const DrawItem& item : items) {
    const scene::Material* m = item.material;
    if (m && m->fillMode == scene::FillMode::Lines) continue;
    if (!item.mesh->isTriangles(item.element)) continue;
    // Faces the main pass culls cast no shadow either (this projection keeps the winding).
    if (m && m->isDoubleSided) {
      glDisable(GL_CULL_FACE);
    } else {
      glEnable(GL_CULL_FACE);
      glCullFace(GL_BACK);
      glFrontFace(item.mirrored ? GL_CW : GL_CCW);
    }
    const auto mvp = (lightViewProjection * item.world).toFloat();
    glUniformMatrix4fv(modelViewProjection_, 1, GL_FALSE, mvp.data());
    glBindVertexArray(item.mesh->vao);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, item.mesh->indexBuffers[item.element]);
    glDrawElements(GL_TRIANGLES, item.mesh->indexCounts[item.element], GL_UNSIGNED_INT, nullptr);
  }
  glDisable(GL_POLYGON_OFFSET_FILL);
  scene::Mat4 bias;
  bias.at(0, 0) = bias.at(1, 1) = bias.at(2, 2) = 0.5;
  bias.at(0, 3) = bias.at(1, 3) = bias.at(2, 3) = 0.5;
  return bias * lightViewProjection;
}

}  // namespace larkspire::gpu
