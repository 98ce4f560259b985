#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cues/CharacterAnimationController.h"
#include "core/cues/CueCurves.h"
#include "platform/Dispatch.h"

using namespace larkspire;
using Cue = AnimationCue::Case;

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

void expectNear(const AnimationOutput& got, const AnimationOutput& want, float tol) {
  EXPECT_NEAR(got.positionOffset.x, want.positionOffset.x, tol);
  EXPECT_NEAR(got.positionOffset.y, want.positionOffset.y, tol);
  EXPECT_NEAR(got.positionOffset.z, want.positionOffset.z, tol);
  EXPECT_NEAR(got.rotationOffset.x, want.rotationOffset.x, tol);
  EXPECT_NEAR(got.rotationOffset.y, want.rotationOffset.y, tol);
  EXPECT_NEAR(got.rotationOffset.z, want.rotationOffset.z, tol);
  EXPECT_NEAR(got.scaleMultiplier.x, want.scaleMultiplier.x, tol);
  EXPECT_NEAR(got.scaleMultiplier.y, want.scaleMultiplier.y, tol);
  EXPECT_NEAR(got.scaleMultiplier.z, want.scaleMultiplier.z, tol);
  EXPECT_NEAR(got.opacityMultiplier, want.opacityMultiplier, tol);
  EXPECT_NEAR(got.blendWeight, want.blendWeight, tol);
}

// `from` moved a fraction `w` of the way back from neutral, as the fade does.
AnimationOutput towardsNeutral(const AnimationOutput& from, float w) {
  AnimationOutput o = from;
  o.positionOffset = {from.positionOffset.x * w, from.positionOffset.y * w, from.positionOffset.z * w};
  o.rotationOffset = {from.rotationOffset.x * w, from.rotationOffset.y * w, from.rotationOffset.z * w};
  o.scaleMultiplier = {1 + (from.scaleMultiplier.x - 1) * w, 1 + (from.scaleMultiplier.y - 1) * w,
                       1 + (from.scaleMultiplier.z - 1) * w};
  o.opacityMultiplier = 1 - w * (1 - from.opacityMultiplier);
  o.blendWeight = from.blendWeight * w;
  return o;
}

AnimationOutput offstage() {
  AnimationOutput o = AnimationOutput::neutral;
  o.opacityMultiplier = 0;
  return o;
}

}  // namespace

TEST(AnimationCue, TableOfCues) {
  struct Row {
    Cue cue;
    const char* name;
    const char* address;
    double defaultDuration;
    double shortest;
  };
  const Row rows[] = {
      {Cue::ghostFlyIn, "Ghost Fly In", "/larkspire/ghost/flyin", 2.5, 0.5},
      {Cue::ghostFlyOut, "Ghost Fly Out", "/larkspire/ghost/flyout", 2.2, 0.5},
      {Cue::ghostSpook, "Ghost Spook (Boo!)", "/larkspire/ghost/spook", 1.8, 0.4},
      {Cue::ghostSpin, "Ghost 360\xC2\xB0 Spin", "/larkspire/ghost/spin", 2.0, 0.5},
      {Cue::ghostWobble, "Ghost Eerie Wobble", "/larkspire/ghost/wobble", 2.4, 0.5},
      {Cue::ghostPeek, "Ghost Side Peek", "/larkspire/ghost/peek", 2.8, 0.5},
      {Cue::ghostLaugh, "Ghost Chuckle & Laugh", "/larkspire/ghost/laugh", 2.2, 0.5},
      {Cue::ghostShiver, "Ghost Scared Shiver", "/larkspire/ghost/shiver", 2.0, 0.4},
      {Cue::maskBow, "Mask Dramatic Bow", "/larkspire/mask/bow", 2.5, 0.5},
      {Cue::maskGasp, "Mask Gasp", "/larkspire/mask/gasp", 1.8, 0.4},
      {Cue::maskNod, "Mask Nod", "/larkspire/mask/nod", 1.6, 0.4},
      {Cue::maskShake, "Mask Shake", "/larkspire/mask/shake", 1.6, 0.4},
      {Cue::maskLaugh, "Mask Belly Laugh", "/larkspire/mask/laugh", 2.4, 0.5},
      {Cue::maskSob, "Mask Tragedy Sob", "/larkspire/mask/sob", 2.6, 0.5},
      {Cue::maskGlare, "Mask Menacing Glare", "/larkspire/mask/glare", 2.2, 0.4},
  };
  ASSERT_EQ(AnimationCue::allCases().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AnimationCue::allCases()[i], row.cue);
    EXPECT_EQ(AnimationCue::displayName(row.cue), row.name);
    EXPECT_EQ(AnimationCue(row.cue, 1.0).name(), row.name);
    EXPECT_EQ(AnimationCue::remoteAddress(row.cue), row.address);
    EXPECT_EQ(AnimationCue::defaultDuration(row.cue), row.defaultDuration);
    EXPECT_EQ(AnimationCue::shortestDuration(row.cue), row.shortest);
    EXPECT_EQ(AnimationCue::fromRemoteAddress(row.address), row.cue);
  }
  EXPECT_EQ(AnimationCue::fromRemoteAddress("/larkspire/mask/Bow"), std::nullopt);
  EXPECT_EQ(AnimationCue::fromRemoteAddress(""), std::nullopt);
}

