#include "Platform/GPU/SceneRenderer.h"

#include <GL/glcorearb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>

namespace larkspire::scene {

namespace {

constexpr int maxLights = 8;
// Light intensity that shows a white surface at its albedo.
constexpr double fullIntensity = 1000.0;

// Shares the fragment shader's variant defines. ENVIRONMENT_PER_VERTEX evaluates the order-2
// environment (smooth enough for it) per vertex; it is used only where back faces are culled,
// since a back face would need the lookup for the negated normal.
const char* vertexShader = R"(
layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec4 aColor;
uniform mat4 uModel;
uniform mat4 uViewProjection;
uniform mat3 uNormalMatrix;
out vec3 vWorldPosition;
out vec3 vNormal;
out vec4 vColor;
#if ENVIRONMENT_PER_VERTEX
uniform vec3 uCameraPosition;
uniform vec3 uSH[9];
uniform vec3 uSHSpecular[9];
out vec3 vIrradiance;
out vec3 vPrefiltered;

vec3 harmonics(vec3 c[9], vec3 n) {
    return c[0] + c[1] * n.y + c[2] * n.z + c[3] * n.x + c[4] * (n.x * n.y) + c[5] * (n.y * n.z)
        + c[6] * (3.0 * n.z * n.z - 1.0) + c[7] * (n.x * n.z) + c[8] * (n.x * n.x - n.y * n.y);
}
#endif
void main() {
    vec4 world = uModel * vec4(aPosition, 1.0);
    vWorldPosition = world.xyz;
    vNormal = uNormalMatrix * aNormal;
    vColor = aColor;
    gl_Position = uViewProjection * world;
#if ENVIRONMENT_PER_VERTEX
    float len = length(vNormal);
    vec3 n = len > 0.0 ? vNormal / len : vec3(0.0);
    vIrradiance = max(harmonics(uSH, n), vec3(0.0));
    vPrefiltered = max(harmonics(uSHSpecular, reflect(-normalize(uCameraPosition - world.xyz), n)), vec3(0.0));
#endif
}
)";

// Compiled in variants: CONSTANT (unlit), SHADOW (a shadowed spot light), ENVIRONMENT (IBL).
// Software rasterisers run both sides of every branch, so unused features are left out
// rather than skipped at run time.
const char* fragmentShader = R"(
in vec3 vWorldPosition;
in vec3 vNormal;
in vec4 vColor;
#if ENVIRONMENT_PER_VERTEX
in vec3 vIrradiance;
in vec3 vPrefiltered;
#endif
out vec4 fragColor;

const float PI = 3.14159265358979;
const int MAX_LIGHTS = 8;

uniform vec4 uDiffuse;        // linear RGB, straight alpha
uniform vec3 uEmission;       // linear
uniform float uRoughness;
uniform float uMetalness;
uniform float uOpacity;       // node opacity × material transparency
uniform int uUseVertexColor;
uniform vec3 uCameraPosition;

uniform int uLightType[MAX_LIGHTS];      // 1 omni, 2 directional, 3 spot
uniform vec3 uLightRadiance[MAX_LIGHTS];
uniform vec3 uLightPosition[MAX_LIGHTS];
uniform vec3 uLightDirection[MAX_LIGHTS]; // direction the light travels
uniform vec2 uSpotCos[MAX_LIGHTS];        // cos(outer/2), cos(inner/2)
uniform vec3 uAmbient;

uniform int uShadowLight;                 // index or -1
uniform mat4 uShadowMatrix;
uniform float uShadowTexelAngle;          // world size of a shadow texel at unit distance
uniform sampler2DShadow uShadowMap;
uniform float uShadowAlpha;
uniform float uShadowRadius;              // in texels
uniform float uShadowTexel;

uniform vec3 uSH[9];          // irradiance / π (cosine-convolved)
// The band-limited environment stands in for a prefiltered one: its own radiance for smooth
// surfaces, the cosine-blurred one for rough ones. Both are linear in the coefficients, so the
// material's mix of the two sets is made once per draw.
uniform vec3 uSHSpecular[9];
uniform float uEnvironmentIntensity;

// Rotated-grid taps; each is a bilinear 2×2 comparison, so four taps weigh 16 texels.
const vec2 shadowTaps[4] = vec2[](vec2(-0.25, -0.75), vec2(0.75, -0.25), vec2(0.25, 0.75), vec2(-0.75, 0.25));

vec3 encodeSrgb(vec3 c) {
    vec3 lo = c * 12.92;
    vec3 hi = 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055;
    return mix(lo, hi, step(vec3(0.0031308), c));
}

vec3 irradiance(vec3 n) {
    return uSH[0]
        + uSH[1] * n.y + uSH[2] * n.z + uSH[3] * n.x
        + uSH[4] * (n.x * n.y) + uSH[5] * (n.y * n.z) + uSH[6] * (3.0 * n.z * n.z - 1.0)
        + uSH[7] * (n.x * n.z) + uSH[8] * (n.x * n.x - n.y * n.y);
}

vec3 prefilteredRadiance(vec3 r) {
    return uSHSpecular[0]
        + uSHSpecular[1] * r.y + uSHSpecular[2] * r.z + uSHSpecular[3] * r.x
        + uSHSpecular[4] * (r.x * r.y) + uSHSpecular[5] * (r.y * r.z) + uSHSpecular[6] * (3.0 * r.z * r.z - 1.0)
        + uSHSpecular[7] * (r.x * r.z) + uSHSpecular[8] * (r.x * r.x - r.y * r.y);
}

vec2 environmentBRDF(float roughness, float nv) {
    const vec4 c0 = vec4(-1.0, -0.0275, -0.572, 0.022);
    const vec4 c1 = vec4(1.0, 0.0425, 1.04, -0.04);
    vec4 r = roughness * c0 + c1;
    float a004 = min(r.x * r.x, exp2(-9.28 * nv)) * r.x + r.y;
    return vec2(-1.04, 1.04) * a004 + r.zw;
}

float shadowVisibility(vec3 n) {
#if !SHADOW
    return 1.0;
#else
    // Offset along the normal by the filter footprint so that curved surfaces do not shadow
    // themselves (acne).
    vec3 toLight = uLightPosition[uShadowLight] - vWorldPosition;
    float footprint = length(toLight) * uShadowTexelAngle * (1.5 + uShadowRadius);
    vec4 s = uShadowMatrix * vec4(vWorldPosition + n * footprint, 1.0);
    if (s.w <= 0.0) return 1.0;
    vec3 p = s.xyz / s.w;
    if (p.x <= 0.0 || p.x >= 1.0 || p.y <= 0.0 || p.y >= 1.0 || p.z >= 1.0) return 1.0;
    float lit = 0.0;
    for (int i = 0; i < SHADOW_TAPS; ++i) {
        vec2 offset = shadowTaps[i] * uShadowRadius * uShadowTexel;
        lit += texture(uShadowMap, vec3(p.xy + offset, p.z));
    }
    float occluded = 1.0 - lit / float(SHADOW_TAPS);
    return 1.0 - uShadowAlpha * occluded;
#endif
}

void main() {
    vec4 base = uDiffuse;
    if (uUseVertexColor != 0) base *= vColor;
    float alpha = base.a * uOpacity;
    vec3 color;
#if CONSTANT
    color = base.rgb + uEmission;
#else
    {
        vec3 n = normalize(vNormal);
        if (!gl_FrontFacing) n = -n;
        vec3 v = normalize(uCameraPosition - vWorldPosition);
        float nv = max(dot(n, v), 1e-4);
        float roughness = clamp(uRoughness, 0.04, 1.0);
        float metal = clamp(uMetalness, 0.0, 1.0);
        vec3 albedo = base.rgb;
        vec3 f0 = mix(vec3(0.04), albedo, metal);
        float a = roughness * roughness;
        float a2 = a * a;
        float k = (roughness + 1.0) * (roughness + 1.0) / 8.0;
        vec3 lo = vec3(0.0);
#if SHADOW
        float visibility = shadowVisibility(n);
#endif
        for (int i = 0; i < LIGHT_COUNT; ++i) {
            vec3 l;
            float factor = 1.0;
            if (uLightType[i] == 2) {
                l = -uLightDirection[i];
            } else {
                l = normalize(uLightPosition[i] - vWorldPosition);
                if (uLightType[i] == 3) {
                    float cd = dot(-l, uLightDirection[i]);
                    vec2 sc = uSpotCos[i];
                    factor = sc.y - sc.x > 1e-5 ? smoothstep(sc.x, sc.y, cd) : step(sc.x, cd);
                }
            }
#if SHADOW
            if (i == uShadowLight) factor *= visibility;
#endif
            float nl = dot(n, l);
            if (nl <= 0.0 || factor <= 0.0) continue;
            vec3 h = normalize(l + v);
            float nh = max(dot(n, h), 0.0);
            float vh = max(dot(v, h), 0.0);
            float dd = nh * nh * (a2 - 1.0) + 1.0;
            float d = a2 / (PI * dd * dd);
            float g = (nv / (nv * (1.0 - k) + k)) * (nl / (nl * (1.0 - k) + k));
            float m = 1.0 - vh;
            vec3 f = f0 + (1.0 - f0) * (m * m * m * m * m);
            vec3 specular = d * g * f / (4.0 * nv * nl + 1e-4);
            vec3 kd = (1.0 - f) * (1.0 - metal);
            lo += (kd * albedo / PI + specular) * uLightRadiance[i] * nl * PI * factor;
        }
        lo += albedo * (1.0 - metal) * uAmbient;
#if ENVIRONMENT
        {
#if ENVIRONMENT_PER_VERTEX
            vec3 diffuseIbl = albedo * (1.0 - metal) * vIrradiance;
            vec3 prefiltered = vPrefiltered;
#else
            vec3 diffuseIbl = albedo * (1.0 - metal) * max(irradiance(n), vec3(0.0));
            vec3 prefiltered = max(prefilteredRadiance(reflect(-v, n)), vec3(0.0));
#endif
            vec2 ab = environmentBRDF(roughness, nv);
            lo += (diffuseIbl + prefiltered * (f0 * ab.x + ab.y)) * uEnvironmentIntensity;
        }
#endif
        color = lo + uEmission;
    }
#endif
    bvec3 bad = isnan(color);
    if (bad.x || bad.y || bad.z) color = vec3(0.0);
    color = clamp(color, 0.0, 1.0);
    if (isnan(alpha)) alpha = 0.0;
    alpha = clamp(alpha, 0.0, 1.0);
    // Target textures hold bytes in B,G,R,A memory order.
    vec3 encoded = encodeSrgb(color) * alpha;
    fragColor = vec4(encoded.b, encoded.g, encoded.r, alpha);
}
)";

