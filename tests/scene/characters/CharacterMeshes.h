#pragma once
// Each character's mesh data, built once per test program for the tests that read its arrays.
#include <gtest/gtest.h>

#include <cstring>

#include "scene/characters/GhostGeometry.h"
#include "scene/characters/TheatricalMaskGeometry.h"

namespace larkspire {

inline const characters::CharacterMeshData& maskMeshData() {
  static const characters::CharacterMeshData mesh = TheatricalMaskGeometry::buildMeshData();
  return mesh;
}

inline const characters::CharacterMeshData& ghostMeshData() {
  static const characters::CharacterMeshData mesh = GhostGeometry::buildMeshData();
  return mesh;
}

// Two builds of one character hold the same arrays, bit for bit.
inline void expectSameArrays(const characters::CharacterMeshData& single,
                             const characters::CharacterMeshData& shared) {
  ASSERT_EQ(single.targets.size(), shared.targets.size());
  EXPECT_EQ(single.neutral.positions, shared.neutral.positions);
  EXPECT_EQ(single.colors, shared.colors);
  for (size_t i = 0; i < single.targets.size(); ++i) {
    const size_t bytes = single.targets[i].positions.size() * sizeof(Vec3f);
    ASSERT_EQ(std::memcmp(single.targets[i].positions.data(), shared.targets[i].positions.data(), bytes), 0);
    ASSERT_EQ(std::memcmp(single.targets[i].normals.data(), shared.targets[i].normals.data(), bytes), 0);
  }
}

}  // namespace larkspire
