#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/TrackingDetail.h"
#include "scene/characters/GeometryTypes.h"
#include "scene/graph/Scene.h"

namespace larkspire {

class FaceTrackingState;

// The tracking preview: a scene of its own with the mask's front sheet drawn as lines, deformed by
// the blendshape weights and turned with the head, dotted with landmark points whose number
// follows the tracking detail. Plain scene objects, no GL and no widgets, so that the tracking
// panel, the snapshot mode and tests all use the same scene. Main thread only.
class WireframeTrackerScene {
 public:
  struct Landmark {
    Point2 pos;                                     // on the face plane
    TrackingDetail level = TrackingDetail::simple;  // the lowest detail that shows it
    scene::Color color;
    double radius = 0;
    float gazeSide = 0;  // +1 / -1 for the pupils of the eye at x >= 0 / x < 0, else 0
  };

  // The production instance, set up on first use; never destroyed.
  static WireframeTrackerScene& shared();

  WireframeTrackerScene();
  WireframeTrackerScene(const WireframeTrackerScene&) = delete;
  WireframeTrackerScene& operator=(const WireframeTrackerScene&) = delete;

  // Poses the wireframe by the head, applies the detail level's visibility when it changed, sets
  // the morph weights and moves the visible landmarks.
  void update(const FaceTrackingState& from);
  // Landmarks shown at `level`: 8, 23, 53 or 480.
  int pointCount(TrackingDetail level) const;

  // The 480 landmarks in their fixed order: both side blocks (+x side first), the centre points,
  // then the points of the densest level.
  static std::vector<Landmark> buildLandmarks();

  std::shared_ptr<scene::Scene> scene = scene::Scene::make();
  std::shared_ptr<scene::Node> wireframeNode = scene::Node::make("Wireframe");
  std::shared_ptr<scene::Node> cameraNode = scene::Node::make("WireframeCamera");
  std::vector<Landmark> landmarks;
  std::vector<std::shared_ptr<scene::Node>> landmarkNodes;
  std::vector<scene::Vec3> landmarkBase;
  std::optional<TrackingDetail> appliedLevel;
  std::shared_ptr<scene::Morpher> wireframeMorpher;
  std::vector<std::string> wireframeShapeNames;

 private:
  void setupScene();
  void setupWireframe();

  // landmarkShift_[entry * landmarks.size() + i]: the displacement of table entry `entry` at
  // landmark i for weight 1. The displacement functions depend on the rest point alone, so they
  // are evaluated once here rather than for every landmark at every tick.
  std::vector<Vec3f> landmarkShift_;
};

}  // namespace larkspire