const char* shadowVertexShader = R"(#version 330 core
layout(location = 0) in vec3 aPosition;
uniform mat4 uModelViewProjection;
void main() { gl_Position = uModelViewProjection * vec4(aPosition, 1.0); }
)";

const char* shadowFragmentShader = R"(#version 330 core
void main() {}
)";

const char* copyVertexShader = R"(#version 330 core
void main() {
    vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

const char* copyFragmentShader = R"(#version 330 core
uniform sampler2D uSource;
uniform ivec2 uOffset;
out vec4 fragColor;
void main() { fragColor = texelFetch(uSource, ivec2(gl_FragCoord.xy) + uOffset, 0); }
)";

GLuint compile(GLenum type, const char* source) {
  GLuint s = glCreateShader(type);
  glShaderSource(s, 1, &source, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    glDeleteShader(s);
    return 0;
  }
  return s;
}

GLuint link(const char* vs, const char* fs) {
  GLuint v = compile(GL_VERTEX_SHADER, vs);
  GLuint f = compile(GL_FRAGMENT_SHADER, fs);
  if (!v || !f) {
    if (v) glDeleteShader(v);
    if (f) glDeleteShader(f);
    return 0;
  }
  GLuint p = glCreateProgram();
  glAttachShader(p, v);
  glAttachShader(p, f);
  glLinkProgram(p);
  glDeleteShader(v);
  glDeleteShader(f);
  GLint ok = 0;
  glGetProgramiv(p, GL_LINK_STATUS, &ok);
  if (!ok) {
    glDeleteProgram(p);
    return 0;
  }
  return p;
}

