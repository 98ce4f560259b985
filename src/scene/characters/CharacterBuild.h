#pragma once
#include <memory>
#include <string>
#include <unordered_map>

#include "scene/graph/Scene.h"

namespace larkspire {

// What a character builder returns: the character's root node, the morpher that drives its
// expressions, and the lower-cased blendshape name of each morph target mapped to its index.
// Consumers look names up in `targetMap` and never assume an index order of their own.
struct CharacterBuild {
  std::shared_ptr<scene::Node> node;
  std::shared_ptr<scene::Morpher> morpher;
  std::unordered_map<std::string, int> targetMap;
};

}  // namespace larkspire
