#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scene/graph/Scene.h"

using namespace larkspire::scene;
using larkspire::Vec3f;

namespace {

// Two vertices, two targets: enough to see the blend rule per component.
struct TinyMorph {
  std::shared_ptr<Geometry> base;
  std::shared_ptr<Morpher> morpher;

  TinyMorph() {
    base = Geometry::make(
        {GeometrySource::vertices({{0, 0, 0}, {1, 0, 0}}), GeometrySource::normals({{0, 0, 1}, {0, 0, 1}})},
        {});
    auto t0 = Geometry::make(
        {GeometrySource::vertices({{0, 1, 0}, {1, 0, 0}}), GeometrySource::normals({{0, 1, 0}, {0, 0, 1}})},
        {});
    auto t1 = Geometry::make(
        {GeometrySource::vertices({{0, 0, 2}, {1, 0, 4}}), GeometrySource::normals({{0, 0, 1}, {0, 0, 1}})},
        {});
    morpher = Morpher::make();
    morpher->setTargets({t0, t1});
  }
};

}  // namespace

TEST(Morpher, NormalizedBlendIsUnclampedAndIgnoresNonFiniteWeights) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double w0, w1;
    Vec3f p0, p1;
  };
  const Case cases[] = {
      {0, 0, {0, 0, 0}, {1, 0, 0}},      {0.5, 1.5, {0, 0.5f, 3}, {1, 0, 6}}, {-1, 0, {0, -1, 0}, {1, 0, 0}},
      {2, -0.5, {0, 2, -1}, {1, 0, -2}}, {nan, 1, {0, 0, 2}, {1, 0, 4}},      {1, inf, {0, 1, 0}, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    TinyMorph m;
    m.morpher->setWeight(c.w0, 0);
    m.morpher->setWeight(c.w1, 1);
    std::vector<Vec3f> p, n;
    m.morpher->evaluate(*m.base, p, n);
    ASSERT_EQ(p.size(), 2u);
    SCOPED_TRACE(testing::Message() << "weights " << c.w0 << ", " << c.w1);
    EXPECT_FLOAT_EQ(p[0].x, c.p0.x);
    EXPECT_FLOAT_EQ(p[0].y, c.p0.y);
    EXPECT_FLOAT_EQ(p[0].z, c.p0.z);
    EXPECT_FLOAT_EQ(p[1].z, c.p1.z);
    for (const Vec3f& q : n) {
      EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z));
      EXPECT_NEAR(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z), 1.0, 1e-6);
    }
  }
}