bool finite(double v) {
  return std::isfinite(v);
}
bool finite(const Vec3& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
bool finite(const Color& c) {
  return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b) && std::isfinite(c.a);
}
bool finite(const Mat4& m) {
  for (const auto& col : m.m)
    for (double v : col)
      if (!std::isfinite(v)) return false;
  return true;
}
double finiteOr(double v, double fallback) {
  return std::isfinite(v) ? v : fallback;
}
Color finiteOr(const Color& c, const Color& fallback) {
  return finite(c) ? c : fallback;
}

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

// GPU copy of one geometry (with one morpher, when it has one).
struct Mesh {
  std::weak_ptr<Geometry> geometry;
  std::weak_ptr<Morpher> morpher;
  GLuint vao = 0;
  GLuint positions = 0, normals = 0, colors = 0;
  std::vector<GLuint> indexBuffers;
  std::vector<GLsizei> indexCounts;
  std::vector<GLenum> modes;
  const GeometrySource* uploadedPositions = nullptr;
  const GeometrySource* uploadedNormals = nullptr;
  const GeometrySource* uploadedColors = nullptr;
  std::vector<const GeometryElement*> uploadedElements;
  uint64_t morphGeneration = ~uint64_t{0};
  bool hasColors = false;
  std::size_t vertexCount = 0;
  Vec3 lo, hi;  // bounds of the uploaded positions
  bool used = false;

