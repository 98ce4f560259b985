#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "BusyLines.h"
#include "TestSupport.h"
#include "WirePackets.h"
#include "core/FaceTrackingState.h"
#include "core/network/TrackingReceiver.h"
#include "platform/Defaults.h"

using namespace larkspire;
using namespace std::string_literals;
namespace osc = larkspire::testing::osc;
using larkspire::testing::ConsoleCapture;
using larkspire::testing::freeUdpPort;
using larkspire::testing::liveLinkFacePacket;
using larkspire::testing::LiveLinkValues;

namespace {

// A UDP socket on 127.0.0.1 with a known source port.
class Sender {
 public:
  Sender() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~Sender() { close(fd_); }
  bool send(uint16_t port, std::string_view bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
  }
  std::string text() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  uint16_t port_ = 0;
};

std::string liveLinkPacket(float jawOpen) {
  LiveLinkValues values{};
  values[17] = jawOpen;  // the jaw's place in the wire order
  return liveLinkFacePacket(values, "test");
}

// Free ports, none repeated.
std::vector<uint16_t> freePorts(std::size_t count) {
  std::vector<uint16_t> ports;
  while (ports.size() < count) {
    const uint16_t port = freeUdpPort();
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
}

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class TrackingReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override { MainQueue::shared().drain(); }
  void TearDown() override {
    receiver.reset();  // stops the receiver's queue
    MainQueue::shared().drain();
  }
  void start(std::vector<uint16_t> ports) {
    receiver = std::make_unique<TrackingReceiver>(std::move(ports),
                                                  [this]() -> FaceTrackingState& { return state; });
    receiver->startListening();
    receiver->waitForQueue();
  }
  // Sends datagrams one at a time, each once the receiver has handed it off or dropped it, so that
  // none is lost in the socket's buffer while the main queue is not drained.
  void sendPaced(const std::string& datagram, std::size_t count) {
    Sender sender;
    auto handled = [&] { return MainQueue::shared().pendingCount() + receiver->droppedHandoffs(); };
    for (std::size_t i = 0; i < count; ++i) {
      const auto before = handled();
      ASSERT_TRUE(sender.send(receiver->ports()[0], datagram));
      const double deadline = monotonicSeconds() + 5;
      while (handled() == before && monotonicSeconds() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      ASSERT_GT(handled(), before) << "datagram " << i;
    }
  }
  // The drops the console lines report, once they report all drops so far (or 3 s have passed).
  uint64_t reportedDrops(const ConsoleCapture& console) const {
    auto reported = [&] {
      return larkspire::testing::droppedReported(console.lines(), "TrackingReceiver", "datagram");
    };
    const double deadline = monotonicSeconds() + 3;
    while (reported() < receiver->droppedHandoffs() && monotonicSeconds() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return reported();
  }
  bool runUntilPackets(uint64_t count, double timeout = 5.0) {
    return MainQueue::shared().runUntil([&] { return state.totalPacketsReceived() >= count; }, timeout);
  }

  ConsoleCapture quiet;  // keeps the receiver's lines off the test output
  Defaults store;
  double now = 100.0;
  FaceTrackingState state{store, [this] { return now; }, [] { return "127.0.0.1"s; }};
  std::unique_ptr<TrackingReceiver> receiver;
};

}  // namespace

TEST_F(TrackingReceiverTest, PortTakenPrintsItsLineWhileTheOthersListen) {
  const auto ports = freePorts(3);
  const uint16_t a = ports[0], b = ports[1], c = ports[2];
  // Another program holds b without port reuse.
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(b);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  ConsoleCapture console;
  start({a, b, c});
  close(holder);
  const std::string listening = "[TrackingReceiver] Listening for ARKit facial tracking on UDP port ";
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{listening + std::to_string(a),
                                      "[TrackingReceiver] Could not bind to port " + std::to_string(b),
                                      listening + std::to_string(c)}));
  Sender sender;
  ASSERT_TRUE(sender.send(a, osc::floatMessage("/ARKit/BlendShapes/jawOpen", 0.25f)));
  ASSERT_TRUE(sender.send(c, osc::floatMessage("/ARKit/BlendShapes/jawOpen", 0.5f)));
  ASSERT_TRUE(runUntilPackets(2));
  EXPECT_EQ(state.rawBlendshapes().at("jawOpen"), 0.5f);
  EXPECT_EQ(state.senderIP(), sender.text());
}

