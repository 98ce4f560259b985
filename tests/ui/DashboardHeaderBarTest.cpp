#include <gtest/gtest.h>

#include "UITestSupport.h"
#include "ui/DashboardHeaderBar.h"
#include "ui/ElidedLabel.h"
#include "ui/SymbolIcon.h"

using namespace larkspire;
using namespace larkspire::ui;
using larkspire::testing::settle;
using larkspire::testing::TestShow;

namespace {

void connect(FaceTrackingState& state, double fps) {
  state.isConnected = true;
  state.incomingFPS = fps;
  state.senderIP = "192.168.1.40:50123";
}

}  // namespace

TEST(DashboardHeaderBar, BeforeAnyDatagram) {
  TestShow show;
  const auto m = DashboardHeaderBar::modelFor(show.state());
  EXPECT_EQ(m.dot, NamedColor::yellow);
  EXPECT_EQ(m.target, "TARGET IP: 10.0.0.5");
  EXPECT_EQ(m.linkSymbol, "antenna.radiowaves.left.and.right.slash");
  EXPECT_EQ(m.link, NamedColor::yellow);
  EXPECT_EQ(m.linkLine, "WAITING FOR IPHONE");
  EXPECT_EQ(m.sender, "Waiting for iPhone...");
  EXPECT_EQ(m.cueCommand, "None");
  EXPECT_EQ(m.cueCommandColor, NamedColor::white);
  EXPECT_FALSE(m.offBadge);
  // Still starting: the port is not bound yet.
  EXPECT_EQ(m.cueStatusColor, NamedColor::red);
  EXPECT_TRUE(hasSymbol(m.linkSymbol) && hasSymbol(m.cueSymbol));
}

TEST(DashboardHeaderBar, RateToTheNearestWholeNumber) {
  // printf rounds exact ties to even.
  const std::pair<double, const char*> cases[] = {{59.6, "LIVE 60 FPS"},
                                                  {0.4, "LIVE 0 FPS"},
                                                  {60.5, "LIVE 60 FPS"},
                                                  {61.5, "LIVE 62 FPS"},
                                                  {0, "LIVE 0 FPS"}};
  for (const auto& [fps, expected] : cases) {
    TestShow show;
    connect(show.state(), fps);
    const auto m = DashboardHeaderBar::modelFor(show.state());
    EXPECT_EQ(m.linkLine, expected) << fps;
    EXPECT_EQ(m.dot, NamedColor::green);
    EXPECT_EQ(m.link, NamedColor::green);
    EXPECT_EQ(m.linkSymbol, "antenna.radiowaves.left.and.right");
    EXPECT_EQ(m.sender, "192.168.1.40:50123");
  }
}

TEST(DashboardHeaderBar, CueBoxBySwitchAndStatus) {
  struct Case {
    bool enabled;
    const char* status;
    NamedColor statusColor;
  };
  const Case cases[] = {
      {false, "OSC cues: disabled", NamedColor::gray},
      {false, "OSC cues: listening on UDP 53100", NamedColor::gray},  // off: grey whatever it says
      {true, "OSC cues: starting\u2026", NamedColor::red},
      {true, "OSC cues: port 53000 is reserved for QLab", NamedColor::red},
      {true, "OSC cues: failed to bind UDP 53100", NamedColor::red},
      {true, "OSC cues: Listening", NamedColor::red},  // the test is case-sensitive
      {true, "OSC cues: listening on UDP 53100", NamedColor::gray},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TestShow show;
    show.state().lastQLabCommand = "/larkspire/recentre";
    show.state().isOSCEnabled = c.enabled;
    show.state().oscStatus = c.status;
    const auto m = DashboardHeaderBar::modelFor(show.state());
    EXPECT_EQ(m.cueStatus, c.status);
    EXPECT_EQ(m.cueStatusColor, c.statusColor);
    EXPECT_EQ(m.offBadge, !c.enabled);
    EXPECT_EQ(m.cueSymbol, c.enabled ? "music.note.list" : "speaker.slash");
    EXPECT_EQ(m.cue, c.enabled ? NamedColor::orange : NamedColor::gray);
    EXPECT_EQ(m.cueCommand, c.enabled ? "/larkspire/recentre" : "Disabled");
    EXPECT_EQ(m.cueCommandColor, c.enabled ? NamedColor::white : NamedColor::gray);
  }
}

TEST(DashboardHeaderBar, FollowsTheStateOnScreen) {
  TestShow show;
  DashboardHeaderBar bar(show.state());
  bar.resize(1200, 60);
  bar.show();
  settle();
  EXPECT_EQ(bar.dot()->color(), color(NamedColor::yellow));
  EXPECT_EQ(bar.linkIcon()->symbol(), "antenna.radiowaves.left.and.right.slash");
  EXPECT_FALSE(bar.offBadge()->isVisible());

  connect(show.state(), 59.6);
  show.state().isOSCEnabled = false;
  show.state().oscStatus = "OSC cues: disabled";
  settle();
  EXPECT_EQ(bar.shown(), DashboardHeaderBar::modelFor(show.state()));
  EXPECT_EQ(bar.dot()->color(), color(NamedColor::green));
  EXPECT_EQ(bar.linkIcon()->symbol(), "antenna.radiowaves.left.and.right");
  EXPECT_EQ(bar.cueIcon()->symbol(), "speaker.slash");
  EXPECT_EQ(bar.cueIcon()->color(), color(NamedColor::gray));
  EXPECT_TRUE(bar.offBadge()->isVisible());
  EXPECT_EQ(bar.cueCommandLine()->displayedText(), "Disabled");
  EXPECT_EQ(bar.cueStatusLine()->textColor(), color(NamedColor::gray));
}

TEST(DashboardHeaderBar, TextFromTheNetworkStaysOnePlainLine) {
  TestShow show;
  DashboardHeaderBar bar(show.state());
  bar.resize(1000, 60);
  bar.show();
  // A long remote address with markup and a line break, as a sender may make it.
  show.state().lastQLabCommand = "<b>/larkspire/x</b>\n" + std::string(400, 'y');
  show.state().oscStatus = "OSC cues: failed to bind UDP 53100: " + std::string(300, 'z');
  settle();
  ElidedLabel* command = bar.cueCommandLine();
  const QString shown = command->displayedText();
  EXPECT_TRUE(shown.startsWith("<b>/larkspire/x</b> y")) << shown.toStdString();  // markup as text
  EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
  EXPECT_LE(command->fontMetrics().horizontalAdvance(shown), command->width());
  EXPECT_EQ(command->height(), command->fontMetrics().height());  // one line
  EXPECT_TRUE(bar.cueStatusLine()->displayedText().endsWith(QChar(0x2026)));
  // The header keeps its place in the window: the long texts are cut, not the window widened.
  EXPECT_LE(bar.sizeHint().width(), 1400);
}
