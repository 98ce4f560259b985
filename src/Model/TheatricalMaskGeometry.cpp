#include "Model/TheatricalMaskGeometry.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>

namespace larkspire::TheatricalMaskGeometry {
namespace {

// All arithmetic below is single precision in the stated evaluation order: the counts of the mesh
// (holes, snaps, slivers) depend on it to the last bit.

float side(float x) {
  return x >= 0.0f ? 1.0f : -1.0f;
}

float clamp01(float t) {
  if (t <= 0.0f) return 0.0f;
  if (t > 1.0f) return 1.0f;
  return t;
}

float smooth(float t) {
  return t * t * (3.0f - (t + t));
}

float step(float t) {
  return smooth(clamp01(t));
}

float sq(float t) {
  return t * t;
}

// expf with its underflow taken early: below -104 the library result is +0 anyway, and this
// skips the library's slow underflow path that most far-away Gaussian terms would take.
float expf0(float x) {
  return x < -104.0f ? 0.0f : std::exp(x);
}

float gauss(float a, float b) {
  return expf0(-0.5f * (a * a + b * b));
}

// Two Gaussians mirrored at +-cx, summed before the amplitude is applied.
float pairGauss(Point2 p, float cx, float cy, float wx, float wy) {
  float dy = (p.y - cy) / wy;
  float a = (p.x - cx) / wx;
  float b = (p.x + cx) / wx;
  return expf0(-0.5f * (a * a + dy * dy)) + expf0(-0.5f * (b * b + dy * dy));
}

float mouthLine(float x) {
  return x * 0.14f * x + (-0.41f);
}

constexpr float eyeTilt = -0.034906585f;

struct Frame {
  float cx, cy;  // centre
  float cs, sn;  // cos and sin of the tilt
  float u, v;    // local coordinates
};

// cos and sin of an angle a * s for s = +1 (index 1) and s = -1 (index 0), computed once with the
// same library calls, so that the frames cost no trigonometry per point.
struct SideTrig {
  float cs[2];
  float sn[2];
  explicit SideTrig(float a) {
    for (int i = 0; i < 2; ++i) {
      float angle = a * (i == 1 ? 1.0f : -1.0f);
      cs[i] = std::cos(angle);
      sn[i] = std::sin(angle);
    }
  }
};

const SideTrig& eyeTrig() {
  static const SideTrig trig(eyeTilt);
  return trig;
}

const SideTrig& nostrilTrig() {
  static const SideTrig trig(0.3f);
  return trig;
}

Frame eyeFrameForSide(Point2 p, float s) {
  Frame f{};
  f.cx = 0.40f * s;
  f.cy = 0.33f;
  const int i = s > 0.0f ? 1 : 0;
  f.cs = eyeTrig().cs[i];
  f.sn = eyeTrig().sn[i];
  float dx = p.x - f.cx;
  float dy = p.y - f.cy;
  f.u = dx * f.cs + dy * f.sn;
  f.v = dy * f.cs - dx * f.sn;
  return f;
}

Frame eyeFrame(Point2 p) {
  return eyeFrameForSide(p, side(p.x));
}

Frame nostrilFrame(Point2 p) {
  float s = side(p.x);
  Frame f{};
  f.cx = 0.063f * s;
  f.cy = -0.084f;
  const int i = s > 0.0f ? 1 : 0;
  f.cs = nostrilTrig().cs[i];
  f.sn = nostrilTrig().sn[i];
  float dx = p.x - f.cx;
  float dy = p.y - f.cy;
  f.u = dx * f.cs + dy * f.sn;
  f.v = dy * f.cs - dx * f.sn;
  return f;
}

float eyeAcross(float v) {
  return v >= 0.0f ? 0.046f : 0.056f;
}

float eyeRadiusLocal(float u, float v) {
  return std::sqrt(sq(std::fabs(u) / 0.175f) + sq(std::fabs(v) / eyeAcross(v)));
}

float nostrilRadiusLocal(float u, float v) {
  return std::sqrt(sq(u / 0.033f) + sq(v / 0.018f));
}

struct EyeDistanceFull {
  float distance;
  float u;
  float v;
};

EyeDistanceFull eyeDistanceFull(Point2 p) {
  Frame f = eyeFrame(p);
  float r = eyeRadiusLocal(f.u, f.v);
  if (r <= 0.0001f) return {0.0f, f.u, f.v};
  constexpr float h = 0.002f;
  float gu = (eyeRadiusLocal(f.u + h, f.v) - eyeRadiusLocal(f.u - h, f.v)) / 0.004f;
  float gv = (eyeRadiusLocal(f.u, f.v + h) - eyeRadiusLocal(f.u, f.v - h)) / 0.004f;
  float g = std::sqrt(gu * gu + gv * gv);
  if (g <= 0.001f) g = 0.001f;
  float d = (r - 1.0f) / g;
  return {d >= 0.0f ? d : 0.0f, f.u, f.v};
}

float lidFoldFrom(const EyeDistanceFull& e) {
  float up = step((e.v + 0.03f) / 0.07f);
  float along = 1.0f - step((std::fabs(e.u) - 0.175f) / 0.13125f);
  return along * up *
         (-0.06f * expf0(-sq((e.distance - 0.062f) / 0.026f)) +
          0.05f * expf0(-sq((e.distance - 0.108f) / 0.035f)));
}

// Distance from (ax, y) to the segment from a to b.
float segmentDistance(Point2 q, Point2 a, Point2 b) {
  float ddx = b.x - a.x;
  float ddy = b.y - a.y;
  float dd = ddx * ddx + ddy * ddy;
  float t = clamp01(((q.x - a.x) * ddx + (q.y - a.y) * ddy) / dd);
  float ex = q.x - (a.x + t * ddx);
  float ey = q.y - (a.y + t * ddy);
  return std::sqrt(ex * ex + ey * ey);
}

struct OutlineCase {
  float a, p, q;
};

OutlineCase outlineCase(float t) {
  if (t >= 0.0f) return {0.9f, 2.8f, 1.0f / 2.8f};
  return {-1.15f, 2.2f, 1.0f / 2.2f};
}

float upperLift(float y0) {
  return step(((y0 - 0.15f) / 0.9f - 0.45f) / 0.55f);
}

float edgeBevel(float ax, float y) {
  float a = ax / 0.93f;
  float lift = a * (a * (a * 0.18f));
  float y0 = y;
  for (int pass = 0; pass < 3; ++pass) y0 = y - lift * upperLift(y0);
  float t = y0 - 0.15f;
  OutlineCase oc = outlineCase(t);
  float u = t / oc.a;
  float hw =
      std::max(0.93f * std::pow(std::max(0.0f, 1.0f - std::pow(std::min(u, 1.0f), oc.p)), oc.q), 0.02f);
  float e1 = step((u - 0.78f) / (1.05f - 0.78f));
  float e2 = step((ax / hw - 0.84f) / 0.18f);
  return e2 + (1.0f - e2) * e1;
}

// Mask lip profile (1 - (ax/0.33)^2)^e inside the mouth width, 0 outside.
float lipProfile(float ax, float e) {
  float t = ax / 0.33f;
  if (!(t < 1.0f)) return 0.0f;
  return std::pow(1.0f - t * t, e);
}

float lidAlong(float u) {
  return expf0(-std::pow(std::fabs(u) / 0.1925f, 6.0f));
}

// Parallel loop over [0, count): pure per-index work with disjoint outputs, so the result does not
// depend on the number of threads. Indices are handed out in small chunks as threads become free.
template <typename F>
void parallelFor(int count, F&& body, int chunk = 64) {
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  int chunks = (count + chunk - 1) / chunk;
  int threads = static_cast<int>(std::min<unsigned>({hw, 16u, static_cast<unsigned>(std::max(chunks, 1))}));
  std::atomic<int> next{0};
  auto work = [&] {
    for (int begin; (begin = next.fetch_add(chunk)) < count;) {
      int end = std::min(begin + chunk, count);
      for (int i = begin; i < end; ++i) body(i);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads > 0 ? threads - 1 : 0);
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& th : pool) th.join();
}

}  // namespace

float outlineWidth(float y0) {
  float t = y0 - 0.15f;
  OutlineCase oc = outlineCase(t);
  return std::pow(std::max(0.0f, 1.0f - std::pow(std::min(t / oc.a, 1.0f), oc.p)), oc.q);
}

Point2 gridPoint(int row, int column) {
  float v = static_cast<float>(row) / 190.0f;
  float u = static_cast<float>(column) / 160.0f;
  float y0 = v * -2.03975f + 1.0455f;
  float s = (u + u) - 1.0f;
  float x = (0.93f * outlineWidth(y0)) * (s * (s * 0.3f * s + 0.7f));
  float e = expf0(-sq((y0 + 0.4145316f) / 0.15f));
  float g = expf0(-std::pow(std::fabs(x) / 0.6f, 8.0f));
  float lift = upperLift(y0);
  float a = std::fabs(x) / 0.93f;
  float y = (y0 + e * (g * (x * 0.14f * x) + 0.004531592f)) + lift * (a * (a * (a * 0.18f)));
  return {x, y};
}

Point2 gridUV(int row, int column) {
  return {static_cast<float>(column) / 160.0f, static_cast<float>(row) / 190.0f};
}

float eyeRadius(Point2 p) {
  Frame f = eyeFrame(p);
  return eyeRadiusLocal(f.u, f.v);
}

float nostrilRadius(Point2 p) {
  Frame f = nostrilFrame(p);
  return nostrilRadiusLocal(f.u, f.v);
}

EyeDistance eyeRadialDistance(Point2 p) {
  EyeDistanceFull e = eyeDistanceFull(p);
  return {e.distance, e.v};
}

float lidFoldSculpt(Point2 p) {
  return lidFoldFrom(eyeDistanceFull(p));
}

float height(Point2 p) {
  const float x = p.x;
  const float y = p.y;
  const float ax = std::fabs(x);
  const Point2 q{ax, y};

  EyeDistanceFull eye = eyeDistanceFull(p);
  const float d = eye.distance;
  const float k = step((eye.v + 0.03f) / 0.07f);

  const float n = clamp01((0.42f - y) / 0.44f);
  const float band = step((y + 0.2f) / 0.19f) * step((y - 0.52f) / (0.36f - 0.52f));
  const float wn = 0.08f + 0.05f * n;
  const float rn = nostrilRadius(q);

  const float dm = y - mouthLine(x);
  const float prof = std::sqrt(std::max(0.0f, 1.0f - sq(ax / 0.33f)));
  const float fade = expf0(-std::pow((ax / 0.33f) / 1.05f, 6.0f));
  const float tU = std::max(
      0.058f * prof - 0.012f * expf0(-sq(x / 0.035f)) + 0.008f * expf0(-sq((ax - 0.07f) / 0.04f)), 0.012f);
  const float tL = std::max(0.085f * prof, 0.015f);

  float h = 0.62f * std::pow(std::max(0.0f, 1.0f - sq(x / 0.97f)), 0.65f) -
            0.8f * sq(std::max(y - 0.45f, 0.0f)) - 0.3f * sq(std::max(-0.55f - y, 0.0f)) - 0.04f * (y * y);
  h += 0.04f * pairGauss(p, 0.28f, 0.80f, 0.22f, 0.20f);
  h += 0.07f * pairGauss(p, 0.36f, 0.50f, 0.22f, 0.075f);
  h += 0.03f * gauss(x / 0.10f, (y - 0.47f) / 0.07f);
  h -= 0.035f * pairGauss(p, 0.78f, 0.45f, 0.10f, 0.15f);
  h -= 0.22f * pairGauss(p, 0.39f, 0.34f, 0.17f, 0.12f);
  h += 0.12f * pairGauss(p, 0.40f, 0.33f, 0.14f, 0.085f);
  h += 0.018f * ((k + 0.35f * (1.0f - k)) * expf0(-sq((d - 0.016f) / 0.02f)));
  h += lidFoldFrom(eye);
  h += 0.008f * ((1.0f - k) * expf0(-sq((d - 0.03f) / 0.025f)));
  h -= 0.015f * ((1.0f - k) * expf0(-sq((d - 0.085f) / 0.035f)));
  h += 0.06f * pairGauss(p, 0.47f, 0.10f, 0.17f, 0.11f);
  h += 0.045f * pairGauss(p, 0.36f, -0.12f, 0.13f, 0.13f);
  h -= 0.025f * pairGauss(p, 0.62f, -0.20f, 0.12f, 0.15f);
  h -= 0.03f * expf0(-0.5f * sq(segmentDistance(q, {0.17f, -0.06f}, {0.37f, -0.40f}) / 0.035f));
  h -= 0.015f * expf0(-0.5f * sq(segmentDistance(q, {0.36f, -0.45f}, {0.40f, -0.62f}) / 0.04f));
  h += 0.02f * pairGauss(p, 0.48f, -0.55f, 0.12f, 0.12f);
  h += band * (0.04f + 0.085f * std::pow(n, 1.4f)) * expf0(-0.5f * sq(x / wn));
  h += 0.035f * (n * band * expf0(-0.5f * sq(x / (wn + wn))));
  h += 0.065f * gauss(x / 0.10f, (y + 0.035f) / 0.085f);
  h += 0.06f * pairGauss(p, 0.13f, -0.065f, 0.06f, 0.055f);
  {
    float rho = std::sqrt(sq((ax - 0.125f) / 0.075f) + sq((y + 0.06f) / 0.065f));
    h -= 0.012f * (step((y - 0.06f) / -0.08f) * expf0(-sq((rho - 1.0f) / 0.3f)));
  }
  h -= 0.026f * (1.0f - step((rn - 0.15f) / 0.9f));
  h += 0.003f * expf0(-sq((rn - 1.15f) / 0.2f));
  h += 0.09f * gauss(x / 0.3f, (y + 0.33f) / 0.22f);
  h -= 0.012f * gauss(x / 0.035f, (y + 0.21f) / 0.06f);
  h += 0.04f * (fade * step((dm + 0.01f) / 0.014f) * expf0(-sq((dm - 0.55f * tU) / (0.45f * tU))));
  h += 0.008f * (fade * expf0(-sq((dm - tU) / 0.012f)));
  h += 0.065f * (fade * step((dm - 0.01f) / -0.014f) * expf0(-sq((dm + 0.5f * tL) / (0.45f * tL))));
  h -= 0.02f * pairGauss(p, 0.33f, -0.394754f, 0.04f, 0.04f);
  h -= 0.04f * (expf0(-sq((dm + 0.2f) / 0.045f)) * expf0(-std::pow(ax / 0.28f, 4.0f)));
  h += 0.11f * gauss(x / 0.19f, (y + 0.75f) / 0.12f);
  const float e = edgeBevel(ax, y);
  h -= 0.2f * (e * e);
  return h;
}

namespace {
float ringMean(Point2 p, float radius) {
  float sum = 0.0f;
  for (int k = 0; k < 8; ++k) {
    float angle = static_cast<float>(k) * 0.78539819f;
    sum += height({p.x + radius * std::cos(angle), p.y + radius * std::sin(angle)});
  }
  return sum * 0.125f;
}

// Occlusion given the point's own height, which the mesh build already holds.
float occlusionAt(Point2 p, float centreHeight) {
  float c1 = 9.0f * (ringMean(p, 0.03f) - centreHeight);
  float a = c1 <= 0.0f ? 1.0f : 1.0f - std::min(c1, 0.3f);
  float c2 = 3.0f * (ringMean(p, 0.1f) - centreHeight);
  if (c2 > 0.0f) a -= std::min(c2, 0.3f);
  float l = -4.0f * lidFoldSculpt(p);
  if (l > 0.0f) a += std::min(l, 0.15f) * 0.5f;
  a *= 0.4f + 0.6f * step(eyeRadialDistance(p).distance / 0.02f);
  a *= 1.0f - 0.2f * (gauss((p.x - 0.39f) / 0.2f, (p.y - 0.33f) / 0.12f) +
                      gauss((p.x + 0.39f) / 0.2f, (p.y - 0.33f) / 0.12f));
  float dm = p.y - mouthLine(p.x);
  a *= 1.0f - 0.75f * expf0(-sq(dm / 0.016f)) * expf0(-std::pow(std::fabs(p.x) / 0.3366f, 8.0f));
  return a <= 0.12f ? 0.12f : a;
}
}  // namespace

float concavity(Point2 p, float radius) {
  return ringMean(p, radius) - height(p);
}

float occlusion(Point2 p) {
  return occlusionAt(p, height(p));
}

namespace {
Point2 snapOnto(Point2 p, const Frame& f, float r) {
  if (r <= 0.0001f) return p;
  float u = f.u / r;
  float v = f.v / r;
  return {f.cx + (u * f.cs - v * f.sn), f.cy + (u * f.sn + v * f.cs)};
}
}  // namespace

Point2 snapToEye(Point2 p) {
  Frame f = eyeFrame(p);
  return snapOnto(p, f, eyeRadiusLocal(f.u, f.v));
}

Point2 snapToNostril(Point2 p) {
  Frame f = nostrilFrame(p);
  return snapOnto(p, f, nostrilRadiusLocal(f.u, f.v));
}

bool isLowerJaw(Point2 p) {
  return p.y < 0.14f * p.x * p.x + (-0.41f);
}

// ---------------------------------------------------------------------------------------------
// Mesh and shell

Topology buildTopology(TopologyCounts* counts) {
  TopologyCounts c;
  Topology topo;

  topo.rest.reserve(gridCount + 100);
  topo.uvs.reserve(gridCount + 100);
  for (int i = 0; i < gridRows; ++i)
    for (int j = 0; j < gridColumns; ++j) {
      topo.rest.push_back(gridPoint(i, j));
      topo.uvs.push_back(gridUV(i, j));
    }

  std::vector<int32_t> dup(gridColumns, -1);
  for (int j = 0; j < gridColumns; ++j) {
    int g = mouthRow * gridColumns + j;
    if (std::fabs(topo.rest[g].x) < 0.33f) {
      dup[j] = static_cast<int32_t>(topo.rest.size());
      topo.rest.push_back(topo.rest[g]);
      topo.uvs.push_back(topo.uvs[g]);
      ++c.mouthDuplicates;
    }
  }
  const int n = static_cast<int>(topo.rest.size());

  using Tri = std::array<int32_t, 3>;
  std::vector<Tri> remaining;
  remaining.reserve(2 * (gridRows - 1) * (gridColumns - 1));
  std::vector<uint8_t> onKept(n, 0), onDropped(n, 0);
  auto consider = [&](Tri t) {
    Point2 p0 = topo.rest[t[0]], p1 = topo.rest[t[1]], p2 = topo.rest[t[2]];
    if ((p1.y - p0.y) * (p2.x - p0.x) > (p1.x - p0.x) * (p2.y - p0.y)) {
      std::swap(t[1], t[2]);
      std::swap(p1, p2);
    }
    Point2 centroid{(p0.x + p1.x + p2.x) / 3.0f, (p0.y + p1.y + p2.y) / 3.0f};
    bool hole = eyeRadius(centroid) < 1.0f || nostrilRadius(centroid) < 1.0f;
    auto& mark = hole ? onDropped : onKept;
    for (int32_t v : t) mark[v] = 1;
    if (hole)
      ++c.droppedTriangles;
    else
      remaining.push_back(t);
  };
  for (int r = 0; r < gridRows - 1; ++r)
    for (int col = 0; col < gridColumns - 1; ++col) {
      int32_t a = r * gridColumns + col;
      int32_t b = a + 1;
      int32_t bl = a + gridColumns;
      int32_t br = a + gridColumns + 1;
      if (r == mouthRow) {
        if (dup[col] >= 0) a = dup[col];
        if (dup[col + 1] >= 0) b = dup[col + 1];
      }
      if (col < (gridColumns - 1) / 2) {
        consider({a, bl, br});
        consider({a, br, b});
      } else {
        consider({a, bl, b});
        consider({b, bl, br});
      }
    }
  c.remainingTriangles = static_cast<int>(remaining.size());

  for (int k = 0; k < n; ++k) {
    if (!onKept[k] || !onDropped[k]) continue;
    if (eyeRadius(topo.rest[k]) < 1.35f) {
      topo.rest[k] = snapToEye(topo.rest[k]);
      ++c.eyeSnaps;
    } else if (nostrilRadius(topo.rest[k]) < 1.35f) {
      topo.rest[k] = snapToNostril(topo.rest[k]);
      ++c.nostrilSnaps;
    }
  }

  // Rows below the mouth row and the slit duplicates move with the jaw.
  constexpr int firstLowerLip = (mouthRow + 1) * gridColumns;
  topo.isLowerLip.resize(n);
  for (int k = 0; k < n; ++k) topo.isLowerLip[k] = k >= gridCount || k >= firstLowerLip;

  std::vector<Tri> front;
  front.reserve(remaining.size());
  for (const Tri& t : remaining) {
    Point2 p0 = topo.rest[t[0]], p1 = topo.rest[t[1]], p2 = topo.rest[t[2]];
    float cross = (p1.x - p0.x) * (p2.y - p0.y) - (p1.y - p0.y) * (p2.x - p0.x);
    if (cross > 3.494414e-06f)
      front.push_back(t);
    else
      ++c.degenerateTriangles;
  }

  topo.restNormals.resize(n);
  parallelFor(n, [&](int k) {
    constexpr float e = 0.003f;
    Point2 p = topo.rest[k];
    float hx = height({p.x + e, p.y}) - height({p.x - e, p.y});
    float hy = height({p.x, p.y + e}) - height({p.x, p.y - e});
    float nx = hx / -0.006f;
    float ny = hy / -0.006f;
    float len = std::sqrt(nx * nx + ny * ny + 1.0f);
    topo.restNormals[k] = {nx / len, ny / len, 1.0f / len};
  });

  // Boundary edges in ascending (min, max) order; an edge used by one triangle keeps that
  // triangle's direction.
  struct Edge {
    int32_t lo, hi, a, b;
  };
  // Bucketed by the smaller index (a counting sort), then ordered by the larger one in each bucket.
  std::vector<int32_t> bucketStart(n + 1, 0);
  for (const Tri& t : front)
    for (int e = 0; e < 3; ++e) ++bucketStart[std::min(t[e], t[(e + 1) % 3]) + 1];
  for (int k = 0; k < n; ++k) bucketStart[k + 1] += bucketStart[k];
  std::vector<Edge> edges(front.size() * 3);
  {
    std::vector<int32_t> fill(bucketStart.begin(), bucketStart.end() - 1);
    for (const Tri& t : front)
      for (int e = 0; e < 3; ++e) {
        int32_t a = t[e], b = t[(e + 1) % 3];
        edges[fill[std::min(a, b)]++] = {std::min(a, b), std::max(a, b), a, b};
      }
  }
  for (int k = 0; k < n; ++k)
    std::sort(edges.begin() + bucketStart[k], edges.begin() + bucketStart[k + 1],
              [](const Edge& l, const Edge& r) { return l.hi < r.hi; });
  std::vector<std::pair<int32_t, int32_t>> boundary;
  for (size_t i = 0; i < edges.size();) {
    size_t j = i + 1;
    while (j < edges.size() && edges[j].lo == edges[i].lo && edges[j].hi == edges[i].hi) ++j;
    if (j - i == 1) boundary.emplace_back(edges[i].a, edges[i].b);
    i = j;
  }
  c.boundaryEdges = static_cast<int>(boundary.size());

  std::vector<int32_t> rimIndex(n, -1);
  for (auto [a, b] : boundary)
    for (int32_t v : {a, b})
      if (rimIndex[v] < 0) {
        rimIndex[v] = static_cast<int32_t>(topo.rimSource.size());
        topo.rimSource.push_back(v);
      }
  const int32_t rimCount = static_cast<int32_t>(topo.rimSource.size());

  topo.frontIndices.reserve(front.size() * 3);
  topo.backIndices.reserve(front.size() * 3);
  for (const Tri& t : front) {
    topo.frontIndices.insert(topo.frontIndices.end(), {t[0], t[1], t[2]});
    topo.backIndices.insert(topo.backIndices.end(), {n + t[0], n + t[2], n + t[1]});
  }
  topo.rimIndices.reserve(boundary.size() * 6);
  for (auto [a, b] : boundary) {
    int32_t ra = 2 * n + rimIndex[a];
    int32_t rb = 2 * n + rimIndex[b];
    topo.rimIndices.insert(topo.rimIndices.end(), {ra, ra + rimCount, rb, rb, ra + rimCount, rb + rimCount});
  }
  topo.allIndices = topo.frontIndices;
  topo.allIndices.insert(topo.allIndices.end(), topo.rimIndices.begin(), topo.rimIndices.end());
  topo.allIndices.insert(topo.allIndices.end(), topo.backIndices.begin(), topo.backIndices.end());

  if (counts) *counts = c;
  return topo;
}

const Topology& topology() {
  static const Topology cached = buildTopology();
  return cached;
}

namespace {
std::vector<float> frontHeights(const Topology& topo) {
  std::vector<float> h(topo.rest.size());
  parallelFor(static_cast<int>(h.size()), [&](int k) { h[k] = height(topo.rest[k]); });
  return h;
}
}  // namespace

std::vector<Vec3f> neutralFront() {
  const Topology& topo = topology();
  std::vector<float> h = frontHeights(topo);
  std::vector<Vec3f> out(topo.rest.size());
  for (size_t k = 0; k < out.size(); ++k) out[k] = {topo.rest[k].x, topo.rest[k].y, h[k]};
  return out;
}

namespace {
// Area-weighted normal of one triangle (the unnormalised cross product).
Vec3f triangleNormal(std::span<const Vec3f> positions, int32_t a, int32_t b, int32_t c) {
  const Vec3f pa = positions[a], pb = positions[b], pc = positions[c];
  float ux = pb.x - pa.x, uy = pb.y - pa.y, uz = pb.z - pa.z;
  float vx = pc.x - pa.x, vy = pc.y - pa.y, vz = pc.z - pa.z;
  return {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
}

void accumulate(Vec3f& sum, const Vec3f& n) {
  sum.x += n.x;
  sum.y += n.y;
  sum.z += n.z;
}

Vec3f unitOrUp(const Vec3f& s) {
  float len = std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z);
  return len <= 1e-8f ? Vec3f{0.0f, 0.0f, 1.0f} : Vec3f{s.x / len, s.y / len, s.z / len};
}

}  // namespace

std::vector<Vec3f> smoothNormals(std::span<const Vec3f> positions, std::span<const int32_t> indices) {
  std::vector<Vec3f> sums(positions.size());
  for (size_t i = 0; i + 2 < indices.size(); i += 3) {
    int32_t a = indices[i], b = indices[i + 1], c = indices[i + 2];
    const Vec3f nrm = triangleNormal(positions, a, b, c);
    for (int32_t v : {a, b, c}) accumulate(sums[v], nrm);
  }
  for (Vec3f& sum : sums) sum = unitOrUp(sum);
  return sums;
}

namespace {
std::vector<float> flatten(std::span<const Vec3f> v) {
  static_assert(sizeof(Vec3f) == 3 * sizeof(float) && std::is_trivially_copyable_v<Vec3f>);
  std::vector<float> out(v.size() * 3);
  if (!v.empty()) std::memcpy(out.data(), v.data(), v.size() * sizeof(Vec3f));
  return out;
}

// The triangles of each vertex of the shell, in triangle order (the order in which smoothNormals
// adds them up).
struct VertexTriangles {
  std::vector<int32_t> start;  // per vertex, then one past the end
  std::vector<int32_t> triangles;