TEST_F(TrackingReceiverTest, DatagramsArriveInSendOrderWithTheSenderText) {
  const uint16_t port = freeUdpPort();
  start({port});
  Sender sender;
  std::vector<std::string> events;
  auto senderSeen = state.senderIP.subscribe([&](const std::string& text) { events.push_back(text); });
  // Each entry written notifies; record jawOpen when its value changes.
  std::optional<float> lastJaw;
  auto weightSeen = state.rawBlendshapes.subscribe([&](const BlendshapeWeights& raw) {
    auto it = raw.find("jawOpen");
    if (it == raw.end() || lastJaw == it->second) return;
    lastJaw = it->second;
    events.push_back("jawOpen " + std::to_string(it->second));
  });

  const std::vector<std::string> datagrams = {
      osc::floatMessage("/ARKit/BlendShapes/jawOpen", 0.125f),
      "",  // ends one drain only
      liveLinkPacket(0.25f),
      "jawOpen-50|eyeBlink_L-100=0,0,0,0,0,0",
      std::string(10, '\0'),
      R"({"blendshapes":{"jawOpen":0.75},"rotation":[0.1,0.2,0.3]})",
      "/abc",
      osc::floatMessage("/Head/Yaw", 90.0f),
  };
  for (const auto& d : datagrams) ASSERT_TRUE(sender.send(port, d));
  ASSERT_TRUE(runUntilPackets(7));

  const std::string from = sender.text();
  EXPECT_EQ(events, (std::vector<std::string>{from, "jawOpen 0.125000", from, "jawOpen 0.250000", from,
                                              "jawOpen 0.500000", from + " (Unknown format)", from,
                                              "jawOpen 0.750000", from, from}));
  EXPECT_EQ(state.totalPacketsReceived(), 7u);
  EXPECT_TRUE(state.isConnected());
  // The last OSC datagram set only the yaw; the other axes kept the JSON rotation.
  EXPECT_EQ(state.rawRotation(), (Vec3f{0.1f, 1.5707964f, 0.3f}));
  EXPECT_EQ(state.rawPosition(), (Vec3f{0, 0, 0}));
}

TEST_F(TrackingReceiverTest, UnrecognisedDatagramCountsWithoutRate) {
  const uint16_t port = freeUdpPort();
  start({port});
  const BlendshapeWeights weightsBefore = state.blendshapes();
  Sender sender;
  ASSERT_TRUE(sender.send(port, std::string(10, '\0')));
  ASSERT_TRUE(runUntilPackets(1));
  EXPECT_EQ(state.senderIP(), sender.text() + " (Unknown format)");
  EXPECT_EQ(state.incomingFPS(), 0.0);
  EXPECT_EQ(state.blendshapes(), weightsBefore);
  EXPECT_EQ(state.rawRotation(), (Vec3f{}));
}

// A flood of mixed datagrams from another thread while the main queue is not drained: the waiting
// hand-offs stay capped, memory stays bounded and the receiver still works afterwards.
TEST_F(TrackingReceiverTest, FloodStaysBounded) {
  const uint16_t port = freeUdpPort();
  ConsoleCapture console;
  start({port});

  std::string bundle52 = osc::str("#bundle") + osc::be64(1);
  for (int i = 0; i < 52; ++i) {
    std::string m = osc::floatMessage(("/ARKit/BlendShapes/flood" + std::to_string(i)).c_str(), 0.5f);
    bundle52 += osc::be32(static_cast<uint32_t>(m.size())) + m;
  }
  std::string text52, json52 = R"({"blendshapes":{)";
  for (int i = 0; i < 52; ++i) {
    text52 += "shape" + std::to_string(i) + "-50|";
    json52 += (i ? "," : "") + ("\"j"s + std::to_string(i) + "\":0.5");
  }
  json52 += "}}";
  std::string deep = osc::floatMessage("/x", 1.0f);
  for (int i = 0; i < 3000; ++i) deep = osc::bundle(deep);
  const std::vector<std::string> mix = {bundle52,
                                        liveLinkPacket(0.5f),
                                        text52,
                                        json52,
                                        std::string(10, '\0'),
                                        std::string(3000, '['),
                                        "/ab",
                                        deep,
                                        std::string(60000, '\x80')};

  const long before = residentKilobytes();
  std::atomic<long> sent{0};
  std::thread flood([&] {
    Sender sender;
    for (int i = 0; i < 200000; ++i) {
      // Big datagrams are rarer, to keep the run short.
      const std::string& d = mix[i % 100 == 0 ? 7 + (i / 100) % 2 : i % 7];
      if (sender.send(port, d)) ++sent;
    }
  });
  flood.join();
  receiver->waitForQueue();
  const long after = residentKilobytes();
  std::printf("flood: sent %ld, dropped %llu, resident +%ld KiB\n", sent.load(),
              static_cast<unsigned long long>(receiver->droppedHandoffs()), after - before);

  EXPECT_GT(sent.load(), 150000);
  EXPECT_LE(MainQueue::shared().pendingCount(), TrackingReceiver::maxPendingHandoffs);
  EXPECT_GT(receiver->droppedHandoffs(), 0u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // quarantine, shadow memory
  // Capped, the waiting hand-offs hold a few megabytes; uncapped, this flood leaves about 45 MB.
  EXPECT_LT(after - before, 24 * 1024) << "resident memory grew by " << (after - before) << " KiB";
#endif
  // The drops are reported at the end of each one-second window: a line or two for this flood.
  EXPECT_EQ(reportedDrops(console), receiver->droppedHandoffs());
  const auto lines = console.lines();
  const auto busy = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[TrackingReceiver] Main queue busy");
  });
  EXPECT_LE(busy, 10);

  MainQueue::shared().drain();
  const uint64_t counted = state.totalPacketsReceived();
  Sender sender;
  ASSERT_TRUE(sender.send(port, osc::floatMessage("/ARKit/BlendShapes/jawOpen", 0.375f)));
  ASSERT_TRUE(runUntilPackets(counted + 1));
  EXPECT_EQ(state.rawBlendshapes().at("jawOpen"), 0.375f);
  EXPECT_EQ(state.senderIP(), sender.text());
}