  Vec3 centre() const { return (lo + hi) * 0.5; }
  void measure(const float* xyz, std::size_t count) {
    double l[3] = {1e300, 1e300, 1e300}, h[3] = {-1e300, -1e300, -1e300};
    for (std::size_t i = 0; i < count; ++i)
      for (std::size_t k = 0; k < 3; ++k) {
        const double v = xyz[i * 3 + k];
        if (!std::isfinite(v)) continue;
        l[k] = std::min(l[k], v);
        h[k] = std::max(h[k], v);
      }
    if (l[0] <= h[0]) {
      lo = {l[0], l[1], l[2]};
      hi = {h[0], h[1], h[2]};
    } else {
      lo = hi = Vec3{};
    }
  }

  void release() {
    if (vao) glDeleteVertexArrays(1, &vao);
    GLuint buffers[] = {positions, normals, colors};
    for (GLuint b : buffers)
      if (b) glDeleteBuffers(1, &b);
    if (!indexBuffers.empty())
      glDeleteBuffers(static_cast<GLsizei>(indexBuffers.size()), indexBuffers.data());
    vao = positions = normals = colors = 0;
    indexBuffers.clear();
  }
};

struct DrawItem {
  Mesh* mesh;
  const Geometry* geometry;
  std::size_t element;
  const Material* material;
  Mat4 world;
  Mat3 normalMatrix;
  double opacity;
  double viewDepth;
  bool mirrored;
};

struct FrameLight {
  int type;  // 1 omni, 2 directional, 3 spot
  Vec3 radiance;
  Vec3 position;
  Vec3 direction;
  double cosOuter, cosInner;
  bool castsShadowMap = false;  // the one light the shadow map is rendered for
};

}  // namespace

struct SceneRenderer::Impl {
  bool ready = false;
  // Main programs by variant: bit 0 constant, bit 1 shadow, bit 2 environment, bit 3 four shadow
  // taps (else one), bit 4 environment per vertex, bits 5… the number of direct lights
  // (constant loop bounds unroll).
  struct Program {
    GLuint id = 0;
    std::map<std::string, GLint> uniforms;
    uint64_t frame = 0;  // the frame whose shared uniforms it holds
  };
  std::map<int, Program> programs;
  int current = -1;
  uint64_t frameNumber = 0;
  GLuint shadowProgram = 0, copyProgram = 0;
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
  GLint shadowMvp = -1;

  // Multisampled (or single-sampled) target, sized to the destination texture.
  GLuint fbo = 0, colorRb = 0, depthRb = 0;
  int fboWidth = 0, fboHeight = 0, fboSamples = -1;

  GLuint shadowFbo = 0, shadowTexture = 0;
  int shadowSize = 0;

  std::weak_ptr<const Image> environmentImage;
  const Image* environmentKey = nullptr;
  std::array<float, 27> sh{};
  std::array<float, 27> shRadiance{};

  std::map<std::pair<const Geometry*, const Morpher*>, Mesh> meshes;
  std::vector<Vec3f> morphPositions, morphNormals;

  std::shared_ptr<gpu::Texture> snapshotTexture;
  std::shared_ptr<gpu::CommandQueue> snapshotQueue;

  GLint u(const char* name) {
    Program& p = programs[current];
    auto& uniforms = p.uniforms;
    auto it = uniforms.find(name);
    if (it != uniforms.end()) return it->second;
    const GLint loc = glGetUniformLocation(p.id, name);
    uniforms.emplace(name, loc);
    return loc;
  }

  bool buildProgram(int variant) {
    Program& p = programs[variant];
    if (p.id) return true;
    const std::string defines =
        std::string("#version 330 core\n#define CONSTANT ") + ((variant & 1) ? "1" : "0") +
        "\n#define SHADOW " + ((variant & 2) ? "1" : "0") + "\n#define ENVIRONMENT " +
        ((variant & 4) ? "1" : "0") + "\n#define SHADOW_TAPS " + ((variant & 8) ? "4" : "1") +
        "\n#define ENVIRONMENT_PER_VERTEX " + ((variant & 16) ? "1" : "0") + "\n#define LIGHT_COUNT " +
        std::to_string(variant >> 5) + "\n";
    p.id = link((defines + vertexShader).c_str(), (defines + fragmentShader).c_str());
    if (!p.id) return false;
    glUseProgram(p.id);
    glUniform1i(glGetUniformLocation(p.id, "uShadowMap"), 1);
    glUseProgram(0);
    return true;
  }

