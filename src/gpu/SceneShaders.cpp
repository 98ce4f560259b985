#include "gpu/SceneShaders.h"

namespace larkspire::gpu {

std::string ProgramVariant::defines() const {
  auto flag = [](bool on) { return on ? "1" : "0"; };
  return std::string("#version 330 core\n#define CONSTANT ") + flag(constant) + "\n#define SHADOW " +
         flag(shadow) + "\n#define SHADOW_TAPS " + (fourShadowTaps ? "4" : "1") + "\n#define ENVIRONMENT " +
         flag(environment) + "\n#define ENVIRONMENT_PER_VERTEX " + flag(environmentPerVertex) +
         "\n#define SHADOW_PER_VERTEX " + flag(shadowPerVertex) + "\n#define LIGHT_COUNT " +
         std::to_string(lightCount) + "\n";
}

std::string ProgramVariant::label() const {
  if (constant) return "scene shader (constant)";
  std::string text = "scene shader (" + std::to_string(lightCount) + " lights";
  if (shadow) text += fourShadowTaps ? ", shadow, 4 taps" : ", shadow";
  if (shadowPerVertex) text += " per vertex";
  if (environment) text += environmentPerVertex ? ", environment per vertex" : ", environment";
  return text + ")";
}

// Declarations both stages share (a uniform has one value per program, whichever stage reads it)
// and the shadow lookup, which runs per vertex (SHADOW_PER_VERTEX) or per fragment.
const char* const sceneCommonShader = R"(
const int MAX_LIGHTS = 8;
uniform vec3 uCameraPosition;
uniform vec3 uLightPosition[MAX_LIGHTS];
uniform vec3 uSH[9];          // irradiance / π (cosine-convolved)
// The band-limited environment stands in for a prefiltered one: its own radiance for smooth
// surfaces, the cosine-blurred one for rough ones. Both are linear in the coefficients, so the
// material's mix of the two sets is made once per draw.
uniform vec3 uSHSpecular[9];

vec3 harmonics(vec3 c[9], vec3 n) {
    return c[0] + c[1] * n.y + c[2] * n.z + c[3] * n.x + c[4] * (n.x * n.y) + c[5] * (n.y * n.z)
        + c[6] * (3.0 * n.z * n.z - 1.0) + c[7] * (n.x * n.z) + c[8] * (n.x * n.x - n.y * n.y);
}

#if SHADOW
uniform int uShadowLight;                 // index or -1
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
    vec3 toLight = uLightPosition[uShadowLight] - worldPosition;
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
)";

// ENVIRONMENT_PER_VERTEX and SHADOW_PER_VERTEX evaluate the order-2 environment and the shadow
// lookup per vertex (smooth enough for them, and a third of the fragment work on a software
// rasteriser); they are used only where back faces are culled, since a back face would need the
// lookups for the negated normal.
const char* const sceneVertexShader = R"(
layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec4 aColor;
uniform mat4 uModel;
uniform mat4 uViewProjection;
uniform mat3 uNormalMatrix;
centroid out vec3 vWorldPosition;
centroid out vec3 vNormal;
centroid out vec4 vColor;
#if ENVIRONMENT_PER_VERTEX
centroid out vec3 vIrradiance;
centroid out vec3 vPrefiltered;
#endif
#if SHADOW_PER_VERTEX
centroid out float vShadow;
centroid out float vShadowSquared;
#endif
void main() {
    vec4 world = uModel * vec4(aPosition, 1.0);
    vWorldPosition = world.xyz;
    vNormal = uNormalMatrix * aNormal;
    vColor = aColor;
    gl_Position = uViewProjection * world;
#if ENVIRONMENT_PER_VERTEX || SHADOW_PER_VERTEX
    float len = length(vNormal);
    vec3 n = len > 0.0 ? vNormal / len : vec3(0.0);
#endif
#if ENVIRONMENT_PER_VERTEX
    vIrradiance = max(harmonics(uSH, n), vec3(0.0));
    vPrefiltered = max(harmonics(uSHSpecular, reflect(-normalize(uCameraPosition - world.xyz), n)), vec3(0.0));
#endif
#if SHADOW_PER_VERTEX
    vShadow = shadowVisibility(world.xyz, n);
    vShadowSquared = vShadow * vShadow;
#endif
}
)";

// Physically based shading (GGX, Smith, Schlick; Lambert diffuse) of the direct lights, the
// ambient light and the environment; or unlit (CONSTANT). Output sRGB-encoded, premultiplied.
const char* const sceneFragmentShader = R"(
centroid in vec3 vWorldPosition;
centroid in vec3 vNormal;
centroid in vec4 vColor;
#if ENVIRONMENT_PER_VERTEX
centroid in vec3 vIrradiance;
centroid in vec3 vPrefiltered;
#endif
#if SHADOW_PER_VERTEX
centroid in float vShadow;
centroid in float vShadowSquared;
// The corners' spread above which a triangle counts as crossed by a shadow edge (a spread of
// 0.001 is a standard deviation of 0.03 in visibility): images stay within 7 of 255 of the
// per-pixel lookup everywhere.
const float shadowSpread = 0.001;
#endif
out vec4 fragColor;

const float PI = 3.14159265358979;

uniform vec4 uDiffuse;        // linear RGB, straight alpha
uniform vec3 uEmission;       // linear
uniform float uRoughness;
uniform float uMetalness;
uniform float uOpacity;       // node opacity × material transparency
uniform int uUseVertexColor;

uniform int uLightType[MAX_LIGHTS];      // 1 omni, 2 directional, 3 spot
uniform vec3 uLightRadiance[MAX_LIGHTS];
uniform vec3 uLightDirection[MAX_LIGHTS]; // direction the light travels
uniform vec2 uSpotCos[MAX_LIGHTS];        // cos(outer/2), cos(inner/2)
uniform vec3 uAmbient;
uniform float uEnvironmentIntensity;

vec3 encodeSrgb(vec3 c) {
    vec3 lo = c * 12.92;
    vec3 hi = 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055;
    return mix(lo, hi, step(vec3(0.0031308), c));
}

vec2 environmentBRDF(float roughness, float nv) {
    const vec4 c0 = vec4(-1.0, -0.0275, -0.572, 0.022);
    const vec4 c1 = vec4(1.0, 0.0425, 1.04, -0.04);
    vec4 r = roughness * c0 + c1;
    float a004 = min(r.x * r.x, exp2(-9.28 * nv)) * r.x + r.y;
    return vec2(-1.04, 1.04) * a004 + r.zw;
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
#if SHADOW_PER_VERTEX
        // Where the triangle's corners agree (closely), their interpolated value stands; where
        // they disagree, a shadow edge crosses the triangle and the pixels between look it up,
        // where they face the light (elsewhere the light adds nothing anyway). The spread of the
        // corners is E[v²] − E[v]², zero exactly when they agree. The lookup sits in a loop because
        // a loop whose every pixel is done stops, where both sides of a branch would run.
        float visibility = vShadow;
        bool crossed = vShadowSquared - vShadow * vShadow > shadowSpread &&
            dot(n, uLightPosition[uShadowLight] - vWorldPosition) > 0.0;
        for (int k = 0; k < (crossed ? 1 : 0); ++k) visibility = shadowVisibility(vWorldPosition, n);
#elif SHADOW
        float visibility = shadowVisibility(vWorldPosition, n);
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
            vec3 diffuseIbl = albedo * (1.0 - metal) * max(harmonics(uSH, n), vec3(0.0));
            vec3 prefiltered = max(harmonics(uSHSpecular, reflect(-v, n)), vec3(0.0));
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

}  // namespace larkspire::gpu
