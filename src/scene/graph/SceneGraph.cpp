#include <algorithm>
#include <cmath>
#include <cstring>

#include "scene/graph/Scene.h"

namespace larkspire::scene {

// ---------------------------------------------------------------------------------------------
// Math

Vec3 normalized(const Vec3& a, const Vec3& fallback) {
  const double len = length(a);
  if (!(len > 1e-12) || !std::isfinite(len)) return fallback;
  return a * (1.0 / len);
}

Mat3 Mat3::operator*(const Mat3& o) const {
  Mat3 r;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += at(row, k) * o.at(k, col);
      r.at(row, col) = s;
    }
  return r;
}

Vec3 Mat3::operator*(const Vec3& v) const {
  return {at(0, 0) * v.x + at(0, 1) * v.y + at(0, 2) * v.z, at(1, 0) * v.x + at(1, 1) * v.y + at(1, 2) * v.z,
          at(2, 0) * v.x + at(2, 1) * v.y + at(2, 2) * v.z};
}

Mat3 Mat3::transposed() const {
  Mat3 r;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) r.at(row, col) = at(col, row);
  return r;
}

Mat3 Mat3::rotationX(double a) {
  Mat3 r;
  const double c = std::cos(a), s = std::sin(a);
  r.at(1, 1) = c;
  r.at(1, 2) = -s;
  r.at(2, 1) = s;
  r.at(2, 2) = c;
  return r;
}

Mat3 Mat3::rotationY(double a) {
  Mat3 r;
  const double c = std::cos(a), s = std::sin(a);
  r.at(0, 0) = c;
  r.at(0, 2) = s;
  r.at(2, 0) = -s;
  r.at(2, 2) = c;
  return r;
}

Mat3 Mat3::rotationZ(double a) {
  Mat3 r;
  const double c = std::cos(a), s = std::sin(a);
  r.at(0, 0) = c;
  r.at(0, 1) = -s;
  r.at(1, 0) = s;
  r.at(1, 1) = c;
  return r;
}

Mat3 Mat3::axisAngle(const Vec3& axis, double angle) {
  const double len = length(axis);
  if (!(len > 0) || !std::isfinite(len)) return Mat3{};
  const Vec3 u = axis * (1.0 / len);
  const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  Mat3 r;
  r.at(0, 0) = t * u.x * u.x + c;
  r.at(0, 1) = t * u.x * u.y - s * u.z;
  r.at(0, 2) = t * u.x * u.z + s * u.y;
  r.at(1, 0) = t * u.x * u.y + s * u.z;
  r.at(1, 1) = t * u.y * u.y + c;
  r.at(1, 2) = t * u.y * u.z - s * u.x;
  r.at(2, 0) = t * u.x * u.z - s * u.y;
  r.at(2, 1) = t * u.y * u.z + s * u.x;
  r.at(2, 2) = t * u.z * u.z + c;
  return r;
}

Mat4 Mat4::operator*(const Mat4& o) const {
  Mat4 r;
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += at(row, k) * o.at(k, col);
      r.at(row, col) = s;
    }
  return r;
}

Vec3 Mat4::transformPoint(const Vec3& p) const {
  double out[4];
  for (int row = 0; row < 4; ++row)
    out[row] = at(row, 0) * p.x + at(row, 1) * p.y + at(row, 2) * p.z + at(row, 3);
  if (out[3] != 1 && out[3] != 0) return {out[0] / out[3], out[1] / out[3], out[2] / out[3]};
  return {out[0], out[1], out[2]};
}

Vec3 Mat4::transformDirection(const Vec3& d) const {
  return {at(0, 0) * d.x + at(0, 1) * d.y + at(0, 2) * d.z, at(1, 0) * d.x + at(1, 1) * d.y + at(1, 2) * d.z,
          at(2, 0) * d.x + at(2, 1) * d.y + at(2, 2) * d.z};
}

Mat3 Mat4::upperLeft() const {
  Mat3 r;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) r.at(row, col) = at(row, col);
  return r;
}

double Mat4::determinant3() const {
  return at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
         at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
         at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
}

Mat4 Mat4::inverted() const {
  // Gauss–Jordan with partial pivoting.
  double a[4][8];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      a[r][c] = at(r, c);
      a[r][c + 4] = r == c ? 1 : 0;
    }
  for (int c = 0; c < 4; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 4; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    if (!(std::fabs(a[pivot][c]) > 1e-300)) return Mat4{};
    if (pivot != c)
      for (int k = 0; k < 8; ++k) std::swap(a[c][k], a[pivot][k]);
    const double inv = 1.0 / a[c][c];
    for (int k = 0; k < 8; ++k) a[c][k] *= inv;
    for (int r = 0; r < 4; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      if (f == 0) continue;
      for (int k = 0; k < 8; ++k) a[r][k] -= f * a[c][k];
    }
  }
  Mat4 out;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out.at(r, c) = a[r][c + 4];
  return out;
}

