#include "core/network/OSCCommandCatalog.h"

#include <cmath>
#include <unordered_map>

#include "core/FaceTrackingState.h"
#include "core/cues/CharacterAnimationController.h"
#include "platform/ASCII.h"
#include "platform/Console.h"
#include "platform/ThreadCheck.h"

namespace larkspire {

namespace {

using Table = std::unordered_map<std::string, const OSCCommand*>;

const Table& table() {
  static const Table* built = [] {
    auto* t = new Table;
    for (const OSCCommand& command : OSCCommandCatalog::all()) {
      (*t)[asciiLowercase(command.address)] = &command;
      for (const std::string& alias : command.aliases) (*t)[asciiLowercase(alias)] = &command;
    }
    return t;
  }();
  return *built;
}

// The cue switch command reaches the cue server through the show state, which finds the shared
// server itself: nothing here names it.
OSCCommandTarget& sharedTarget() {
  static OSCCommandTarget* target = new OSCCommandTarget{
      FaceTrackingState::shared(), CharacterAnimationController::shared(), monotonicSeconds};
  return *target;
}

}  // namespace

const std::array<std::string, 5>& OSCCommandCatalog::groups() {
  static const std::array<std::string, 5> titles = {std::string(calibrationGroup), std::string(outputGroup),
                                                    std::string(lightingGroup), std::string(ghostGroup),
                                                    std::string(maskGroup)};
  return titles;
}

const std::vector<OSCCommand>& OSCCommandCatalog::all() {
  static const std::vector<OSCCommand>* commands = new std::vector<OSCCommand>(makeRemoteCommands());
  return *commands;
}

std::vector<OSCCommand> OSCCommandCatalog::commands(std::string_view group) {
  std::vector<OSCCommand> out;
  for (const OSCCommand& command : all())
    if (command.group == group) out.push_back(command);
  return out;
}

const OSCCommand* OSCCommandCatalog::find(std::string_view address) {
  const Table& t = table();
  auto it = t.find(asciiLowercase(address));
  return it == t.end() ? nullptr : it->second;
}

std::vector<std::string> OSCCommandCatalog::keys() {
  std::vector<std::string> out;
  for (const auto& entry : table()) out.push_back(entry.first);
  return out;
}

bool OSCCommandCatalog::dispatch(const OSCMessage& message) {
  return dispatch(message, sharedTarget());
}

bool OSCCommandCatalog::dispatch(const OSCMessage& message, OSCCommandTarget& target) {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  const OSCCommand* command = find(message.address);
  if (!command) return false;
  command->handler(message, target);
  consoleLine("[OSC] " + command->address + " " + message.argumentsText());
  return true;
}

OSCCommand OSCCommandCatalog::toggleCommand(std::string address, std::string summary,
                                            std::vector<std::string> aliases,
                                            std::function<bool(const FaceTrackingState&)> get,
                                            std::function<void(FaceTrackingState&, bool)> set) {
  OSCCommand command;
  command.group = outputGroup;
  command.address = std::move(address);
  command.arguments = "1 or 0 (none = toggle)";
  command.summary = std::move(summary);
  command.aliases = std::move(aliases);
  command.handler = [get = std::move(get), set = std::move(set)](const OSCMessage& message,
                                                                 OSCCommandTarget& target) {
    std::optional<bool> on = onOffArgument(message);
    set(target.state, on ? *on : !get(target.state));
  };
  return command;
}

OSCCommand OSCCommandCatalog::lightCommand(std::string address, std::string arguments, std::string summary,
                                           double lo, double hi, std::vector<std::string> aliases,
                                           double LightingSettings::*field) {
  OSCCommand command;
  command.group = lightingGroup;
  command.address = std::move(address);
  command.arguments = std::move(arguments);
  command.summary = std::move(summary);
  command.aliases = std::move(aliases);
  command.handler = [lo, hi, field](const OSCMessage& message, OSCCommandTarget& target) {
    std::optional<float> f = finiteFloatArgument(message);
    if (!f) return;
    LightingSettings look = target.state.lighting();
    double v = static_cast<double>(*f);
    look.*field = v < lo ? lo : (v > hi ? hi : v);
    look.preset = std::string(LightingSettings::customName);
    target.state.lighting = std::move(look);
  };
  return command;
}

std::optional<float> finiteFloatArgument(const OSCMessage& message) {
  std::optional<float> f = message.floatValue();
  if (f && !std::isfinite(*f)) return std::nullopt;
  return f;
}

std::optional<bool> onOffArgument(const OSCMessage& message) {
  if (std::optional<float> f = message.floatValue(); f && !std::isfinite(*f)) return std::nullopt;
  return message.boolValue();
}

std::optional<int64_t> roundedInteger(float value) {
  if (!std::isfinite(value)) return std::nullopt;
  double r = std::round(static_cast<double>(value));
  // The cast is defined only inside the int64 range: [-2^63, 2^63).
  if (!(r >= -0x1p63 && r < 0x1p63)) return std::nullopt;
  return static_cast<int64_t>(r);
}

}  // namespace larkspire
