#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace larkspire {

// One scripted gesture and the duration it was asked to run for. The carried duration is kept as
// given; playback reads it through `duration()`, which raises it to the cue's shortest duration.
class AnimationCue {
 public:
  // Declaration order is the order of the cue table, the curves and the verification suite.
  enum class Case : uint8_t {
    ghostFlyIn,
    ghostFlyOut,
    ghostSpook,
    ghostSpin,
    ghostWobble,
    ghostPeek,
    ghostLaugh,
    ghostShiver,
    maskBow,
    maskGasp,
    maskNod,
    maskShake,
    maskLaugh,
    maskSob,
    maskGlare,
  };
  static constexpr std::size_t caseCount = 15;

  struct Info {
    Case cueCase;
    std::string_view displayName;
    std::string_view remoteAddress;
    double defaultDuration;   // seconds, used by the remote command without a float argument
    double shortestDuration;  // seconds, the floor that playback applies
  };
  static const std::array<Info, caseCount>& table();

  static const std::array<Case, caseCount>& allCases();
  static std::string_view displayName(Case c);
  static std::string_view remoteAddress(Case c);
  static double defaultDuration(Case c);
  static double shortestDuration(Case c);
  // Exact, byte-wise match of a remote address such as "/larkspire/mask/bow".
  static std::optional<Case> fromRemoteAddress(std::string_view address);

  AnimationCue(Case c, double carriedDuration) : case_(c), carried_(carriedDuration) {}

  Case cueCase() const { return case_; }
  std::string_view name() const { return displayName(case_); }
  double carriedDuration() const { return carried_; }
  // The carried duration when it is at least the floor, else the floor: a NaN gives the floor,
  // +inf stays +inf.
  double duration() const {
    const double floor = shortestDuration(case_);
    return carried_ >= floor ? carried_ : floor;
  }

  bool operator==(const AnimationCue& other) const {
    return case_ == other.case_ && carried_ == other.carried_;
  }

 private:
  Case case_;
  double carried_;
};

}  // namespace larkspire
