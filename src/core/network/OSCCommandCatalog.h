#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/LightingSettings.h"
#include "core/network/OSCCommand.h"
#include "core/network/OSCMessage.h"

namespace larkspire {

// The table of every remote command: five groups, 40 commands, looked up by address or alias
// with letter case ignored. Built once on first use; main thread only.
class OSCCommandCatalog {
 public:
  OSCCommandCatalog() = delete;

  // The group titles, in catalogue order.
  static constexpr std::string_view calibrationGroup = "Calibration & Tracking";
  static constexpr std::string_view outputGroup = "Output";
  static constexpr std::string_view lightingGroup = "Lighting";
  static constexpr std::string_view ghostGroup = "Ghost Animations (Cartoon Ghost)";
  static constexpr std::string_view maskGroup = "Mask Gestures (Theatrical Mask)";
  static const std::array<std::string, 5>& groups();

  // Commands whose group equals `group` exactly, in catalogue order.
  static std::vector<OSCCommand> commands(std::string_view group);

  // Runs the command named by the message's address on the shared show state and cue player,
  // prints "[OSC] <canonical address> <arguments>" and returns true; false (and no output) for
  // an address no command answers to.
  static bool dispatch(const OSCMessage& message);
  // The same on given objects (tests, the fuzz target).
  static bool dispatch(const OSCMessage& message, OSCCommandTarget& target);

  // The command an address reaches (case ignored), or none.
  static const OSCCommand* find(std::string_view address);
  // Every key of the look-up table (lower-cased addresses and aliases).
  static std::vector<std::string> keys();
  static const std::vector<OSCCommand>& all();

  // Group "Output", arguments "1 or 0 (none = toggle)": the message's on/off reading (onOffArgument), or the
  // opposite of the current value when it has none, assigned through `set`.
  static OSCCommand toggleCommand(std::string address, std::string summary, std::vector<std::string> aliases,
                                  std::function<bool(const FaceTrackingState&)> get,
                                  std::function<void(FaceTrackingState&, bool)> set);

  // Group "Lighting": the float argument clamped to lo…hi written into one field of a copy of
  // the current look, renamed "Custom" and assigned back (which stores it).
  static OSCCommand lightCommand(std::string address, std::string arguments, std::string summary, double lo,
                                 double hi, std::vector<std::string> aliases,
                                 double LightingSettings::*field);
};

// The float argument for handlers that clamp or store a number: a non-finite value counts as
// none, so that it can never reach the show state.
std::optional<float> finiteFloatArgument(const OSCMessage& message);

// The on/off reading of the switch commands: `boolValue`, except that a non-finite number counts
// as no number (none), as it does for every other command.
std::optional<bool> onOffArgument(const OSCMessage& message);

// A finite value rounded half away from zero, when it fits a signed 64-bit integer.
std::optional<int64_t> roundedInteger(float value);

}  // namespace larkspire