TEST(Morpher, NormalsBlendAndRenormalise) {
  TinyMorph m;
  m.morpher->setWeight(0.5, 0);
  std::vector<Vec3f> p, n;
  m.morpher->evaluate(*m.base, p, n);
  // (0,0,1) + 0.5·((0,1,0) − (0,0,1)) = (0, 0.5, 0.5), renormalised.
  EXPECT_NEAR(n[0].y, std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(n[0].z, std::sqrt(0.5), 1e-6);
  // Weight 1 on the same target exactly cancels the base normal's z: still a unit normal.
  m.morpher->setWeight(1, 0);
  m.morpher->evaluate(*m.base, p, n);
  EXPECT_NEAR(n[0].y, 1, 1e-6);
  // A blend with no length falls back to the base normal.
  auto flip = Geometry::make(
      {GeometrySource::vertices({{0, 0, 0}, {1, 0, 0}}), GeometrySource::normals({{0, 0, -1}, {0, 0, 1}})},
      {});
  auto morpher = Morpher::make();
  morpher->setTargets({flip});
  morpher->setWeight(0.5, 0);
  morpher->evaluate(*m.base, p, n);
  EXPECT_FLOAT_EQ(n[0].z, 1);
}

TEST(Morpher, WeightAccessIsBoundsCheckedAndCountsChanges) {
  TinyMorph m;
  const uint64_t g0 = m.morpher->generation();
  m.morpher->setWeight(0.7, 5);
  EXPECT_EQ(m.morpher->weight(5), 0.0);
  EXPECT_EQ(m.morpher->generation(), g0);
  m.morpher->setWeight(0.7, 1);
  EXPECT_EQ(m.morpher->weight(1), 0.7);
  EXPECT_GT(m.morpher->generation(), g0);
  const uint64_t g1 = m.morpher->generation();
  m.morpher->setWeight(0.7, 1);
  EXPECT_EQ(m.morpher->generation(), g1);
  EXPECT_EQ(m.morpher->weights().size(), 2u);
}

TEST(Euler, RotationIsRxRyRzForColumnVectors) {
  const Vec3 e{0.3, -0.7, 1.1};
  const Mat3 expected = Mat3::rotationX(e.x) * Mat3::rotationY(e.y) * Mat3::rotationZ(e.z);
  const Mat3 r = eulerRotation(e);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(r.at(i, j), expected.at(i, j), 1e-12);
  // Roll is applied first: with yaw 90°, a roll about z turns +x into +y, and yaw then keeps +y.
  const Vec3 v = eulerRotation({0, M_PI / 2, M_PI / 2}) * Vec3{1, 0, 0};
  EXPECT_NEAR(v.x, 0, 1e-12);
  EXPECT_NEAR(v.y, 1, 1e-12);
  EXPECT_NEAR(v.z, 0, 1e-12);
  // Positive pitch turns +y towards +z (right-handed about x).
  const Vec3 up = eulerRotation({M_PI / 2, 0, 0}) * Vec3{0, 1, 0};
  EXPECT_NEAR(up.z, 1, 1e-12);
  const Vec3 back = eulerAnglesFromRotation(r);
  EXPECT_NEAR(back.x, e.x, 1e-12);
  EXPECT_NEAR(back.y, e.y, 1e-12);
  EXPECT_NEAR(back.z, e.z, 1e-12);
}

TEST(Node, TreeLookupTransformsAndLookAt) {
  auto root = Node::make("root");
  auto a = Node::make("a");
  auto b = Node::make("b");
  root->addChildNode(a);
  a->addChildNode(b);
  EXPECT_EQ(root->childNode("b", false), nullptr);
  EXPECT_EQ(root->childNode("b", true), b);
  b->addChildNode(root);  // a cycle is refused
  EXPECT_EQ(root->parent(), nullptr);

  a->position = {1, 0, 0};
  a->setEulerAngles({0, 0, M_PI / 2});
  a->scale = {2, 2, 2};
  b->position = {1, 0, 0};
  const Vec3 w = b->worldPosition();  // (1,0,0) + Rz(90°)·2·(1,0,0)
  EXPECT_NEAR(w.x, 1, 1e-12);
  EXPECT_NEAR(w.y, 2, 1e-12);

  b->removeFromParentNode();
  EXPECT_TRUE(a->childNodes().empty());
  EXPECT_EQ(b->parent(), nullptr);
  root->addChildNode(b);
  a->addChildNode(b);  // moves, does not duplicate
  EXPECT_EQ(root->childNodes().size(), 1u);

  auto light = Node::make();
  light->position = {0.3, -1.25, 3};
  light->lookAt({0, 0.1, 0});
  const Vec3 front = light->worldTransform().transformDirection({0, 0, -1});
  const Vec3 want = normalized(Vec3{0, 0.1, 0} - light->position);
  EXPECT_NEAR(front.x, want.x, 1e-12);
  EXPECT_NEAR(front.y, want.y, 1e-12);
  EXPECT_NEAR(front.z, want.z, 1e-12);
  const Vec3 e = light->eulerAngles();
  const Vec3 again = eulerRotation(e) * Vec3{0, 0, -1};
  EXPECT_NEAR(again.y, want.y, 1e-12);
}

TEST(Primitives, ClosedOutwardFacingMeshes) {
  const std::shared_ptr<Geometry> shapes[] = {makeSphere(0.5), makeCylinder(0.07, 0.006),
                                              makeCapsule(0.14, 0.52)};
  for (const auto& g : shapes) {
    const auto* p = reinterpret_cast<const Vec3f*>(g->source(Semantic::Vertex)->data.data());
    const auto& idx = g->elements.at(0)->indices;
    ASSERT_FALSE(idx.empty());
    double signedVolume = 0;
    float maxY = -1;
    for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
      const Vec3 a{p[idx[t]].x, p[idx[t]].y, p[idx[t]].z};
      const Vec3 b{p[idx[t + 1]].x, p[idx[t + 1]].y, p[idx[t + 1]].z};
      const Vec3 c{p[idx[t + 2]].x, p[idx[t + 2]].y, p[idx[t + 2]].z};
      signedVolume += dot(a, cross(b, c)) / 6;
    }
    for (std::size_t i = 0; i < g->vertexCount(); ++i) maxY = std::max(maxY, p[i].y);
    EXPECT_GT(signedVolume, 0);  // counter-clockwise from outside
    EXPECT_EQ(g->materials.size(), 1u);
    if (g == shapes[0]) {
      EXPECT_NEAR(signedVolume, 4.0 / 3 * M_PI * 0.125, 0.01);
    }
    if (g == shapes[2]) {
      EXPECT_NEAR(maxY, 0.26, 1e-6);  // total height includes the caps
    }
  }
}