std::array<float, 16> Mat4::toFloat() const {
  std::array<float, 16> f{};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) f[static_cast<std::size_t>(c * 4 + r)] = static_cast<float>(m[c][r]);
  return f;
}

Mat4 Mat4::translation(const Vec3& t) {
  Mat4 r;
  r.at(0, 3) = t.x;
  r.at(1, 3) = t.y;
  r.at(2, 3) = t.z;
  return r;
}

Mat4 Mat4::scaling(const Vec3& s) {
  Mat4 r;
  r.at(0, 0) = s.x;
  r.at(1, 1) = s.y;
  r.at(2, 2) = s.z;
  return r;
}

Mat4 Mat4::fromRotation(const Mat3& rot) {
  Mat4 r;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) r.at(row, col) = rot.at(row, col);
  return r;
}

Mat4 Mat4::perspective(double fovYDegrees, double aspect, double zNear, double zFar) {
  const double f = 1.0 / std::tan(fovYDegrees * M_PI / 360.0);
  Mat4 r;
  r.at(0, 0) = f / aspect;
  r.at(1, 1) = f;
  r.at(2, 2) = (zFar + zNear) / (zNear - zFar);
  r.at(2, 3) = 2 * zFar * zNear / (zNear - zFar);
  r.at(3, 2) = -1;
  r.at(3, 3) = 0;
  return r;
}

Mat3 eulerRotation(const Vec3& e) {
  return Mat3::rotationX(e.x) * Mat3::rotationY(e.y) * Mat3::rotationZ(e.z);
}

Vec3 eulerAnglesFromRotation(const Mat3& r) {
  // R = Rx(a)·Ry(b)·Rz(c): R02 = sin b, R12 = −sin a·cos b, R22 = cos a·cos b,
  // R01 = −cos b·sin c, R00 = cos b·cos c.
  const double sb = std::clamp(r.at(0, 2), -1.0, 1.0);
  const double b = std::asin(sb);
  if (std::fabs(sb) < 1 - 1e-12) {
    return {std::atan2(-r.at(1, 2), r.at(2, 2)), b, std::atan2(-r.at(0, 1), r.at(0, 0))};
  }
  // Gimbal lock: put the whole remaining rotation into pitch.
  return {std::atan2(r.at(2, 1), r.at(1, 1)), b, 0};
}

// ---------------------------------------------------------------------------------------------
// Colour

double srgbToLinear(double c) {
  const double a = std::fabs(c);
  const double l = a <= 0.04045 ? a / 12.92 : std::pow((a + 0.055) / 1.055, 2.4);
  return c < 0 ? -l : l;
}

Color Color::linear() const {
  return {srgbToLinear(r), srgbToLinear(g), srgbToLinear(b), a};
}

// ---------------------------------------------------------------------------------------------
// Geometry

std::shared_ptr<GeometrySource> GeometrySource::make(Semantic semantic, std::vector<float> data,
                                                     int componentsPerVector) {
  auto s = std::make_shared<GeometrySource>();
  s->semantic = semantic;
  s->componentsPerVector = componentsPerVector;
  s->data = std::move(data);
  return s;
}

namespace {
template <typename V, int N>
std::vector<float> flatten(const std::vector<V>& v) {
  static_assert(sizeof(V) == N * sizeof(float));
  std::vector<float> out(v.size() * N);
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size() * sizeof(float));
  return out;
}
}  // namespace

std::shared_ptr<GeometrySource> GeometrySource::vertices(const std::vector<Vec3f>& p) {
  return make(Semantic::Vertex, flatten<Vec3f, 3>(p), 3);
}
std::shared_ptr<GeometrySource> GeometrySource::normals(const std::vector<Vec3f>& n) {
  return make(Semantic::Normal, flatten<Vec3f, 3>(n), 3);
}
std::shared_ptr<GeometrySource> GeometrySource::texcoords(const std::vector<Vec2f>& uv) {
  return make(Semantic::TexCoord, flatten<Vec2f, 2>(uv), 2);
}
std::shared_ptr<GeometrySource> GeometrySource::colors(const std::vector<Vec3f>& rgb) {
  return make(Semantic::Color, flatten<Vec3f, 3>(rgb), 3);
}
std::shared_ptr<GeometrySource> GeometrySource::colors(const std::vector<Vec4f>& rgba) {
  return make(Semantic::Color, flatten<Vec4f, 4>(rgba), 4);
}

