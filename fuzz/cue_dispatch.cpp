// One datagram on the cue port, read as the cue server reads it (cut to 4096 bytes, parsed) and
// every message dispatched to a scratch show state and cue player. Nothing may crash, and no
// remote number may leave a non-finite value in the show state or the lighting look.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/FaceTrackingState.h"
#include "core/cues/CharacterAnimationController.h"
#include "core/network/OSCCommandCatalog.h"
#include "core/network/OSCParser.h"
#include "core/network/QLabOSCServer.h"
#include "platform/Console.h"
#include "platform/Defaults.h"

namespace {

bool finite(double v) {
  return std::isfinite(v);
}

void checkState(const larkspire::FaceTrackingState& s) {
  const auto& look = s.lighting();
  if (!finite(s.globalSensitivity()) || !finite(s.smoothing()) || !finite(s.maskOpacity()) ||
      !finite(s.lightIntensity()) || !finite(look.key) || !finite(look.fill) || !finite(look.rim) ||
      !finite(look.ambient) || !finite(look.keyHeight) || !finite(look.keySide) || !finite(look.warmth) ||
      !finite(look.shadow))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspire;
  static bool quiet = (setConsoleSinkForTesting([](std::string_view) {}), true);
  (void)quiet;

  Defaults store;
  double now = 100.0;
  FaceTrackingState state(
      store, [&] { return now; }, [] { return std::string("127.0.0.1"); });
  CharacterAnimationController player;
  OSCCommandTarget target{state, player, [&] { return now; }};

  const size_t length = size < QLabOSCServer::receiveBufferSize ? size : QLabOSCServer::receiveBufferSize;
  for (const OSCMessage& message : OSCParser::parsePacket(std::span<const uint8_t>(data, length))) {
    const bool matched = OSCCommandCatalog::dispatch(message, target);
    state.lastQLabCommand = message.address + " " + message.argumentsText() + (matched ? "" : "  (unknown)");
    checkState(state);
    (void)player.sample(now);
    now += 0.25;
  }
  return 0;
}