TEST(AnimationCue, DurationIsRaisedToTheFloorWhenRead) {
  struct Row {
    Cue cue;
    double carried;
    double expected;
  };
  const Row rows[] = {
      {Cue::ghostSpook, 0.1, 0.4},        {Cue::ghostFlyIn, 0.1, 0.5},
      {Cue::ghostFlyIn, 0.5, 0.5},        {Cue::maskGlare, 0.4, 0.4},
      {Cue::maskBow, 3.25, 3.25},         {Cue::maskNod, -2.0, 0.4},
      {Cue::ghostFlyIn, notANumber, 0.5}, {Cue::ghostSpook, notANumber, 0.4},
      {Cue::maskSob, -infinity, 0.5},     {Cue::ghostFlyIn, infinity, infinity},
      {Cue::maskShake, 0.0, 0.4},
  };
  for (const Row& row : rows) {
    const AnimationCue cue(row.cue, row.carried);
    EXPECT_EQ(cue.duration(), row.expected) << cue.name() << " carried " << row.carried;
    if (std::isnan(row.carried))
      EXPECT_TRUE(std::isnan(cue.carriedDuration()));
    else
      EXPECT_EQ(cue.carriedDuration(), row.carried);
  }
  EXPECT_EQ(AnimationCue(Cue::maskBow, 1.0), AnimationCue(Cue::maskBow, 1.0));
  EXPECT_NE(AnimationCue(Cue::maskBow, 1.0), AnimationCue(Cue::maskBow, 1.5));
  EXPECT_NE(AnimationCue(Cue::maskBow, 1.0), AnimationCue(Cue::maskNod, 1.0));
  // Equal carried values, not equal played durations: 0.1 and 0.2 both play 0.5 s.
  EXPECT_NE(AnimationCue(Cue::maskBow, 0.1), AnimationCue(Cue::maskBow, 0.2));
}