  explicit VertexTriangles(const Topology& topo) : start(topo.vertexCount() + 1, 0) {
    const auto& idx = topo.allIndices;
    for (int32_t v : idx) ++start[v + 1];
    for (size_t v = 1; v < start.size(); ++v) start[v] += start[v - 1];
    triangles.resize(idx.size());
    std::vector<int32_t> fill(start.begin(), start.end() - 1);
    for (size_t i = 0; i < idx.size(); ++i) triangles[fill[idx[i]]++] = static_cast<int32_t>(i / 3);
  }
};

bool sameBits(const Vec3f& a, const Vec3f& b) {
  return std::memcmp(&a, &b, sizeof(Vec3f)) == 0;
}

// smoothNormals of a morphed shell, reusing the neutral normal of every vertex whose triangles
// all kept their neutral corners: their sums are the same additions in the same order, so the
// result is identical to a full recomputation.
std::vector<Vec3f> morphedNormals(std::span<const Vec3f> positions, const ShellArrays& neutral,
                                  const Topology& topo, const VertexTriangles& adjacency) {
  const auto& idx = topo.allIndices;
  const size_t triangleCount = idx.size() / 3;
  std::vector<uint8_t> moved(positions.size());
  for (size_t v = 0; v < positions.size(); ++v) moved[v] = !sameBits(positions[v], neutral.positions[v]);
  std::vector<uint8_t> changed(triangleCount);
  for (size_t t = 0; t < triangleCount; ++t)
    changed[t] = moved[idx[3 * t]] | moved[idx[3 * t + 1]] | moved[idx[3 * t + 2]];

  std::vector<Vec3f> normals = neutral.normals;
  for (size_t v = 0; v < positions.size(); ++v) {
    const int32_t begin = adjacency.start[v], end = adjacency.start[v + 1];
    bool any = false;
    for (int32_t i = begin; i < end && !any; ++i) any = changed[adjacency.triangles[i]];
    if (!any) continue;
    Vec3f sum{};
    for (int32_t i = begin; i < end; ++i) {
      const int32_t t = adjacency.triangles[i];
      accumulate(sum, triangleNormal(positions, idx[3 * t], idx[3 * t + 1], idx[3 * t + 2]));
    }
    normals[v] = unitOrUp(sum);
  }
  return normals;
}
}  // namespace

namespace {
std::vector<Vec3f> assemblePositions(std::span<const Vec3f> front) {
  const Topology& topo = topology();
  const int n = topo.frontCount();
  const int r = topo.rimCount();
  std::vector<Vec3f> positions(2 * n + 2 * r);
  for (int k = 0; k < n; ++k) {
    const Vec3f f = front[k];
    const Vec3f nrm = topo.restNormals[k];
    positions[k] = f;
    positions[n + k] = {f.x - shellThickness * nrm.x, f.y - shellThickness * nrm.y,
                        f.z - shellThickness * nrm.z};
  }
  for (int i = 0; i < r; ++i) {
    positions[2 * n + i] = positions[topo.rimSource[i]];
    positions[2 * n + r + i] = positions[n + topo.rimSource[i]];
  }
  return positions;
}
}  // namespace

ShellArrays assemble(std::span<const Vec3f> front) {
  ShellArrays out;
  out.positions = assemblePositions(front);
  out.normals = smoothNormals(out.positions, topology().allIndices);
  return out;
}

std::vector<Point2> makeUVs() {
  const Topology& topo = topology();
  std::vector<Point2> uv;
  uv.reserve(topo.vertexCount());
  uv.insert(uv.end(), topo.uvs.begin(), topo.uvs.end());
  uv.insert(uv.end(), topo.uvs.begin(), topo.uvs.end());
  for (int pass = 0; pass < 2; ++pass)
    for (int32_t s : topo.rimSource) uv.push_back(topo.uvs[s]);
  return uv;
}

float rimShade(Point2 p) {
  float dm = p.y - (0.14f * p.x * p.x + (-0.41f));
  float across = dm >= 0.0f ? 0.012f : 0.016f;
  if (std::sqrt(sq(std::fabs(p.x) / 0.33f) + sq(std::fabs(dm) / across)) < 1.05f) return 0.02f;
  if (eyeRadius(p) < 1.05f) return 0.06f;
  return 0.65f;
}

namespace {
Vec3f frontColor(Point2 rest, float restHeight) {
  float g = std::pow(occlusionAt(rest, restHeight), 2.2f);
  return {g, g, g};
}

// Back and rim colours; the front block is left to the caller.
void fillFixedColors(const Topology& topo, std::vector<Vec3f>& colors) {
  const int n = topo.frontCount();
  const int r = topo.rimCount();
  for (int k = 0; k < n; ++k) colors[n + k] = {0.12f, 0.12f, 0.12f};
  for (int i = 0; i < r; ++i) {
    float g = rimShade(topo.rest[topo.rimSource[i]]);
    float b = 0.5f * g;
    colors[2 * n + i] = {g, g, g};
    colors[2 * n + r + i] = {b, b, b};
  }
}
}  // namespace

std::vector<Vec3f> makeColors() {
  const Topology& topo = topology();
  std::vector<Vec3f> colors(topo.vertexCount());
  parallelFor(topo.frontCount(), [&](int k) { colors[k] = frontColor(topo.rest[k], height(topo.rest[k])); });
  fillFixedColors(topo, colors);
  return colors;
}

std::array<MaterialData, 3> materialData() {
  MaterialData plaster{{0.82f, 0.84f, 0.83f}, 1.0f, 0.4f, 0.0f, false};
  MaterialData back = plaster;
  back.diffuse = {0.5f, 0.5f, 0.5f};
  back.roughness = 0.9f;
  return {plaster, plaster, back};
}

// ---------------------------------------------------------------------------------------------
// Morph targets

float upperLipBand(Point2 p, bool lower) {
  if (lower) return 0.0f;
  float dm = p.y - mouthLine(p.x);
  return lipProfile(std::fabs(p.x), 1.3f) * (dm >= 0.0f ? expf0(-dm / 0.05f) : 1.0f);
}

float lowerLipBand(Point2 p, bool lower) {
  if (!lower) return 0.0f;
  float dm = p.y - mouthLine(p.x);
  return lipProfile(std::fabs(p.x), 1.3f) * (dm <= 0.0f ? expf0(dm / 0.06f) : 1.0f);
}

float jawWeight(Point2 p, bool lower) {
  if (!lower) return 0.0f;
  float ax = std::fabs(p.x);
  float dm = p.y - mouthLine(p.x);
  float t = step(dm / -0.1f);
  return (1.0f - t) * lipProfile(ax, 0.8f) + t * expf0(-std::pow(ax / 0.44f, 4.0f));
}

float upperLidWeight(Point2 p, float s) {
  Frame f = eyeFrameForSide(p, s);
  if (f.v <= -0.005f) return 0.0f;
  float along = lidAlong(f.u);
  float v = f.v;
  float t = std::fabs(f.u) / 0.175f;
  if (t < 1.0f) v -= 0.046f * std::sqrt(1.0f - t * t);
  return along * expf0(-0.5f * sq(std::max(v, 0.0f) / 0.14f));
}

float lowerLidWeight(Point2 p, float s) {
  Frame f = eyeFrameForSide(p, s);
  if (f.v >= 0.005f) return 0.0f;
  float along = lidAlong(f.u);
  float q = std::fabs(f.u) / 0.175f;
  float t = q < 1.0f ? std::max(-f.v - 0.056f * std::sqrt(1.0f - q * q), 0.0f) : std::max(-f.v, 0.0f);
  return along * expf0(-0.5f * sq(t / 0.06f));
}

namespace {

// Per-side values that the side entries share.
struct SideContext {
  float s;
  Frame eye;
  float hu, hl;
  float wU, wL;