std::shared_ptr<GeometryElement> GeometryElement::make(std::vector<int32_t> indices, PrimitiveType type) {
  auto e = std::make_shared<GeometryElement>();
  e->primitiveType = type;
  e->indices = std::move(indices);
  return e;
}

std::shared_ptr<Geometry> Geometry::make(std::vector<std::shared_ptr<const GeometrySource>> sources,
                                         std::vector<std::shared_ptr<const GeometryElement>> elements) {
  auto g = std::make_shared<Geometry>();
  g->sources = std::move(sources);
  g->elements = std::move(elements);
  g->materials.push_back(Material::make());
  return g;
}

const GeometrySource* Geometry::source(Semantic semantic) const {
  return sourcePtr(semantic).get();
}

std::shared_ptr<const GeometrySource> Geometry::sourcePtr(Semantic semantic) const {
  for (const auto& s : sources)
    if (s && s->semantic == semantic) return s;
  return nullptr;
}

std::size_t Geometry::vertexCount() const {
  const GeometrySource* v = source(Semantic::Vertex);
  return v ? v->vectorCount() : 0;
}

// ---------------------------------------------------------------------------------------------
// Node

std::shared_ptr<Node> Node::make(std::string name) {
  auto n = std::make_shared<Node>();
  n->name = std::move(name);
  return n;
}

std::shared_ptr<Node> Node::make(std::shared_ptr<Geometry> geometry, std::string name) {
  auto n = make(std::move(name));
  n->geometry = std::move(geometry);
  return n;
}

void Node::setEulerAngles(const Vec3& angles) {
  eulerAngles_ = angles;
  rotation_ = eulerRotation(angles);
}

void Node::setRotation(const Vec3& axis, double angle) {
  setRotationMatrix(Mat3::axisAngle(axis, angle));
}

void Node::setRotationMatrix(const Mat3& r) {
  rotation_ = r;
  eulerAngles_ = eulerAnglesFromRotation(r);
}

void Node::lookAt(const Vec3& target, const Vec3& worldUp) {
  const Vec3 forward = target - position;
  if (!(length(forward) > 1e-12)) return;
  const Vec3 back = normalized(-forward);  // the node's +z
  Vec3 right = cross(worldUp, back);
  if (!(length(right) > 1e-9)) right = cross(Vec3{0, 0, 1}, back);  // looking straight up or down
  right = normalized(right, {1, 0, 0});
  const Vec3 up = cross(back, right);
  Mat3 r;
  r.at(0, 0) = right.x;
  r.at(1, 0) = right.y;
  r.at(2, 0) = right.z;
  r.at(0, 1) = up.x;
  r.at(1, 1) = up.y;
  r.at(2, 1) = up.z;
  r.at(0, 2) = back.x;
  r.at(1, 2) = back.y;
  r.at(2, 2) = back.z;
  setRotationMatrix(r);
}

void Node::addChildNode(const std::shared_ptr<Node>& child) {
  if (!child) return;
  for (const Node* n = this; n; n = n->parent_.lock().get())
    if (n == child.get()) return;
  child->removeFromParentNode();
  child->parent_ = weak_from_this();
  children_.push_back(child);
}

void Node::removeFromParentNode() {
  auto p = parent_.lock();
  parent_.reset();
  if (!p) return;
  auto& siblings = p->children_;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [this](const std::shared_ptr<Node>& c) { return c.get() == this; }),
                 siblings.end());
}

std::shared_ptr<Node> Node::childNode(std::string_view withName, bool recursively) const {
  for (const auto& c : children_)
    if (c->name == withName) return c;
  if (!recursively) return nullptr;
  for (const auto& c : children_)
    if (auto found = c->childNode(withName, true)) return found;
  return nullptr;
}

Mat4 Node::transform() const {
  return Mat4::translation(position) * Mat4::fromRotation(rotation_) * Mat4::scaling(scale);
}

Mat4 Node::worldTransform() const {
  Mat4 m = transform();
  for (auto p = parent_.lock(); p; p = p->parent_.lock()) m = p->transform() * m;
  return m;
}

// ---------------------------------------------------------------------------------------------
// Image

std::shared_ptr<Image> Image::make(int width, int height) {
  auto img = std::make_shared<Image>();
  img->width = std::max(width, 0);
  img->height = std::max(height, 0);
  img->rgba.assign(static_cast<std::size_t>(img->width) * static_cast<std::size_t>(img->height) * 4, 0);
  return img;
}

}  // namespace larkspire::scene