// Each scenario is a sequence of calls; after each one the published name, whether a cue is
// active and, for a sample, the exact frame are checked.
TEST(CharacterAnimationController, StateMachine) {
  enum class Op { trigger, reset, resetFade, sample };
  enum class Frame { none, neutral, offstage, curve };
  struct Step {
    Op op;
    double t;
    std::string name;
    bool active;
    Frame frame = Frame::none;
    float p = 0;  // for Frame::curve: the playing (or last played) cue's progress
  };
  struct Scenario {
    const char* title;
    AnimationCue cue;
    std::vector<Step> steps;
  };
  const AnimationCue bow(Cue::maskBow, 2.0);
  const AnimationCue flyOut(Cue::ghostFlyOut, 2.0);
  const std::vector<Scenario> scenarios = {
      {"fresh player", bow, {{Op::sample, 5, "Idle", false, Frame::neutral}}},
      {"plays from p 0 to p 1 and ends in the p 1 sample",
       bow,
       {{Op::trigger, 10, "Mask Dramatic Bow", true},
        {Op::sample, 10, "Mask Dramatic Bow", true, Frame::curve, 0.0f},
        {Op::sample, 11, "Mask Dramatic Bow", true, Frame::curve, 0.5f},
        {Op::sample, 12, "Idle", false, Frame::curve, 1.0f},
        {Op::sample, 12.01, "Idle", false, Frame::neutral}}},
      {"a moment before the start is p 0",
       bow,
       {{Op::trigger, 10, "Mask Dramatic Bow", true},
        {Op::sample, 9, "Mask Dramatic Bow", true, Frame::curve, 0.0f}}},
      {"late first sample still gives the p 1 frame",
       bow,
       {{Op::trigger, 10, "Mask Dramatic Bow", true}, {Op::sample, 50, "Idle", false, Frame::curve, 1.0f}}},
      {"fly-out leaves the ghost offstage until a reset",
       flyOut,
       {{Op::trigger, 0, "Ghost Fly Out", true},
        {Op::sample, 2, "Offstage", false, Frame::curve, 1.0f},
        {Op::sample, 3, "Offstage", false, Frame::offstage},
        {Op::sample, 4, "Offstage", false, Frame::offstage},
        {Op::resetFade, 5, "Idle", false},
        {Op::sample, 5, "Idle", false, Frame::neutral}}},
      {"fly-out offstage, then a reset without fade",
       flyOut,
       {{Op::trigger, 0, "Ghost Fly Out", true},
        {Op::sample, 2, "Offstage", false, Frame::curve, 1.0f},
        {Op::reset, 3, "Idle", false},
        {Op::sample, 3, "Idle", false, Frame::neutral}}},
      {"a trigger after offstage brings the ghost back",
       flyOut,
       {{Op::trigger, 0, "Ghost Fly Out", true},
        {Op::sample, 2, "Offstage", false, Frame::curve, 1.0f},
        {Op::trigger, 3, "Ghost Fly Out", true},
        {Op::sample, 3, "Ghost Fly Out", true, Frame::curve, 0.0f}}},
      {"reset without fade while playing",
       bow,
       {{Op::trigger, 0, "Mask Dramatic Bow", true},
        {Op::sample, 0.5, "Mask Dramatic Bow", true, Frame::curve, 0.25f},
        {Op::reset, 1, "Idle", false},
        {Op::sample, 1, "Idle", false, Frame::neutral}}},
      {"reset without fade during a fade",
       bow,
       {{Op::trigger, 0, "Mask Dramatic Bow", true},
        {Op::resetFade, 1, "Idle", false},
        {Op::reset, 1.1, "Idle", false},
        {Op::sample, 1.1, "Idle", false, Frame::neutral}}},
      {"a trigger during a fade plays the new cue at once",
       bow,
       {{Op::trigger, 0, "Mask Dramatic Bow", true},
        {Op::resetFade, 1, "Idle", false},
        {Op::trigger, 1.1, "Mask Dramatic Bow", true},
        {Op::sample, 2.1, "Mask Dramatic Bow", true, Frame::curve, 0.5f}}},
      {"resets while idle stay idle",
       bow,
       {{Op::resetFade, 1, "Idle", false},
        {Op::sample, 1, "Idle", false, Frame::neutral},
        {Op::reset, 2, "Idle", false},
        {Op::sample, 2, "Idle", false, Frame::neutral}}},
      {"fade ends after 0.35 s",
       bow,
       {{Op::trigger, 0, "Mask Dramatic Bow", true},
        {Op::resetFade, 1, "Idle", false},
        {Op::sample, 1.35, "Idle", false, Frame::neutral},
        // The fade ended the play: a further fading reset has nothing to fade.
        {Op::resetFade, 1.4, "Idle", false},
        {Op::sample, 1.4, "Idle", false, Frame::neutral}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.title);
    MainQueue queue;
    CharacterAnimationController player(queue);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      std::optional<AnimationOutput> frame;
      switch (step.op) {
        case Op::trigger:
          player.trigger(scenario.cue, step.t);
          break;
        case Op::reset:
          player.reset(false, step.t);
          break;
        case Op::resetFade:
          player.reset(true, step.t);
          break;
        case Op::sample:
          frame = player.sample(step.t);
          break;
      }
      EXPECT_EQ(player.activeCueName(), step.name);
      EXPECT_EQ(player.activeCue().has_value(), step.active);
      if (step.active) {
        EXPECT_EQ(player.activeCue(), scenario.cue);
      }
      switch (step.frame) {
        case Frame::none:
          break;
        case Frame::neutral:
          EXPECT_EQ(frame, AnimationOutput::neutral);
          break;
        case Frame::offstage:
          EXPECT_EQ(frame, offstage());
          break;
        case Frame::curve:
          EXPECT_EQ(frame, cueCurve(scenario.cue.cueCase(), step.p, step.t));
          break;
      }
    }
    EXPECT_EQ(queue.pendingCount(), 0u);
  }
}

