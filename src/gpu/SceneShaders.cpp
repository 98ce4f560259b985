#include "gpu/SceneShaders.h"

#include <algorithm>

namespace larkspire::gpu {

std::string ProgramVariant::defines() const {
  auto flag = [](bool on) { return on ? "1" : "0"; };
  std::string lights;
  for (int i = 0; i < std::clamp(lightCount, 0, static_cast<int>(lightTypes.size())); ++i)
    lights +=
        " LIGHT(" + std::to_string(i) + ", " + std::to_string(lightTypes[static_cast<std::size_t>(i)]) + ")";
  return std::string("#version 330 core\n#define CONSTANT ") + flag(constant) + "\n#define SHADOW " +
         flag(shadow) + "\n#define SHADOW_TAPS " + (fourShadowTaps ? "4" : "1") + "\n#define ENVIRONMENT " +
         flag(environment) + "\n#define VERTEX_LIT " + flag(vertexLit) + "\n#define CAPTURE " +
         flag(capture) + "\n#define LIGHT_COUNT " + std::to_string(lightCount) + "\n#define SHADOW_LIGHT " +
         std::to_string(shadowLight) + "\n#define LIGHTS" + lights + "\n";
}

std::string ProgramVariant::label() const {
  if (constant) return "scene shader (constant)";
  std::string text = std::string(capture ? "vertex lighting shader (" : "scene shader (") +
                     std::to_string(lightCount) + " lights";
  if (shadow) text += fourShadowTaps ? ", shadow, 4 taps" : ", shadow";
  if (environment) text += ", environment";
  if (vertexLit) text += ", lit per vertex";
  return text + ")";
}

// Declarations both stages share (a uniform has one value per program, whichever stage reads it)
// and the lighting itself, which runs per fragment, or per vertex (CAPTURE) for the triangles
// drawn VERTEX_LIT.
const char* const sceneCommonShader = R"(
const int MAX_LIGHTS = 8;
const float PI = 3.14159265358979;
uniform vec3 uCameraPosition;
uniform vec3 uLightPosition[MAX_LIGHTS];
uniform vec3 uLightRadiance[MAX_LIGHTS];
uniform vec3 uLightDirection[MAX_LIGHTS]; // direction the light travels
uniform vec2 uSpotCos[MAX_LIGHTS];        // cos(outer/2), cos(inner/2)
uniform vec3 uAmbient;
uniform float uEnvironmentIntensity;
uniform vec3 uSH[9];          // irradiance / π (cosine-convolved)
// The band-limited environment stands in for a prefiltered one: its own radiance for smooth
// surfaces, the cosine-blurred one for rough ones. Both are linear in the coefficients, so the
// material's mix of the two sets is made once per draw.
uniform vec3 uSHSpecular[9];

uniform vec4 uDiffuse;        // linear RGB, straight alpha
uniform vec3 uEmission;       // linear
uniform float uRoughness;
uniform float uMetalness;
uniform float uOpacity;       // node opacity × material transparency
uniform int uUseVertexColor;

vec3 harmonics(vec3 c[9], vec3 n) {
    return c[0] + c[1] * n.y + c[2] * n.z + c[3] * n.x + c[4] * (n.x * n.y) + c[5] * (n.y * n.z)
        + c[6] * (3.0 * n.z * n.z - 1.0) + c[7] * (n.x * n.z) + c[8] * (n.x * n.x - n.y * n.y);
}

#if SHADOW
uniform mat4 uShadowMatrix;
uniform float uShadowTexelAngle;          // world size of a shadow texel at unit distance
uniform sampler2DShadow uShadowMap;
uniform float uShadowAlpha;
uniform float uShadowRadius;              // in texels
uniform float uShadowTexel;

// Rotated-grid taps; each is a bilinear 2×2 comparison, so four taps weigh 16 texels.
const vec2 shadowTaps[4] = vec2[](vec2(-0.25, -0.75), vec2(0.75, -0.25), vec2(0.25, 0.75), vec2(-0.75, 0.25));

float shadowVisibility(vec3 worldPosition, vec3 n) {
    // Offset along the normal by the filter footprint so that curved surfaces do not shadow
    // themselves (acne).
    vec3 toLight = uLightPosition[SHADOW_LIGHT] - worldPosition;
    float footprint = length(toLight) * uShadowTexelAngle * (1.5 + uShadowRadius);
    vec4 s = uShadowMatrix * vec4(worldPosition + n * footprint, 1.0);
    if (s.w <= 0.0) return 1.0;
    vec3 p = s.xyz / s.w;
    if (p.x <= 0.0 || p.x >= 1.0 || p.y <= 0.0 || p.y >= 1.0 || p.z >= 1.0) return 1.0;
    float lit = 0.0;
    for (int i = 0; i < SHADOW_TAPS; ++i) {
        vec2 offset = shadowTaps[i] * uShadowRadius * uShadowTexel;
        lit += textureLod(uShadowMap, vec3(p.xy + offset, p.z), 0.0);
    }
    float occluded = 1.0 - lit / float(SHADOW_TAPS);
    return 1.0 - uShadowAlpha * occluded;
}
#endif

vec2 environmentBRDF(float roughness, float nv) {
    const vec4 c0 = vec4(-1.0, -0.0275, -0.572, 0.022);
    const vec4 c1 = vec4(1.0, 0.0425, 1.04, -0.04);
    vec4 r = roughness * c0 + c1;
    float a004 = min(r.x * r.x, exp2(-9.28 * nv)) * r.x + r.y;
    return vec2(-1.04, 1.04) * a004 + r.zw;
}

struct Surface {
    vec3 position, n, v, albedo, f0;
    float nv, metal, roughness, a2, k;
};

// The material at a point with unit normal `n` (turned towards the side that is drawn).
Surface surfaceAt(vec3 position, vec3 n, vec3 albedo) {
    Surface s;
    s.position = position;
    s.n = n;
    s.v = normalize(uCameraPosition - position);
    s.nv = max(dot(s.n, s.v), 1e-4);
    s.roughness = clamp(uRoughness, 0.04, 1.0);
    s.metal = clamp(uMetalness, 0.0, 1.0);
    s.albedo = albedo;
    s.f0 = mix(vec3(0.04), s.albedo, s.metal);
    float a = s.roughness * s.roughness;
    s.a2 = a * a;
    s.k = (s.roughness + 1.0) * (s.roughness + 1.0) / 8.0;
    return s;
}

// One direct light of a type known when the program is compiled (1 omni, 2 directional, 3 spot),
// `factor` the share of it that reaches the surface (its shadow).
vec3 directLight(int type, int i, Surface s, float factor) {
    vec3 l;
    if (type == 2) {
        l = -uLightDirection[i];
    } else {
        l = normalize(uLightPosition[i] - s.position);
        if (type == 3) {
            float cd = dot(-l, uLightDirection[i]);
            vec2 sc = uSpotCos[i];
            factor *= sc.y - sc.x > 1e-5 ? smoothstep(sc.x, sc.y, cd) : step(sc.x, cd);
        }
    }
    float nl = dot(s.n, l);
    if (nl <= 0.0 || factor <= 0.0) return vec3(0.0);
    vec3 h = normalize(l + s.v);
    float nh = max(dot(s.n, h), 0.0);
    float vh = max(dot(s.v, h), 0.0);
    float dd = nh * nh * (s.a2 - 1.0) + 1.0;
    float d = s.a2 / (PI * dd * dd);
    float g = (s.nv / (s.nv * (1.0 - s.k) + s.k)) * (nl / (nl * (1.0 - s.k) + s.k));
    float m = 1.0 - vh;
    vec3 f = s.f0 + (1.0 - s.f0) * (m * m * m * m * m);
    vec3 specular = d * g * f / (4.0 * s.nv * nl + 1e-4);
    vec3 kd = (1.0 - f) * (1.0 - s.metal);
    return (kd * s.albedo / PI + specular) * uLightRadiance[i] * nl * PI * factor;
}

// The share of the shadowed light that reaches the surface.
float visibilityAt(Surface s) {
#if SHADOW
    return shadowVisibility(s.position, s.n);
#else
    return 1.0;
#endif
}

// Direct lights (the shadowed one by `visibility`), ambient light, environment and emission: the
// linear colour of the surface.
vec3 shade(Surface s, float visibility) {
    vec3 lo = vec3(0.0);
#if SHADOW
#define LIGHT(i, type) lo += directLight(type, i, s, i == SHADOW_LIGHT ? visibility : 1.0);
#else
#define LIGHT(i, type) lo += directLight(type, i, s, 1.0);
#endif
    LIGHTS
    lo += s.albedo * (1.0 - s.metal) * uAmbient;
#if ENVIRONMENT
    vec3 diffuseIbl = s.albedo * (1.0 - s.metal) * max(harmonics(uSH, s.n), vec3(0.0));
    vec3 prefiltered = max(harmonics(uSHSpecular, reflect(-s.v, s.n)), vec3(0.0));
    vec2 ab = environmentBRDF(s.roughness, s.nv);
    lo += (diffuseIbl + prefiltered * (s.f0 * ab.x + ab.y)) * uEnvironmentIntensity;
#endif
    return lo + uEmission;
}
)";

