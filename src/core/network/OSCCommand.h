#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/network/OSCMessage.h"
#include "platform/Clock.h"

namespace larkspire {

class FaceTrackingState;
class CharacterAnimationController;

// What a command acts on: the show state, the cue player and the clock that gives "now" for cue
// start and stop moments. Production code uses the shared objects and monotonic uptime.
struct OSCCommandTarget {
  FaceTrackingState& state;
  CharacterAnimationController& player;
  Clock now = monotonicSeconds;
};

// One remote command, identified by its address.
struct OSCCommand {
  using Handler = std::function<void(const OSCMessage&, OSCCommandTarget&)>;

  std::string group;
  std::string address;    // canonical; always begins with "/larkspire/"
  std::string arguments;  // help text of the accepted argument
  std::string summary;
  std::vector<std::string> aliases;
  Handler handler;

  const std::string& id() const { return address; }
};

// The 40 remote commands in catalogue order (built by OSCCommands.cpp).
std::vector<OSCCommand> makeRemoteCommands();

}  // namespace larkspire