TEST(CharacterAnimationController, PlaysForTheFlooredDuration) {
  struct Row {
    Cue cue;
    double carried;
    double plays;
  };
  const Row rows[] = {
      {Cue::ghostSpook, 0.1, 0.4},      {Cue::ghostFlyIn, 0.1, 0.5},    {Cue::ghostFlyIn, notANumber, 0.5},
      {Cue::maskGasp, notANumber, 0.4}, {Cue::maskBow, -infinity, 0.5}, {Cue::maskBow, 1.25, 1.25},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(AnimationCue::displayName(row.cue)) + " carried " + std::to_string(row.carried));
    CharacterAnimationController player;
    const double start = 100.0;
    player.trigger(AnimationCue(row.cue, row.carried), start);
    const double mid = start + row.plays / 2;
    const float halfway = static_cast<float>(mid - start) / static_cast<float>(row.plays);
    EXPECT_EQ(player.sample(mid), cueCurve(row.cue, halfway, mid));
    player.sample(start + row.plays - 0.01);
    EXPECT_TRUE(player.activeCue().has_value()) << "ended early";
    EXPECT_EQ(player.sample(start + row.plays), cueCurve(row.cue, 1.0f, start + row.plays));
    EXPECT_FALSE(player.activeCue().has_value()) << "did not end";
    EXPECT_EQ(player.activeCueName(), "Idle");
  }
  // A duration of +inf never ends and stays at its first frame.
  CharacterAnimationController player;
  player.trigger(AnimationCue(Cue::ghostFlyIn, infinity), 0);
  EXPECT_EQ(player.sample(1e6), cueCurve(Cue::ghostFlyIn, 0.0f, 1e6));
  EXPECT_EQ(player.activeCueName(), "Ghost Fly In");
}

TEST(CharacterAnimationController, FadeHalvesTheCapturedFrameAndEndsNeutral) {
  const AnimationCue flyOut(Cue::ghostFlyOut, 1.0);
  // p 0.6 of the fly-out moves every field: offsets, scale, opacity, weight and shapes.
  const AnimationOutput captured = cueCurve(Cue::ghostFlyOut, 0.6f, 0.6);
  ASSERT_LT(captured.scaleMultiplier.x, 1.0f);
  ASSERT_LT(captured.opacityMultiplier, 1.0f);

  CharacterAnimationController player;
  player.trigger(flyOut, 0);
  player.reset(true, 0.6);
  EXPECT_EQ(player.activeCueName(), "Idle");
  EXPECT_FALSE(player.activeCue().has_value());
  const AnimationOutput half = player.sample(0.6 + 0.175);
  expectNear(half, towardsNeutral(captured, 0.5f), 1e-6f);
  EXPECT_EQ(half.blendshapes, captured.blendshapes);
  EXPECT_EQ(player.sample(0.6 + 0.3).blendshapes, captured.blendshapes);
  EXPECT_EQ(player.sample(0.6 + 0.35), AnimationOutput::neutral);
  EXPECT_EQ(player.sample(0.6 + 5), AnimationOutput::neutral);
}