  SideContext(Point2 p, float sideSign) : s(sideSign), eye(eyeFrameForSide(p, sideSign)) {
    float t = std::fabs(eye.u) / 0.175f;
    float q = t < 1.0f ? std::sqrt(1.0f - t * t) : 0.0f;
    hu = 0.046f * q;
    hl = 0.056f * q;
    wU = upperLidWeight(p, s);
    wL = lowerLidWeight(p, s);
  }
  // A lid movement across the eye, in the entry's eye frame.
  Vec3f across(float dv, float dz) const { return {-dv * eye.sn, dv * eye.cs, dz}; }
};

float mouthCornerGauss(Point2 p, float s) {
  return gauss((p.x - 0.33f * s) / 0.1f, (p.y + 0.394754f) / 0.09f);
}

float sideMask(Point2 p, float s) {
  return 0.5f * (std::tanh(s * p.x / 0.08f) + 1.0f);
}

template <int Sign>
Vec3f eyeBlink(Point2 p, bool) {
  SideContext c(p, Sign);
  float dv = 0.25f * c.hl * c.wL - (c.hu + 0.75f * c.hl) * c.wU;
  float dist = eyeRadialDistance(p).distance;
  float k = 0.85f * lidFoldSculpt(p) +
            0.6f * (0.018f * step((c.eye.v + 0.03f) / 0.07f) * expf0(-sq((dist - 0.016f) / 0.02f)));
  return c.across(dv, 0.006f * c.wU - c.wU * k);
}

template <int Sign>
Vec3f eyeWide(Point2 p, bool) {
  SideContext c(p, Sign);
  float t = std::fabs(c.eye.u) / 0.175f;
  float m = t < 1.0f ? std::pow(1.0f - t * t, 0.8f) : 0.0f;
  float dv = 0.035f * m * c.wU - 0.012f * m * c.wL;
  return c.across(dv, 0.0f);
}

template <int Sign>
Vec3f eyeSquint(Point2 p, bool) {
  SideContext c(p, Sign);
  float dv = -0.2f * c.hu * c.wU + 0.5f * c.hl * c.wL;
  float k = gauss((p.x - 0.42f * c.s) / 0.15f, (p.y - 0.18f) / 0.10f);
  Vec3f d = c.across(dv, 0.01f * k);
  d.y += 0.02f * k;
  return d;
}

template <int Sign>
Vec3f browDown(Point2 p, bool) {
  float s = Sign;
  float b = gauss((p.x - 0.30f * s) / 0.18f, (p.y - 0.5f) / 0.12f);
  return {-0.02f * s * b, -0.05f * b, 0.012f * b};
}

template <int Sign>
Vec3f browOuterUp(Point2 p, bool) {
  float s = Sign;
  float b = gauss((p.x - 0.52f * s) / 0.15f, (p.y - 0.5f) / 0.12f);
  return {0.0f, 0.06f * b, 0.0f};
}

template <int Sign>
Vec3f cheekSquint(Point2 p, bool) {
  float s = Sign;
  float k = gauss((p.x - 0.44f * s) / 0.16f, (p.y - 0.1f) / 0.12f);
  return {0.0f, 0.035f * k, 0.02f * k};
}

template <int Sign>
Vec3f noseSneer(Point2 p, bool) {
  float s = Sign;
  float n1 = gauss((p.x - 0.12f * s) / 0.07f, (p.y + 0.04f) / 0.08f);
  float n2 = gauss((p.x - 0.15f * s) / 0.10f, (p.y - 0.48f) / 0.08f);
  return {0.0f, 0.03f * n1 - 0.02f * n2, 0.01f * n1};
}

template <int Sign>
Vec3f jawSide(Point2 p, bool lower) {
  float s = Sign;
  return {0.07f * s * jawWeight(p, lower), 0.0f, 0.0f};
}

template <int Sign>
Vec3f mouthSide(Point2 p, bool) {
  float s = Sign;
  float m = gauss(p.x / 0.35f, (p.y + 0.41f) / 0.16f);
  return {0.07f * s * m, 0.0f, 0.0f};
}

template <int Sign>
Vec3f mouthSmile(Point2 p, bool) {
  float s = Sign;
  float gc = mouthCornerGauss(p, s);
  float gk = gauss((p.x - 0.4f * s) / 0.15f, (p.y + 0.1f) / 0.14f);
  return {0.035f * s * gc, 0.065f * gc + 0.03f * gk, 0.01f * gc + 0.02f * gk};
}

template <int Sign>
Vec3f mouthFrown(Point2 p, bool) {
  float s = Sign;
  float gc = mouthCornerGauss(p, s);
  return {0.01f * s * gc, -0.06f * gc, 0.0f};
}

template <int Sign>
Vec3f mouthDimple(Point2 p, bool) {
  float s = Sign;
  float gc = mouthCornerGauss(p, s);
  return {0.03f * s * gc, 0.0f, -0.015f * gc};
}

template <int Sign>
Vec3f mouthStretch(Point2 p, bool) {
  float s = Sign;
  float gc = mouthCornerGauss(p, s);
  return {0.05f * s * gc, -0.02f * gc, 0.0f};
}

template <int Sign>
Vec3f mouthPress(Point2 p, bool lower) {
  float h = sideMask(p, Sign);
  return {0.0f, 0.0f, -0.012f * h * (upperLipBand(p, lower) + lowerLipBand(p, lower))};
}

template <int Sign>
Vec3f mouthLowerDown(Point2 p, bool lower) {
  float w = lowerLipBand(p, lower) * sideMask(p, Sign);
  return {0.0f, -0.05f * w, -0.006f * w};
}

template <int Sign>
Vec3f mouthUpperUp(Point2 p, bool lower) {
  float w = upperLipBand(p, lower) * sideMask(p, Sign);
  return {0.0f, 0.04f * w, 0.0f};
}

Vec3f browInnerUp(Point2 p, bool) {
  float b = gauss((std::fabs(p.x) - 0.15f) / 0.13f, (p.y - 0.52f) / 0.12f);
  return {0.0f, 0.06f * b, 0.01f * b};
}

Vec3f cheekPuff(Point2 p, bool) {
  float pf = gauss((std::fabs(p.x) - 0.4f) / 0.16f, (p.y + 0.3f) / 0.16f);
  return {p.x >= 0.0f ? 0.04f * pf : -0.04f * pf, 0.0f, 0.09f * pf};
}

Vec3f jawOpen(Point2 p, bool lower) {
  float j = jawWeight(p, lower);
  return {0.0f, -0.24f * j, -0.06f * j};
}

Vec3f jawForward(Point2 p, bool lower) {
  return {0.0f, 0.0f, 0.05f * jawWeight(p, lower)};
}

Vec3f mouthClose(Point2 p, bool lower) {
  float dm = p.y - mouthLine(p.x);
  float k = jawWeight(p, lower) * (dm <= 0.0f ? expf0(dm / 0.08f) : 1.0f);
  return {0.0f, 0.2f * k, 0.05f * k};
}

Vec3f mouthFunnel(Point2 p, bool lower) {
  float f = gauss(p.x / 0.4f, (p.y + 0.41f) / 0.2f);
  return {-0.42f * p.x * f, 0.06f * upperLipBand(p, lower) - 0.08f * lowerLipBand(p, lower), 0.06f * f};
}

Vec3f mouthPucker(Point2 p, bool) {
  float pk = gauss(p.x / 0.25f, (p.y + 0.41f) / 0.12f);
  return {-0.4f * p.x * pk, 0.0f, 0.07f * pk};
}

Vec3f mouthRollLower(Point2 p, bool lower) {
  return {0.0f, 0.0f, -0.022f * lowerLipBand(p, lower)};
}

Vec3f mouthRollUpper(Point2 p, bool lower) {
  return {0.0f, 0.0f, -0.018f * upperLipBand(p, lower)};
}

Vec3f mouthShrugLower(Point2 p, bool) {
  float w = gauss(p.x / 0.3f, (p.y + 0.45f) / 0.1f) + 0.5f * gauss(p.x / 0.2f, (p.y + 0.72f) / 0.15f);
  return {0.0f, 0.025f * w, 0.01f * w};
}

Vec3f mouthShrugUpper(Point2 p, bool) {
  float u = gauss(p.x / 0.3f, (p.y + 0.38f) / 0.08f);
  return {0.0f, 0.015f * u, 0.0f};
}

template <int Sign>
std::vector<BlendShapeDisplacement> sideEntries() {
  const bool left = Sign > 0;
  return {
      {left ? "eyeBlinkLeft" : "eyeBlinkRight", eyeBlink<Sign>},
      {left ? "eyeWideLeft" : "eyeWideRight", eyeWide<Sign>},
      {left ? "eyeSquintLeft" : "eyeSquintRight", eyeSquint<Sign>},
      {left ? "browDownLeft" : "browDownRight", browDown<Sign>},
      {left ? "browOuterUpLeft" : "browOuterUpRight", browOuterUp<Sign>},
      {left ? "cheekSquintLeft" : "cheekSquintRight", cheekSquint<Sign>},
      {left ? "noseSneerLeft" : "noseSneerRight", noseSneer<Sign>},
      {left ? "jawLeft" : "jawRight", jawSide<Sign>},
      {left ? "mouthLeft" : "mouthRight", mouthSide<Sign>},
      {left ? "mouthSmileLeft" : "mouthSmileRight", mouthSmile<Sign>},
      {left ? "mouthFrownLeft" : "mouthFrownRight", mouthFrown<Sign>},
      {left ? "mouthDimpleLeft" : "mouthDimpleRight", mouthDimple<Sign>},
      {left ? "mouthStretchLeft" : "mouthStretchRight", mouthStretch<Sign>},
      {left ? "mouthPressLeft" : "mouthPressRight", mouthPress<Sign>},
      {left ? "mouthLowerDownLeft" : "mouthLowerDownRight", mouthLowerDown<Sign>},
      {left ? "mouthUpperUpLeft" : "mouthUpperUpRight", mouthUpperUp<Sign>},
  };
}

}  // namespace

const std::vector<BlendShapeDisplacement>& blendShapeDisplacements() {
  static const std::vector<BlendShapeDisplacement> cached = [] {
    std::vector<BlendShapeDisplacement> t = sideEntries<1>();
    std::vector<BlendShapeDisplacement> right = sideEntries<-1>();
    t.insert(t.end(), right.begin(), right.end());
    t.insert(t.end(), {
                          {"browInnerUp", browInnerUp},
                          {"cheekPuff", cheekPuff},
                          {"jawOpen", jawOpen},
                          {"jawForward", jawForward},
                          {"mouthClose", mouthClose},
                          {"mouthFunnel", mouthFunnel},
                          {"mouthPucker", mouthPucker},
                          {"mouthRollLower", mouthRollLower},
                          {"mouthRollUpper", mouthRollUpper},
                          {"mouthShrugLower", mouthShrugLower},
                          {"mouthShrugUpper", mouthShrugUpper},
                      });
    return t;
  }();
  return cached;
}

MeshData buildMeshData() {
  const Topology& topo = topology();
  const int n = topo.frontCount();
  // The target front takes the rest point's height, so one height array serves every target.
  const std::vector<float> heights = frontHeights(topo);

  MeshData mesh;
  std::vector<Vec3f> front(n);
  for (int k = 0; k < n; ++k) front[k] = {topo.rest[k].x, topo.rest[k].y, heights[k]};
  mesh.neutral = assemble(front);
  const VertexTriangles adjacency(topo);
  mesh.uvs = makeUVs();
  mesh.colors.resize(topo.vertexCount());
  fillFixedColors(topo, mesh.colors);

  // One pool for the two costly parts: the 43 targets first, then the front colours in slices.
  const auto& table = blendShapeDisplacements();
  const int targetJobs = static_cast<int>(table.size());
  constexpr int colorSlice = 256;
  const int colorJobs = (n + colorSlice - 1) / colorSlice;
  mesh.targets.resize(table.size());
  parallelFor(
      targetJobs + colorJobs,
      [&](int job) {
        if (job >= targetJobs) {
          const int begin = (job - targetJobs) * colorSlice;
          for (int k = begin; k < std::min(begin + colorSlice, n); ++k)
            mesh.colors[k] = frontColor(topo.rest[k], heights[k]);
          return;
        }
        std::vector<Vec3f> targetFront(n);
        for (int k = 0; k < n; ++k) {
          Point2 p = topo.rest[k];
          Vec3f d = table[job].displacement(p, topo.isLowerLip[k]);
          targetFront[k] = {p.x + d.x, p.y + d.y, heights[k] + d.z};
        }
        std::vector<Vec3f> positions = assemblePositions(targetFront);
        std::vector<Vec3f> normals = morphedNormals(positions, mesh.neutral, topo, adjacency);
        mesh.targets[job] = {table[job].name, std::move(positions), std::move(normals)};
      },
      1);
  return mesh;
}

const MeshData& meshData() {
  static const MeshData cached = buildMeshData();
  return cached;
}

// ---------------------------------------------------------------------------------------------
// Scene packaging

namespace {

std::shared_ptr<const scene::GeometrySource> uvSource(std::span<const Point2> uvs) {
  std::vector<float> data;
  data.reserve(uvs.size() * 2);
  for (const Point2& p : uvs) data.insert(data.end(), {p.x, p.y});
  return scene::GeometrySource::make(scene::Semantic::TexCoord, std::move(data), 2);
}

std::shared_ptr<const scene::GeometrySource> colorSource(std::span<const Vec3f> colors) {
  return scene::GeometrySource::make(scene::Semantic::Color, flatten(colors), 3);
}

std::string lowerCased(std::string_view name) {
  std::string out(name);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// The immutable sources of every mask build, made once per process: a rebuild then costs only
// new wrapper objects, so switching characters back and forth stays cheap.
struct SharedSources {
  std::vector<std::shared_ptr<const scene::GeometrySource>> neutral;  // vertex, normal, texcoord, colour
  struct Target {
    std::string_view name;
    std::vector<std::shared_ptr<const scene::GeometrySource>> sources;  // vertex, normal
  };
  std::vector<Target> targets;
};

const SharedSources& sharedSources() {
  static const SharedSources cached = [] {
    MeshData mesh = buildMeshData();
    SharedSources out;
    out.neutral = makeSources(mesh.neutral.positions, mesh.neutral.normals);
    out.neutral.push_back(uvSource(mesh.uvs));
    out.neutral.push_back(colorSource(mesh.colors));
    out.targets.resize(mesh.targets.size());
    parallelFor(
        static_cast<int>(mesh.targets.size()),
        [&](int i) {
          MorphTargetArrays& t = mesh.targets[i];
          out.targets[i] = {t.name, makeSources(t.positions, t.normals)};
          t.positions = {};
          t.normals = {};
        },
        1);
    return out;
  }();
  return cached;
}

std::shared_ptr<scene::Material> materialFrom(const MaterialData& m, const char* name) {
  auto mat = scene::Material::make();
  mat->name = name;
  mat->lightingModel = scene::LightingModel::PhysicallyBased;
  mat->diffuse = scene::Color::rgb(m.diffuse.x, m.diffuse.y, m.diffuse.z, m.alpha);
  mat->roughness = m.roughness;
  mat->metalness = m.metalness;
  mat->isDoubleSided = m.doubleSided;
  return mat;
}

}  // namespace

std::vector<std::shared_ptr<const scene::GeometrySource>> makeSources(std::span<const Vec3f> positions,
                                                                      std::span<const Vec3f> normals) {
  return {scene::GeometrySource::make(scene::Semantic::Vertex, flatten(positions), 3),
          scene::GeometrySource::make(scene::Semantic::Normal, flatten(normals), 3)};
}

std::shared_ptr<const scene::GeometrySource> makeUVSource() {
  return uvSource(makeUVs());
}

std::shared_ptr<const scene::GeometrySource> makeColorSource() {
  return colorSource(makeColors());
}

const std::vector<std::shared_ptr<const scene::GeometryElement>>& elements() {
  static const std::vector<std::shared_ptr<const scene::GeometryElement>> cached = [] {
    const Topology& topo = topology();
    return std::vector<std::shared_ptr<const scene::GeometryElement>>{
        scene::GeometryElement::make(topo.frontIndices), scene::GeometryElement::make(topo.rimIndices),
        scene::GeometryElement::make(topo.backIndices)};
  }();
  return cached;
}

std::vector<std::shared_ptr<scene::Material>> makeMaterials() {
  auto data = materialData();
  return {materialFrom(data[0], "plaster"), materialFrom(data[1], "plaster"),
          materialFrom(data[2], "plaster back")};
}

CharacterBuild createTheatricalMaskNode() {
  const SharedSources& shared = sharedSources();
  auto geometry = scene::Geometry::make(shared.neutral, elements());
  geometry->name = "TheatricalMask";
  geometry->materials = makeMaterials();

  CharacterBuild build;
  std::vector<std::shared_ptr<const scene::Geometry>> targets;
  targets.reserve(shared.targets.size());
  for (size_t i = 0; i < shared.targets.size(); ++i) {
    auto target = scene::Geometry::make(shared.targets[i].sources, elements());
    target->name = std::string(shared.targets[i].name);
    targets.push_back(std::move(target));
    build.targetMap[lowerCased(shared.targets[i].name)] = static_cast<int>(i);
  }
  build.morpher = scene::Morpher::make();
  build.morpher->calculationMode = scene::MorpherCalculationMode::Normalized;
  build.morpher->setTargets(std::move(targets));

  build.node = scene::Node::make(geometry, "TheatricalMask");
  build.node->morpher = build.morpher;
  return build;
}

}  // namespace larkspire::TheatricalMaskGeometry