// CAPTURE shades each vertex (its normal turned by uNormalSign where back faces are drawn) for
// transform feedback ("vLit": linear colour, and the shadowed light's share in w); VERTEX_LIT takes
// that colour back as attribute 3 and interpolates it.
const char* const sceneVertexShader = R"(
layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec4 aColor;
layout(location = 3) in vec4 aLit;
uniform mat4 uModel;
uniform mat4 uViewProjection;
uniform mat3 uNormalMatrix;
uniform float uNormalSign;
#if CAPTURE
out vec4 vLit;
void main() {
    vec4 world = uModel * vec4(aPosition, 1.0);
    vec3 normal = uNormalMatrix * aNormal;
    float len = length(normal);
    vec4 base = uDiffuse;
    if (uUseVertexColor != 0) base *= aColor;
#if CONSTANT
    vLit = vec4(base.rgb + uEmission, 1.0);
#else
    Surface s = surfaceAt(world.xyz, len > 0.0 ? uNormalSign * normal / len : vec3(0.0), base.rgb);
    float visibility = visibilityAt(s);
    vLit = vec4(shade(s, visibility), visibility);
#endif
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
#elif VERTEX_LIT
centroid out vec4 vLit;
void main() {
    float alpha = uDiffuse.a * uOpacity;
    if (uUseVertexColor != 0) alpha *= aColor.a;
    vLit = vec4(aLit.rgb, alpha);
    gl_Position = uViewProjection * (uModel * vec4(aPosition, 1.0));
}
#else
centroid out vec3 vWorldPosition;
centroid out vec3 vNormal;
centroid out vec4 vColor;
void main() {
    vec4 world = uModel * vec4(aPosition, 1.0);
    vWorldPosition = world.xyz;
    vNormal = uNormalMatrix * aNormal;
    vColor = aColor;
    gl_Position = uViewProjection * world;
}
#endif
)";