TEST(CharacterAnimationController, SecondFadingResetRestartsFromTheFadedFrame) {
  const AnimationOutput captured = cueCurve(Cue::ghostFlyOut, 0.6f, 0.6);
  CharacterAnimationController player;
  player.trigger(AnimationCue(Cue::ghostFlyOut, 1.0), 0);
  player.reset(true, 0.6);
  player.reset(true, 0.775);  // the play is still on during the fade: a new fade from half way
  expectNear(player.sample(0.775 + 0.175), towardsNeutral(captured, 0.25f), 2e-6f);
  EXPECT_NE(player.sample(0.775 + 0.3), AnimationOutput::neutral);
  EXPECT_EQ(player.sample(0.775 + 0.35), AnimationOutput::neutral);
}

TEST(CharacterAnimationController, FadingResetAtTheEndFadesFromTheLastFrameOnce) {
  const AnimationOutput last = cueCurve(Cue::ghostFlyOut, 1.0f, 1.0);
  CharacterAnimationController player;
  player.trigger(AnimationCue(Cue::ghostFlyOut, 1.0), 0);
  player.reset(true, 1.0);  // the sample inside ends the cue; no offstage after a reset
  EXPECT_EQ(player.activeCueName(), "Idle");
  expectNear(player.sample(1.175), towardsNeutral(last, 0.5f), 1e-6f);
  player.reset(true, 1.2);  // the play had ended: this fading reset ends the fade at once
  EXPECT_EQ(player.sample(1.2), AnimationOutput::neutral);
}

TEST(CharacterAnimationController, EveryAssignmentNotifies) {
  CharacterAnimationController player;
  std::vector<std::string> names;
  int cueChanges = 0;
  auto nameSub = player.activeCueName.subscribe([&](const std::string& n) { names.push_back(n); });
  auto cueSub = player.activeCue.subscribe([&](const std::optional<AnimationCue>&) { ++cueChanges; });
  player.reset(false, 0);
  player.reset(true, 0);
  player.trigger(AnimationCue(Cue::maskNod, 0.5), 1);
  player.sample(1.5);
  EXPECT_EQ(names, (std::vector<std::string>{"Idle", "Idle", "Mask Nod", "Idle"}));
  EXPECT_EQ(cueChanges, 4);
}

TEST(CharacterAnimationController, CallsFromAnotherThreadRunOnTheMainQueue) {
  MainQueue queue;
  CharacterAnimationController player(queue);
  const AnimationCue spin(Cue::ghostSpin, 2.0);
  std::thread([&] { player.trigger(spin, 3.0); }).join();
  EXPECT_FALSE(player.activeCue().has_value());
  EXPECT_EQ(player.activeCueName(), "Idle");
  EXPECT_EQ(queue.drain(), 1u);
  EXPECT_EQ(player.activeCue(), spin);
  EXPECT_EQ(player.sample(4.0), cueCurve(Cue::ghostSpin, 0.5f, 4.0));  // the posted moment was kept

  std::thread([&] { player.reset(false, 4.5); }).join();
  EXPECT_EQ(player.activeCue(), spin);
  EXPECT_EQ(queue.drain(), 1u);
  EXPECT_FALSE(player.activeCue().has_value());
  EXPECT_EQ(player.sample(4.5), AnimationOutput::neutral);
}

TEST(CharacterAnimationController, SharedIsOneInstance) {
  EXPECT_EQ(&CharacterAnimationController::shared(), &CharacterAnimationController::shared());
}