  // Switches to a variant, filling in the frame's shared uniforms on its first use.
  bool use(int variant) {
    if (!buildProgram(variant)) return false;
    Program& p = programs[variant];
    if (current != variant) glUseProgram(p.id);
    current = variant;
    if (p.frame != frameNumber) {
      p.frame = frameNumber;
      const FrameState& f = frameState;
      setMat4(u("uShadowMatrix"), f.shadowMatrix);
      glUniform3f(u("uCameraPosition"), static_cast<float>(f.cameraPosition.x),
                  static_cast<float>(f.cameraPosition.y), static_cast<float>(f.cameraPosition.z));
      setLights(f.lights, f.ambient, (variant & 2) ? f.shadowLight : nullptr);
      if (variant & 4) {
        glUniform3fv(u("uSH"), 9, sh.data());
        glUniform1f(u("uEnvironmentIntensity"), static_cast<float>(f.environmentIntensity));
      }
    }
    return true;
  }

  bool init() {
    shadowProgram = link(shadowVertexShader, shadowFragmentShader);
    copyProgram = link(copyVertexShader, copyFragmentShader);
    if (!buildProgram(0) || !buildProgram(1) || !shadowProgram || !copyProgram) return false;
    shadowMvp = glGetUniformLocation(shadowProgram, "uModelViewProjection");
    glGenVertexArrays(1, &copyVao);
    glUseProgram(copyProgram);
    glUniform1i(glGetUniformLocation(copyProgram, "uSource"), 0);
    glUseProgram(0);
    return true;
  }

  void release() {
    for (auto& [key, mesh] : meshes) mesh.release();
    meshes.clear();
    for (auto& [variant, p] : programs)
      if (p.id) glDeleteProgram(p.id);
    if (shadowProgram) glDeleteProgram(shadowProgram);
    if (copyProgram) glDeleteProgram(copyProgram);
    if (copyVao) glDeleteVertexArrays(1, &copyVao);
    if (fbo) glDeleteFramebuffers(1, &fbo);
    if (colorRb) glDeleteRenderbuffers(1, &colorRb);
    if (depthRb) glDeleteRenderbuffers(1, &depthRb);
    if (shadowFbo) glDeleteFramebuffers(1, &shadowFbo);
    if (shadowTexture) glDeleteTextures(1, &shadowTexture);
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

  bool ensureShadowMap(int size) {
    if (shadowTexture && shadowSize == size) return true;
    if (!shadowTexture) glGenTextures(1, &shadowTexture);
    glBindTexture(GL_TEXTURE_2D, shadowTexture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT24, size, size, 0, GL_DEPTH_COMPONENT, GL_FLOAT,
                 nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (!shadowFbo) glGenFramebuffers(1, &shadowFbo);
    glBindFramebuffer(GL_FRAMEBUFFER, shadowFbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, shadowTexture, 0);
    glDrawBuffer(GL_NONE);
    glReadBuffer(GL_NONE);
    const bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    shadowSize = ok ? size : 0;
    return ok;
  }

  // Spherical-harmonic coefficients (order 2) of the environment image, once per image.
  bool ensureEnvironment(const std::shared_ptr<const Image>& image) {
    if (!image || image->width <= 0 || image->height <= 0 ||
        image->rgba.size() <
            static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height) * 4)
      return false;
    if (environmentKey == image.get() && environmentImage.lock() == image) return true;
    environmentImage = image;
    environmentKey = image.get();
    const int w = image->width, h = image->height;
    std::array<double, 256> decode{};
    for (int i = 0; i < 256; ++i) decode[static_cast<std::size_t>(i)] = srgbToLinear(i / 255.0);
    std::array<double, 27> coefficients{};
    for (int y = 0; y < h; ++y) {
      const double theta = M_PI * (y + 0.5) / h;  // from straight up
      const double solidAngle = (2 * M_PI / w) * (M_PI / h) * std::sin(theta);
      for (int x = 0; x < w; ++x) {
        const double phi = 2 * M_PI * ((x + 0.5) / w - 0.5);
        // Column u = atan(dx, −dz)/2π + 0.5 (−z at the centre), row from straight up.
        const double dx = std::sin(theta) * std::sin(phi);
        const double dy = std::cos(theta);
        const double dz = -std::sin(theta) * std::cos(phi);
        const std::size_t p =
            (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x));
        const double rgb[3] = {decode[image->rgba[p * 4]], decode[image->rgba[p * 4 + 1]],
                               decode[image->rgba[p * 4 + 2]]};
        const double basis[9] = {0.282095,
                                 0.488603 * dy,
                                 0.488603 * dz,
                                 0.488603 * dx,
                                 1.092548 * dx * dy,
                                 1.092548 * dy * dz,
                                 0.315392 * (3 * dz * dz - 1),
                                 1.092548 * dx * dz,
                                 0.546274 * (dx * dx - dy * dy)};
        for (int c = 0; c < 3; ++c) {
          for (int i = 0; i < 9; ++i)
            coefficients[static_cast<std::size_t>(i * 3 + c)] += rgb[c] * basis[i] * solidAngle;
        }
      }
    }
    // Cosine-lobe convolution (π, 2π/3, π/4 per band), folded with the basis constants and
    // divided by π so that the shader's sum is radiance-like: a uniform sky of radiance R gives R.
    const double band[9] = {M_PI,     2 * M_PI / 3, 2 * M_PI / 3, 2 * M_PI / 3, M_PI / 4,
                            M_PI / 4, M_PI / 4,     M_PI / 4,     M_PI / 4};
    const double constant[9] = {0.282095, 0.488603, 0.488603, 0.488603, 1.092548,
                                1.092548, 0.315392, 1.092548, 0.546274};
    for (int i = 0; i < 9; ++i)
      for (int c = 0; c < 3; ++c)
        sh[static_cast<std::size_t>(i * 3 + c)] = static_cast<float>(
            coefficients[static_cast<std::size_t>(i * 3 + c)] * band[i] * constant[i] / M_PI);
    for (int i = 0; i < 9; ++i)
      for (int c = 0; c < 3; ++c)
        shRadiance[static_cast<std::size_t>(i * 3 + c)] =
            static_cast<float>(coefficients[static_cast<std::size_t>(i * 3 + c)] * constant[i]);

    return true;
  }

