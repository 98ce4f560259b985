// The cue server over loopback: statuses, restart, the read path and its limits, the on/off race.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BusyLines.h"
#include "WirePackets.h"
#include "TestSupport.h"
#include "core/FaceTrackingState.h"
#include "core/cues/CharacterAnimationController.h"
#include "core/network/OSCCommandCatalog.h"
#include "core/network/QLabOSCServer.h"
#include "platform/Defaults.h"

namespace larkspire {
namespace {

using testing::ConsoleCapture;
using testing::freeUdpPort;
using testing::sendUdp;
using testing::TempDir;
namespace osc = testing::osc;

// A plain socket bound to INADDR_ANY:port, or -1.
int bindBlocker(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool portIsFree(uint16_t port) {
  int fd = bindBlocker(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string message(const std::string& address, const std::string& tags = ",", const std::string& args = "") {
  return osc::str(address) + osc::str(tags) + args;
}

class CueServer : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::shared().drain();
    state.setCueServerControl(server.get());
    state.isOSCEnabled.initialize(true);
    state.oscEnabledMirror = true;
  }

  // Runs the server's queue dry, then the main queue.
  void settle() {
    server->waitForQueue();
    MainQueue::shared().drain();
  }

  bool pumpUntil(const std::function<bool()>& done) { return MainQueue::shared().runUntil(done, 5.0); }

  // Starts on a free port and waits for "listening".
  uint16_t listen() {
    uint16_t port = freeUdpPort();
    state.oscPort = port;
    server->startListening();
    settle();
    EXPECT_EQ(state.oscStatus(), "OSC cues: listening on UDP " + std::to_string(port));
    return port;
  }

  // Sends a datagram and pumps until `count` more messages have been dispatched. With a count of
  // 0 a marker message follows, so that the datagram has surely been read by then.
  void sendAndWait(uint16_t port, const std::string& bytes, std::size_t count = 1) {
    const std::size_t before = seen.size();
    ASSERT_TRUE(sendUdp(port, bytes));
    if (count == 0) {
      ASSERT_TRUE(sendUdp(port, message("/marker")));
      count = 1;
    }
    ASSERT_TRUE(pumpUntil([&] { return seen.size() >= before + count; }));
  }

  ConsoleCapture console;
  Defaults store;
  FaceTrackingState state{store, monotonicSeconds, [] { return std::string("127.0.0.1"); }};
  std::vector<std::string> seen;  // addresses dispatched, in order
  std::unique_ptr<QLabOSCServer> server = std::make_unique<QLabOSCServer>(state, [this](const OSCMessage& m) {
    seen.push_back(m.address);
    return m.address.rfind("/known", 0) == 0 || m.address == "/marker";
  });
};

TEST_F(CueServer, StatusLinesAndConsoleLines) {
  // Switch off: disabled at once, nothing opened.
  state.isOSCEnabled = false;
  EXPECT_EQ(state.oscStatus(), "OSC cues: disabled");
  state.oscStatus = std::string("x");
  server->startListening();
  EXPECT_EQ(state.oscStatus(), "OSC cues: disabled");
  settle();
  EXPECT_EQ(server->socketFdForTesting(), -1);
  state.isOSCEnabled.initialize(true);
  state.oscEnabledMirror = true;

  state.oscPort = QLabOSCServer::reservedQLabPort;
  server->startListening();
  settle();
  EXPECT_EQ(state.oscStatus(), "OSC cues: port 53000 is QLab's own port, choose another");
  EXPECT_EQ(server->socketFdForTesting(), -1);

  uint16_t busy = freeUdpPort();
  int blocker = bindBlocker(busy);
  ASSERT_GE(blocker, 0);
  state.oscPort = busy;
  server->startListening();
  settle();
  const std::string p = std::to_string(busy);
  EXPECT_EQ(state.oscStatus(), "OSC cues: port " + p + " already in use by another app");
  EXPECT_TRUE(
      console.contains("[QLabOSCServer] Could not bind to port " + p + ": already in use by another app"));
  EXPECT_EQ(server->socketFdForTesting(), -1);
  close(blocker);

  uint16_t port = listen();
  EXPECT_TRUE(console.contains("[QLabOSCServer] QLab Remote Cue listener active on UDP port " +
                               std::to_string(port)));
  EXPECT_GE(server->socketFdForTesting(), 0);
  EXPECT_FALSE(portIsFree(port));
}

// Drops CAP_NET_BIND_SERVICE from the calling thread only (capabilities are per thread on Linux).
bool dropBindServiceCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_NET_BIND_SERVICE / 32].effective &= ~(1u << (CAP_NET_BIND_SERVICE % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

TEST_F(CueServer, OtherBindFailureGivesTheErrorNumber) {
  // A free privileged port, bound from a queue thread without the right to bind it: EACCES.
  uint16_t port = 0;
  for (uint16_t candidate = 1023; candidate > 900 && !port; --candidate)
    if (getuid() != 0 || portIsFree(candidate)) port = candidate;
  ASSERT_NE(port, 0);
  std::unique_ptr<QLabOSCServer> restricted;
  server.reset();
  std::thread([&] {
    if (getuid() == 0) dropBindServiceCapability();
    restricted = std::make_unique<QLabOSCServer>(state, [](const OSCMessage&) { return false; });
  }).join();
  state.oscPort = port;
  restricted->startListening();
  restricted->waitForQueue();
  MainQueue::shared().drain();
  if (state.oscStatus().find("listening") != std::string::npos)
    GTEST_SKIP() << "privileged ports are open here";
  const std::string p = std::to_string(port);
  const std::string reason = "bind failed (errno " + std::to_string(EACCES) + ")";
  EXPECT_EQ(state.oscStatus(), "OSC cues: port " + p + " " + reason);
  EXPECT_TRUE(console.contains("[QLabOSCServer] Could not bind to port " + p + ": " + reason));
}

TEST_F(CueServer, RestartsAndRebindsTheSamePortAtOnce) {
  uint16_t port = freeUdpPort();
  state.oscPort = port;
  server->startListening();
  server->startListening();
  settle();
  EXPECT_EQ(state.oscStatus(), "OSC cues: listening on UDP " + std::to_string(port));
  EXPECT_FALSE(portIsFree(port));

  // Reopening while listening closes the old socket before binding again.
  server->startListening();
  settle();
  EXPECT_EQ(state.oscStatus(), "OSC cues: listening on UDP " + std::to_string(port));

  state.isOSCEnabled = false;
  EXPECT_EQ(state.oscStatus(), "OSC cues: disabled");
  server->waitForQueue();
  EXPECT_TRUE(portIsFree(port));
  EXPECT_EQ(server->socketFdForTesting(), -1);

  state.isOSCEnabled = true;
  settle();
  EXPECT_EQ(state.oscStatus(), "OSC cues: listening on UDP " + std::to_string(port));
  sendAndWait(port, message("/known/a"));
  EXPECT_EQ(seen, std::vector<std::string>{"/known/a"});
}

TEST_F(CueServer, SwitchOnAndOffInOneTurnEndsDisabledWithThePortFree) {
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(order);
    uint16_t port = freeUdpPort();
    state.oscPort = port;
    state.isOSCEnabled = false;
    MainQueue::shared().drain();
    if (order == 0) {
      // On and off with no pump between.
      state.isOSCEnabled = true;
      state.isOSCEnabled = false;
    } else if (order == 1) {
      // The opening task has bound and posted "listening" before the switch goes off.
      state.isOSCEnabled = true;
      server->waitForQueue();
      state.isOSCEnabled = false;
    } else {
      state.isOSCEnabled = true;
      state.isOSCEnabled = false;
      state.isOSCEnabled = true;
      server->waitForQueue();
      state.isOSCEnabled = false;
    }
    settle();
    MainQueue::shared().runFor(0.05);
    EXPECT_EQ(state.oscStatus(), "OSC cues: disabled");
    EXPECT_EQ(server->socketFdForTesting(), -1);
    EXPECT_TRUE(portIsFree(port));
  }
}

TEST_F(CueServer, DatagramsAndBundlesAreHandedOffInOrder) {
  uint16_t port = listen();

  sendAndWait(port, message("/known/one"));
  EXPECT_EQ(state.lastQLabCommand(), "/known/one []");

  sendAndWait(port, message("/Foo", ",f", osc::f32(1.0f)));
  EXPECT_EQ(state.lastQLabCommand(), "/Foo [1.0]  (unknown)");

  seen.clear();
  sendAndWait(
      port,
      osc::bundle(message("/known/first", ",i", osc::i32(1)), message("/known/second", ",s", osc::str("x"))),
      2);
  EXPECT_EQ(seen, (std::vector<std::string>{"/known/first", "/known/second"}));
  EXPECT_EQ(state.lastQLabCommand(), "/known/second [\"x\"]");

  // Too short to be OSC, and an empty datagram: nothing is dispatched, later datagrams still arrive.
  seen.clear();
  sendAndWait(port, "/ab", 0);
  sendAndWait(port, "", 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"/marker", "/marker"}));
}

TEST_F(CueServer, DatagramsAreCutAt4096Bytes) {
  uint16_t port = listen();
  // The first element ends well inside the buffer; the second ends beyond byte 4096.
  std::string first = message("/known/first");
  std::string second = message("/known/second", ",s", osc::str(std::string(4100, 'p')));
  std::string datagram = osc::bundle(first, second);
  ASSERT_GT(datagram.size(), 4096u);
  ASSERT_LT(16 + 4 + first.size() + 4, 4096u);
  seen.clear();
  sendAndWait(port, datagram);
  sendAndWait(port, message("/marker"));  // the cut element would have come before it
  EXPECT_EQ(seen, (std::vector<std::string>{"/known/first", "/marker"}));

  // A message of exactly 4096 bytes still arrives whole.
  std::string exact = message("/known/exact", ",s", "");
  exact += osc::str(std::string(4096 - exact.size() - 4, 'x'));
  ASSERT_EQ(exact.size(), 4096u);
  seen.clear();
  sendAndWait(port, exact);
  EXPECT_EQ(seen, std::vector<std::string>{"/known/exact"});
}

TEST_F(CueServer, AFloodIsCappedOnTheMainQueue) {
  uint16_t port = listen();
  // Five datagrams of 250 minimal messages each, with the main queue not running.
  std::string element = osc::be32(12) + message("/known");
  std::string datagram = osc::str("#bundle") + osc::be64(1);
  for (int i = 0; i < 250; ++i) datagram += element;
  ASSERT_LE(datagram.size(), 4096u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sendUdp(port, datagram));
  const double deadline = monotonicSeconds() + 5;
  while (MainQueue::shared().pendingCount() < QLabOSCServer::maxPendingMessages &&
         monotonicSeconds() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server->waitForQueue();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server->waitForQueue();
  seen.clear();
  MainQueue::shared().drain();
  EXPECT_EQ(seen.size(), QLabOSCServer::maxPendingMessages);
  // The drops are reported whole, in messages, once their one-second window is over.
  const uint64_t dropped = 5 * 250 - QLabOSCServer::maxPendingMessages;
  ASSERT_TRUE(pumpUntil(
      [&] { return testing::droppedReported(console.lines(), "QLabOSCServer", "message") >= dropped; }));
  EXPECT_EQ(testing::droppedReported(console.lines(), "QLabOSCServer", "message"), dropped);

  // Once drained, messages flow again.
  seen.clear();
  sendAndWait(port, message("/known/after"));
  EXPECT_EQ(seen, std::vector<std::string>{"/known/after"});
}

TEST_F(CueServer, TasksOfADestroyedServerDoNothing) {
  uint16_t port = listen();
  ASSERT_TRUE(sendUdp(port, message("/known/late")));
  const double deadline = monotonicSeconds() + 5;
  while (MainQueue::shared().pendingCount() == 0 && monotonicSeconds() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  server.reset();
  EXPECT_TRUE(portIsFree(port));
  state.lastQLabCommand = std::string("unchanged");
  MainQueue::shared().drain();
  EXPECT_EQ(state.lastQLabCommand(), "unchanged");
  EXPECT_TRUE(seen.empty());

  // Destroyed with its opening task still queued: the task runs first, then the socket closes.
  state.oscStatus = std::string("unchanged");
  auto another = std::make_unique<QLabOSCServer>(state, [](const OSCMessage&) { return true; });
  another->startListening();
  another.reset();
  EXPECT_TRUE(portIsFree(port));
  MainQueue::shared().drain();
  EXPECT_EQ(state.oscStatus(), "unchanged");
}

// The whole road of a remote cue: datagram, reader, main queue, catalogue, last command.
class CueServerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::shared().drain();
    state.setCueServerControl(&server);
    port = freeUdpPort();
    state.oscPort = port;
    server.startListening();
    server.waitForQueue();
    MainQueue::shared().drain();
    ASSERT_EQ(state.oscStatus(), "OSC cues: listening on UDP " + std::to_string(port));
  }

  // Waits for the next last-command record.
  bool waitForCommand() {
    state.lastQLabCommand = std::string("None");
    return MainQueue::shared().runUntil([&] { return state.lastQLabCommand() != "None"; }, 5.0);
  }

  ConsoleCapture console;
  Defaults store;
  FaceTrackingState state{store, monotonicSeconds, [] { return std::string("127.0.0.1"); }};
  CharacterAnimationController player;
  OSCCommandTarget target{state, player, monotonicSeconds};
  QLabOSCServer server{state, [this](const OSCMessage& m) { return OSCCommandCatalog::dispatch(m, target); }};
  uint16_t port = 0;
};

TEST_F(CueServerCommands, KnownAndUnknownAddresses) {
  ASSERT_TRUE(sendUdp(port, message("/larkspire/recentre")));
  ASSERT_TRUE(waitForCommand());
  EXPECT_TRUE(state.isCalibrated());
  EXPECT_EQ(state.lastQLabCommand(), "/larkspire/recentre []");
  EXPECT_TRUE(console.contains("[OSC] /larkspire/recentre []"));

  ASSERT_TRUE(sendUdp(port, message("/foo", ",f", osc::f32(1.0f))));
  ASSERT_TRUE(waitForCommand());
  EXPECT_EQ(state.lastQLabCommand(), "/foo [1.0]  (unknown)");

  ASSERT_TRUE(sendUdp(port, osc::bundle(message("/Opacity", ",f", osc::f32(0.2f)),
                                        message("/ghost/SPIN", ",d", osc::f64(3.0)))));
  ASSERT_TRUE(MainQueue::shared().runUntil([&] { return player.activeCue().has_value(); }, 5.0));
  EXPECT_EQ(state.maskOpacity(), 0.2f);
  EXPECT_EQ(*player.activeCue(), AnimationCue(AnimationCue::Case::ghostSpin, 3.0));
  EXPECT_EQ(state.lastQLabCommand(), "/ghost/SPIN [3.0]");
}

TEST_F(CueServerCommands, CommandsFromOscsend) {
  if (access("/usr/bin/oscsend", X_OK) != 0) GTEST_SKIP() << "liblo-tools' oscsend is not installed";
  auto oscsend = [&](const std::string& args) {
    std::string command =
        "/usr/bin/oscsend localhost " + std::to_string(port) + " " + args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  };

  ASSERT_TRUE(oscsend("/larkspire/opacity f 0.25"));
  ASSERT_TRUE(waitForCommand());
  EXPECT_EQ(state.maskOpacity(), 0.25f);
  EXPECT_EQ(state.lastQLabCommand(), "/larkspire/opacity [0.25]");

  ASSERT_TRUE(oscsend("/CHARACTER s CARTOON_GHOST"));
  ASSERT_TRUE(waitForCommand());
  EXPECT_EQ(state.characterModel(), CharacterModelType::cartoonGhost);
  EXPECT_EQ(state.lastQLabCommand(), "/CHARACTER [\"CARTOON_GHOST\"]");

  ASSERT_TRUE(oscsend("/lighting/preset i 3"));
  ASSERT_TRUE(waitForCommand());
  EXPECT_EQ(state.lighting().preset, "Top Light");

  ASSERT_TRUE(oscsend("/syphon F"));
  ASSERT_TRUE(waitForCommand());
  EXPECT_FALSE(state.isSyphonActive());
  EXPECT_EQ(state.lastQLabCommand(), "/syphon [false]");

  ASSERT_TRUE(oscsend("/nothing/here s x"));
  ASSERT_TRUE(waitForCommand());
  EXPECT_EQ(state.lastQLabCommand(), "/nothing/here [\"x\"]  (unknown)");

  // Turning the cue switch off remotely stops the very server that received the message.
  ASSERT_TRUE(oscsend("/larkspire/osc i 0"));
  ASSERT_TRUE(waitForCommand());
  EXPECT_FALSE(state.isOSCEnabled());
  EXPECT_EQ(state.oscStatus(), "OSC cues: disabled");
  server.waitForQueue();
  EXPECT_TRUE(portIsFree(port));
}

TEST_F(CueServerCommands, RemoteSwitchOffOnOffInOneBundleEndsDisabled) {
  ASSERT_TRUE(
      sendUdp(port, osc::bundle(message("/osc", ",i", osc::i32(0)), message("/osc", ",i", osc::i32(1)),
                                message("/osc", ",i", osc::i32(0)))));
  int switched = 0;
  auto sub = state.isOSCEnabled.subscribe([&](const bool&) { ++switched; });
  ASSERT_TRUE(MainQueue::shared().runUntil([&] { return switched == 3; }, 5.0));
  server.waitForQueue();
  MainQueue::shared().runFor(0.05);
  EXPECT_FALSE(state.isOSCEnabled());
  EXPECT_EQ(state.oscStatus(), "OSC cues: disabled");
  EXPECT_EQ(server.socketFdForTesting(), -1);
  EXPECT_TRUE(portIsFree(port));
}

}  // namespace
}  // namespace larkspire
