#include <cmath>
#include <cstring>

#include "scene/graph/Scene.h"

namespace larkspire::scene {

void Morpher::setTargets(std::vector<std::shared_ptr<const Geometry>> targets) {
  targets_ = std::move(targets);
  weights_.assign(targets_.size(), 0.0);
  ++targetsGeneration_;
  ++generation_;
}

void Morpher::setWeight(double weight, std::size_t targetIndex) {
  if (targetIndex >= weights_.size()) return;
  // Compare bit patterns so that writing NaN over NaN does not count as a change each tick.
  double& slot = weights_[targetIndex];
  if (std::memcmp(&slot, &weight, sizeof weight) == 0) return;
  slot = weight;
  ++generation_;
}

double Morpher::weight(std::size_t targetIndex) const {
  return targetIndex < weights_.size() ? weights_[targetIndex] : 0.0;
}

namespace {
const Vec3f* asVec3(const GeometrySource* s, std::size_t count) {
  if (!s || s->componentsPerVector != 3 || s->vectorCount() != count) return nullptr;
  return reinterpret_cast<const Vec3f*>(s->data.data());
}
}  // namespace

std::shared_ptr<const MorphDeltas> Morpher::deltas(const Geometry& base) const {
  const GeometrySource* bp = base.source(Semantic::Vertex);
  const GeometrySource* bn = base.source(Semantic::Normal);
  if (deltas_ && bp == preparedPositions_ && bn == preparedNormals_ && preparedMode_ == calculationMode &&
      preparedTargetsGeneration_ == targetsGeneration_)
    return deltas_;
  preparedPositions_ = bp;
  preparedNormals_ = bn;
  preparedMode_ = calculationMode;
  preparedTargetsGeneration_ = targetsGeneration_;

  const std::size_t count = bp ? bp->vectorCount() : 0;
  const Vec3f* basePos = asVec3(bp, count);
  const Vec3f* baseNrm = asVec3(bn, count);
  const bool additive = calculationMode == MorpherCalculationMode::Additive;
  const Vec3f zero{};

  auto made = std::make_shared<MorphDeltas>();
  made->targets.assign(targets_.size(), MorphDeltas::Target{});
  for (std::size_t t = 0; t < targets_.size(); ++t) {
    const Geometry* target = targets_[t].get();
    if (!target || !basePos) continue;
    const Vec3f* tp = asVec3(target->source(Semantic::Vertex), count);
    if (!tp) continue;
    const Vec3f* tn = baseNrm ? asVec3(target->source(Semantic::Normal), count) : nullptr;
    MorphDeltas::Target& st = made->targets[t];
    for (std::size_t i = 0; i < count; ++i) {
      const Vec3f b = additive ? zero : basePos[i];
      const Vec3f dp{tp[i].x - b.x, tp[i].y - b.y, tp[i].z - b.z};
      Vec3f dn{};
      if (tn) {
        const Vec3f bnv = additive ? zero : baseNrm[i];
        dn = {tn[i].x - bnv.x, tn[i].y - bnv.y, tn[i].z - bnv.z};
      }
      if (dp.x == 0 && dp.y == 0 && dp.z == 0 && dn.x == 0 && dn.y == 0 && dn.z == 0) continue;
      st.index.push_back(static_cast<uint32_t>(i));
      st.dPosition.push_back(dp);
      st.dNormal.push_back(dn);
    }
  }
  deltas_ = std::move(made);
  return deltas_;
}

void Morpher::evaluate(const Geometry& base, std::vector<Vec3f>& positions,
                       std::vector<Vec3f>& normals) const {
  evaluate(*deltas(base), base.source(Semantic::Vertex), base.source(Semantic::Normal), weights_, positions,
           normals);
}

void Morpher::evaluate(const MorphDeltas& deltas, const GeometrySource* bp, const GeometrySource* bn,
                       const std::vector<double>& weights, std::vector<Vec3f>& positions,
                       std::vector<Vec3f>& normals) {
  const std::size_t count = bp ? bp->vectorCount() : 0;
  const Vec3f* basePos = asVec3(bp, count);
  const Vec3f* baseNrm = asVec3(bn, count);
  positions.resize(count);
  normals.resize(count);
  if (!basePos) return;
  std::memcpy(positions.data(), basePos, count * sizeof(Vec3f));
  if (baseNrm)
    std::memcpy(normals.data(), baseNrm, count * sizeof(Vec3f));
  else
    std::fill(normals.begin(), normals.end(), Vec3f{0, 0, 1});

  thread_local std::vector<uint8_t> touched;
  touched.assign(count, 0);
  bool any = false;
  for (std::size_t t = 0; t < deltas.targets.size() && t < weights.size(); ++t) {
    const double wd = weights[t];
    if (!std::isfinite(wd) || wd == 0) continue;
    const float w = static_cast<float>(wd);
    const MorphDeltas::Target& st = deltas.targets[t];
    const std::size_t n = st.index.size();
    for (std::size_t k = 0; k < n; ++k) {
      const uint32_t i = st.index[k];
      if (i >= count) continue;
      Vec3f& p = positions[i];
      p.x += w * st.dPosition[k].x;
      p.y += w * st.dPosition[k].y;
      p.z += w * st.dPosition[k].z;
      Vec3f& q = normals[i];
      q.x += w * st.dNormal[k].x;
      q.y += w * st.dNormal[k].y;
      q.z += w * st.dNormal[k].z;
      touched[i] = 1;
    }
    any = any || n > 0;
  }
  if (!any) return;
  for (std::size_t i = 0; i < count; ++i) {
    if (!touched[i]) continue;
    Vec3f& q = normals[i];
    const float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    if (len > 1e-12f && std::isfinite(len)) {
      q = {q.x / len, q.y / len, q.z / len};
    } else {
      q = baseNrm ? baseNrm[i] : Vec3f{0, 0, 1};
    }
  }
}

}  // namespace larkspire::scene