// Physically based shading (GGX, Smith, Schlick; Lambert diffuse) of the direct lights, the
// ambient light and the environment per fragment, the colour shaded per vertex (VERTEX_LIT), or
// unlit (CONSTANT). Output sRGB-encoded, premultiplied.
const char* const sceneFragmentShader = R"(
#if CAPTURE
void main() {}
#else
#if VERTEX_LIT
centroid in vec4 vLit;
#else
centroid in vec3 vWorldPosition;
centroid in vec3 vNormal;
centroid in vec4 vColor;
#endif
out vec4 fragColor;

vec3 encodeSrgb(vec3 c) {
    vec3 lo = c * 12.92;
#if VERTEX_LIT
    // c^(1/2.4) from three square roots: within 0.25/255 of the power, at a fraction of its cost.
    vec3 s1 = sqrt(c);
    vec3 s2 = sqrt(s1);
    vec3 s3 = sqrt(s2);
    vec3 hi = 0.662002687 * s1 + 0.684122060 * s2 - 0.323583601 * s3 - 0.0225411470 * c;
#else
    vec3 hi = 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055;
#endif
    return mix(lo, hi, step(vec3(0.0031308), c));
}

void main() {
#if VERTEX_LIT
    vec3 color = vLit.rgb;
    float alpha = vLit.a;
#else
    vec4 base = uDiffuse;
    if (uUseVertexColor != 0) base *= vColor;
    float alpha = base.a * uOpacity;
#if CONSTANT
    vec3 color = base.rgb + uEmission;
#else
    vec3 n = normalize(vNormal);
    if (!gl_FrontFacing) n = -n;
    Surface s = surfaceAt(vWorldPosition, n, base.rgb);
    vec3 color = shade(s, visibilityAt(s));
#endif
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
#endif
)";

const char* const shadowVertexShader = R"(#version 330 core
layout(location = 0) in vec3 aPosition;
uniform mat4 uModelViewProjection;
void main() { gl_Position = uModelViewProjection * vec4(aPosition, 1.0); }
)";

const char* const shadowFragmentShader = R"(#version 330 core
void main() {}
)";

const char* const copyVertexShader = R"(#version 330 core
void main() {
    vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

const char* const copyFragmentShader = R"(#version 330 core
uniform sampler2D uSource;
uniform ivec2 uOffset;
out vec4 fragColor;
void main() { fragColor = texelFetch(uSource, ivec2(gl_FragCoord.xy) + uOffset, 0); }
)";

const char* const resolveFragmentShader = R"(#version 330 core
uniform sampler2DMS uSource;
uniform ivec2 uOffset;
out vec4 fragColor;
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy) - uOffset;
    fragColor = 0.25 * (texelFetch(uSource, p, 0) + texelFetch(uSource, p, 1) + texelFetch(uSource, p, 2) +
                        texelFetch(uSource, p, 3));
}
)";

}  // namespace larkspire::gpu