// With the main queue stalled, the costliest datagrams (64 KB of distinct iFacialMocap names, each
// a weight) must not pile up in the waiting hand-offs: a stall holds a few megabytes.
TEST_F(TrackingReceiverTest, AStallHoldsAFewMegabytes) {
  ConsoleCapture console;
  start({freeUdpPort()});
  std::string worst;
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (std::size_t i = 0; worst.size() < 65000; ++i)
    worst += std::string{letters[i % 52], letters[i / 52 % 52], letters[i / 2704 % 52]} + "-1|";
  const long before = residentKilobytes();
  sendPaced(worst, TrackingReceiver::maxPendingHandoffs + 200);
  const long after = residentKilobytes();
  std::printf("stall: %zu waiting, dropped %llu, resident +%ld KiB\n", MainQueue::shared().pendingCount(),
              static_cast<unsigned long long>(receiver->droppedHandoffs()), after - before);
  EXPECT_GT(receiver->droppedHandoffs(), 0u);
  EXPECT_LE(receiver->pendingHandoffBytes(), TrackingReceiver::maxPendingBytes);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // quarantine, shadow memory
  EXPECT_LT(after - before, 32 * 1024) << "resident memory grew by " << (after - before) << " KiB";
#endif
  MainQueue::shared().drain();
}

// A burst of drops is reported whole once its one-second window is over, even when nothing more
// arrives, and in datagrams.
TEST_F(TrackingReceiverTest, ABurstOfDropsIsReportedWhole) {
  ConsoleCapture console;
  start({freeUdpPort()});
  sendPaced(std::string(10, '\0'), TrackingReceiver::maxPendingHandoffs + 300);
  EXPECT_GE(receiver->droppedHandoffs(), 300u);
  EXPECT_EQ(reportedDrops(console), receiver->droppedHandoffs());
  MainQueue::shared().drain();
}

// liblo's command-line sender, an independent OSC peer, reaches the show state.
TEST_F(TrackingReceiverTest, OscsendReachesTheShowState) {
  if (std::system("command -v oscsend >/dev/null 2>&1") != 0) GTEST_SKIP() << "oscsend is not installed";
  const uint16_t port = freeUdpPort();
  start({port});
  const std::string p = std::to_string(port);
  ASSERT_EQ(std::system(("oscsend 127.0.0.1 " + p + " /ARKit/BlendShapes/jawOpen f 0.625").c_str()), 0);
  ASSERT_EQ(std::system(("oscsend 127.0.0.1 " + p + " /VMC/Ext/Blend/Val sf mouthSmileLeft 0.25").c_str()),
            0);
  ASSERT_EQ(std::system(("oscsend 127.0.0.1 " + p + " /Head/Pitch i 90").c_str()), 0);
  ASSERT_TRUE(runUntilPackets(3));
  EXPECT_EQ(state.rawBlendshapes().at("jawOpen"), 0.625f);
  EXPECT_EQ(state.rawBlendshapes().at("mouthSmileLeft"), 0.25f);
  EXPECT_EQ(state.rawRotation().x, 90.0f * 0.017453292f);
  EXPECT_TRUE(state.senderIP().starts_with("127.0.0.1:"));
}