  Mesh* meshFor(const std::shared_ptr<Geometry>& geometry, const std::shared_ptr<Morpher>& morpher) {
    const auto key = std::make_pair(static_cast<const Geometry*>(geometry.get()),
                                    static_cast<const Morpher*>(morpher.get()));
    Mesh& mesh = meshes[key];
    // A stale entry whose objects died and whose address was reused.
    if (mesh.vao && (mesh.geometry.lock() != geometry || mesh.morpher.lock() != morpher)) {
      mesh.release();
      mesh = Mesh{};
    }
    mesh.geometry = geometry;
    mesh.morpher = morpher;
    mesh.used = true;
    const GeometrySource* p = geometry->source(Semantic::Vertex);
    const GeometrySource* n = geometry->source(Semantic::Normal);
    const GeometrySource* c = geometry->source(Semantic::Color);
    if (!p || p->componentsPerVector != 3 || p->vectorCount() == 0) return nullptr;
    const std::size_t count = p->vectorCount();
    if (n && (n->componentsPerVector != 3 || n->vectorCount() != count)) n = nullptr;
    if (c && ((c->componentsPerVector != 3 && c->componentsPerVector != 4) || c->vectorCount() != count))
      c = nullptr;

    if (!mesh.vao) {
      glGenVertexArrays(1, &mesh.vao);
      glGenBuffers(1, &mesh.positions);
      glGenBuffers(1, &mesh.normals);
      glGenBuffers(1, &mesh.colors);
    }
    glBindVertexArray(mesh.vao);
    const bool morphing = morpher && !morpher->targets().empty();
    const bool sourcesChanged =
        mesh.uploadedPositions != p || mesh.uploadedNormals != n || mesh.vertexCount != count;
    if (morphing) {
      if (sourcesChanged || mesh.morphGeneration != morpher->generation()) {
        morpher->evaluate(*geometry, morphPositions, morphNormals);
        glBindBuffer(GL_ARRAY_BUFFER, mesh.positions);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count * sizeof(Vec3f)), morphPositions.data(),
                     GL_DYNAMIC_DRAW);
        glBindBuffer(GL_ARRAY_BUFFER, mesh.normals);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count * sizeof(Vec3f)), morphNormals.data(),
                     GL_DYNAMIC_DRAW);
        mesh.morphGeneration = morpher->generation();
        mesh.measure(&morphPositions.data()->x, count);
      }
    } else if (sourcesChanged || mesh.morphGeneration != ~uint64_t{0}) {
      glBindBuffer(GL_ARRAY_BUFFER, mesh.positions);
      glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count * sizeof(Vec3f)), p->data.data(),
                   GL_STATIC_DRAW);
      mesh.measure(p->data.data(), count);
      std::vector<float> fallback;
      const float* normals = n ? n->data.data() : nullptr;
      if (!normals) {
        fallback.assign(count * 3, 0.0f);
        for (std::size_t i = 0; i < count; ++i) fallback[i * 3 + 2] = 1.0f;
        normals = fallback.data();
      }
      glBindBuffer(GL_ARRAY_BUFFER, mesh.normals);
      glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count * sizeof(Vec3f)), normals, GL_STATIC_DRAW);
      mesh.morphGeneration = ~uint64_t{0};
    }
    if (sourcesChanged) {
      glBindBuffer(GL_ARRAY_BUFFER, mesh.positions);
      glEnableVertexAttribArray(0);
      glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
      glBindBuffer(GL_ARRAY_BUFFER, mesh.normals);
      glEnableVertexAttribArray(1);
      glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
      mesh.uploadedPositions = p;
      mesh.uploadedNormals = n;
      mesh.vertexCount = count;
    }
    if (mesh.uploadedColors != c || sourcesChanged) {
      if (c) {
        glBindBuffer(GL_ARRAY_BUFFER, mesh.colors);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(c->data.size() * sizeof(float)), c->data.data(),
                     GL_STATIC_DRAW);
        glEnableVertexAttribArray(2);
        glVertexAttribPointer(2, c->componentsPerVector, GL_FLOAT, GL_FALSE, 0, nullptr);
      } else {
        glDisableVertexAttribArray(2);
      }
      mesh.uploadedColors = c;
      mesh.hasColors = c != nullptr;
    }
    // Elements: re-upload when the list of element objects changed.
    bool elementsChanged = mesh.uploadedElements.size() != geometry->elements.size();
    for (std::size_t i = 0; !elementsChanged && i < geometry->elements.size(); ++i)
      elementsChanged = mesh.uploadedElements[i] != geometry->elements[i].get();
    if (elementsChanged) {
      if (!mesh.indexBuffers.empty())
        glDeleteBuffers(static_cast<GLsizei>(mesh.indexBuffers.size()), mesh.indexBuffers.data());
      mesh.indexBuffers.assign(geometry->elements.size(), 0);
      mesh.indexCounts.assign(geometry->elements.size(), 0);
      mesh.modes.assign(geometry->elements.size(), GL_TRIANGLES);
      mesh.uploadedElements.clear();
      if (!mesh.indexBuffers.empty())
        glGenBuffers(static_cast<GLsizei>(mesh.indexBuffers.size()), mesh.indexBuffers.data());
      for (std::size_t i = 0; i < geometry->elements.size(); ++i) {
        const GeometryElement* e = geometry->elements[i].get();
        mesh.uploadedElements.push_back(e);
        if (!e) continue;
        // Indices outside the vertex range would read past the buffers: drop such primitives.
        const std::size_t per = e->primitiveType == PrimitiveType::Triangles ? 3 : 2;
        std::vector<uint32_t> valid;
        valid.reserve(e->indices.size());
        for (std::size_t k = 0; k + per <= e->indices.size(); k += per) {
          bool ok = true;
          for (std::size_t j = 0; j < per; ++j) {
            const int32_t idx = e->indices[k + j];
            ok = ok && idx >= 0 && static_cast<std::size_t>(idx) < count;
          }
          if (ok)
            for (std::size_t j = 0; j < per; ++j) valid.push_back(static_cast<uint32_t>(e->indices[k + j]));
        }
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh.indexBuffers[i]);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(valid.size() * sizeof(uint32_t)),
                     valid.data(), GL_STATIC_DRAW);
        mesh.indexCounts[i] = static_cast<GLsizei>(valid.size());
        mesh.modes[i] = e->primitiveType == PrimitiveType::Triangles ? GL_TRIANGLES : GL_LINES;
      }
    }
    glBindVertexArray(0);
    return &mesh;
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
      if (Mesh* mesh = meshFor(node->geometry, node->morpher)) {
        const Mat3 normalMatrix = world.inverted().upperLeft().transposed();
        const double depth = (view * world).transformPoint(mesh->centre()).z;
        const bool mirrored = world.determinant3() < 0;
        const auto& materials = node->geometry->materials;
        for (std::size_t i = 0; i < node->geometry->elements.size(); ++i) {
          if (i >= mesh->indexCounts.size() || mesh->indexCounts[i] == 0) continue;
          const Material* material = materials.empty() ? nullptr : materials[i % materials.size()].get();
          items.push_back(
              {mesh, node->geometry.get(), i, material, world, normalMatrix, opacity, depth, mirrored});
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
        fl.type = 1;
        break;
      case LightType::Directional:
        fl.type = 2;
        break;
      case LightType::Spot:
        fl.type = 3;
        break;
      case LightType::Ambient:
        return;
    }
    if (fl.type != 1 && length(direction) == 0) return;
    if (fl.type == 3) {
      if (!finite(light.spotInnerAngle) || !finite(light.spotOuterAngle)) return;
      const double outer = std::clamp(light.spotOuterAngle, 0.0, 360.0);
      const double inner = std::clamp(light.spotInnerAngle, 0.0, outer);
      fl.cosOuter = std::cos(outer * M_PI / 360.0);
      fl.cosInner = std::cos(inner * M_PI / 360.0);
    }
    if (lights.size() >= static_cast<std::size_t>(maxLights)) return;
    if (fl.type == 3 && light.castsShadow && !shadowLight) {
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
    const bool fourTaps = shadowOn && frameState.shadowLight && frameState.shadowLight->shadowSampleCount > 1;
    const bool culled = !m.isDoubleSided && m.fillMode != FillMode::Lines;
    const int variant = constant ? 1
                                 : (shadowOn ? 2 : 0) | (environmentOn ? 4 : 0) | (fourTaps ? 8 : 0) |
                                       (environmentOn && culled ? 16 : 0) |
                                       static_cast<int>(frameState.lights.size()) << 5;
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
        specular[i] = static_cast<float>(shRadiance[i] * (1 - t) + sh[i] * t);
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

  Mat4 renderShadowMap(const Node& node, const Light& light, const std::vector<DrawItem>& items) {
    const int size = std::clamp(light.shadowMapSize, 256, 4096);
    if (!ensureShadowMap(size)) return {};
    double zNear = finiteOr(light.zNear, 1.0), zFar = finiteOr(light.zFar, 100.0);
    if (!(zNear > 0)) zNear = 0.01;
    if (!(zFar > zNear)) zFar = zNear * 1000;
    const double fov = std::clamp(finiteOr(light.spotOuterAngle, 45.0), 1.0, 170.0);
    const Mat4 lightWorld = node.worldTransform();
    const Mat4 lightViewProjection = Mat4::perspective(fov, 1.0, zNear, zFar) * lightWorld.inverted();
    glBindFramebuffer(GL_FRAMEBUFFER, shadowFbo);
    glViewport(0, 0, size, size);
    glClearDepth(1.0);
    glClear(GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glDepthMask(GL_TRUE);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glEnable(GL_POLYGON_OFFSET_FILL);
    glPolygonOffset(1.5f, 4.0f);
    glUseProgram(shadowProgram);
    for (const DrawItem& item : items) {
      const Material* m = item.material;
      if (m && m->fillMode == FillMode::Lines) continue;
      if (item.mesh->modes[item.element] != GL_TRIANGLES) continue;
      // Faces the main pass culls cast no shadow either (this projection keeps the winding).
      if (m && m->isDoubleSided) {
        glDisable(GL_CULL_FACE);
      } else {
        glEnable(GL_CULL_FACE);
        glCullFace(GL_BACK);
        glFrontFace(item.mirrored ? GL_CW : GL_CCW);
      }
      setMat4(shadowMvp, lightViewProjection * item.world);
      glBindVertexArray(item.mesh->vao);
      glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, item.mesh->indexBuffers[item.element]);
      glDrawElements(GL_TRIANGLES, item.mesh->indexCounts[item.element], GL_UNSIGNED_INT, nullptr);
    }
    glDisable(GL_POLYGON_OFFSET_FILL);
    Mat4 bias;
    bias.at(0, 0) = bias.at(1, 1) = bias.at(2, 2) = 0.5;
    bias.at(0, 3) = bias.at(1, 3) = bias.at(2, 3) = 0.5;
    return bias * lightViewProjection;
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
    for (auto& [key, mesh] : meshes) mesh.used = false;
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
        shadowMatrix = renderShadowMap(*shadowNode, *shadowLight, items);
        shadowOn = shadowSize > 0 && finite(shadowMatrix);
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
      current = -1;
      frameState.shadowMatrix = shadowMatrix;
      frameState.cameraPosition = cameraPosition;
      frameState.lights = lights;
      frameState.ambient = ambient;
      frameState.shadowLight = shadowOn ? shadowLight : nullptr;
      frameState.environmentIntensity = envOn ? env.intensity : 0;
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, shadowOn ? shadowTexture : 0);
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

    // Free the buffers of geometry that is gone.
    for (auto it = meshes.begin(); it != meshes.end();) {
      const bool gone = it->second.geometry.expired() || (it->first.second && it->second.morpher.expired());
      if (!it->second.used && gone) {
        it->second.release();
        it = meshes.erase(it);
      } else {
        ++it;
      }
    }
  }

  void setLights(const std::vector<FrameLight>& lights, const Vec3& ambient, const Light* shadowLight) {
    GLint types[maxLights] = {};
    float radiance[maxLights * 3] = {}, position[maxLights * 3] = {}, direction[maxLights * 3] = {};
    float spot[maxLights * 2] = {};
    for (std::size_t i = 0; i < lights.size(); ++i) {
      const FrameLight& l = lights[i];
      types[i] = l.type;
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
      glUniform1f(u("uShadowTexel"), 1.0f / static_cast<float>(shadowSize));
      const double fov = std::clamp(finiteOr(shadowLight->spotOuterAngle, 45.0), 1.0, 170.0);
      glUniform1f(u("uShadowTexelAngle"), static_cast<float>(2 * std::tan(fov * M_PI / 360) / shadowSize));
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
