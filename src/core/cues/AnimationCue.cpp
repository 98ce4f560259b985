#include "core/cues/AnimationCue.h"

namespace larkspire {

namespace {

using C = AnimationCue::Case;

constexpr std::array<AnimationCue::Info, AnimationCue::caseCount> cueTable = {{
    {C::ghostFlyIn, "Ghost Fly In", "/larkspire/ghost/flyin", 2.5, 0.5},
    {C::ghostFlyOut, "Ghost Fly Out", "/larkspire/ghost/flyout", 2.2, 0.5},
    {C::ghostSpook, "Ghost Spook (Boo!)", "/larkspire/ghost/spook", 1.8, 0.4},
    {C::ghostSpin, "Ghost 360\u00B0 Spin", "/larkspire/ghost/spin", 2.0, 0.5},
    {C::ghostWobble, "Ghost Eerie Wobble", "/larkspire/ghost/wobble", 2.4, 0.5},
    {C::ghostPeek, "Ghost Side Peek", "/larkspire/ghost/peek", 2.8, 0.5},
    {C::ghostLaugh, "Ghost Chuckle & Laugh", "/larkspire/ghost/laugh", 2.2, 0.5},
    {C::ghostShiver, "Ghost Scared Shiver", "/larkspire/ghost/shiver", 2.0, 0.4},
    {C::maskBow, "Mask Dramatic Bow", "/larkspire/mask/bow", 2.5, 0.5},
    {C::maskGasp, "Mask Gasp", "/larkspire/mask/gasp", 1.8, 0.4},
    {C::maskNod, "Mask Nod", "/larkspire/mask/nod", 1.6, 0.4},
    {C::maskShake, "Mask Shake", "/larkspire/mask/shake", 1.6, 0.4},
    {C::maskLaugh, "Mask Belly Laugh", "/larkspire/mask/laugh", 2.4, 0.5},
    {C::maskSob, "Mask Tragedy Sob", "/larkspire/mask/sob", 2.6, 0.5},
    {C::maskGlare, "Mask Menacing Glare", "/larkspire/mask/glare", 2.2, 0.4},
}};

constexpr bool tableFollowsDeclarationOrder() {
  for (std::size_t i = 0; i < cueTable.size(); ++i)
    if (static_cast<std::size_t>(cueTable[i].cueCase) != i) return false;
  return true;
}
static_assert(tableFollowsDeclarationOrder());

constexpr std::array<C, AnimationCue::caseCount> everyCase = [] {
  std::array<C, AnimationCue::caseCount> cases{};
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = cueTable[i].cueCase;
  return cases;
}();

const AnimationCue::Info& info(C c) {
  return cueTable[static_cast<std::size_t>(c)];
}

}  // namespace

const std::array<AnimationCue::Info, AnimationCue::caseCount>& AnimationCue::table() {
  return cueTable;
}
const std::array<AnimationCue::Case, AnimationCue::caseCount>& AnimationCue::allCases() {
  return everyCase;
}
std::string_view AnimationCue::displayName(Case c) {
  return info(c).displayName;
}
std::string_view AnimationCue::remoteAddress(Case c) {
  return info(c).remoteAddress;
}
double AnimationCue::defaultDuration(Case c) {
  return info(c).defaultDuration;
}
double AnimationCue::shortestDuration(Case c) {
  return info(c).shortestDuration;
}

std::optional<AnimationCue::Case> AnimationCue::fromRemoteAddress(std::string_view address) {
  for (const Info& entry : cueTable)
    if (entry.remoteAddress == address) return entry.cueCase;
  return std::nullopt;
}

}  // namespace larkspire
