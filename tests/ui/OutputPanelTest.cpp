#include <gtest/gtest.h>

#include "UITestSupport.h"
#include "ui/ElidedLabel.h"
#include "ui/OutputPanel.h"
#include "ui/UIStyle.h"

using namespace larkspire;
using namespace larkspire::ui;
using larkspire::testing::settle;

namespace {

struct Panel {
  larkspire::testing::TestShow show;
  OutputPanel panel{show.state(), scene::Scene::make(), scene::Node::make()};
  Panel() {
    panel.resize(640, 500);
    panel.show();
    settle();
  }
  FaceTrackingState& state() { return show.state(); }
  QRect inPanel(QWidget* w) { return QRect(w->mapTo(&panel, QPoint(0, 0)), w->size()); }
};

}  // namespace

TEST(OutputPanel, BadgesFollowTheSwitches) {
  Panel p;
  // At launch: Syphon on, NDI off, the initial status lines.
  EXPECT_TRUE(p.panel.syphonBadge()->isVisible());
  EXPECT_FALSE(p.panel.ndiBadge()->isVisible());
  EXPECT_EQ(p.panel.syphonStatusLine()->text(), "Syphon: starting\u2026");
  EXPECT_EQ(p.panel.ndiStatusLine()->text(), "NDI: off");

  p.state().isSyphonActive = false;
  settle();
  EXPECT_FALSE(p.panel.syphonBadge()->isVisible());
  EXPECT_FALSE(p.panel.ndiBadge()->isVisible());

  // A remote NDI switch shows its badge before the status line changes.
  p.state().isSyphonActive = true;
  p.state().isNDIActive = true;
  settle();
  ASSERT_TRUE(p.panel.syphonBadge()->isVisible() && p.panel.ndiBadge()->isVisible());
  EXPECT_EQ(p.panel.ndiStatusLine()->text(), "NDI: off");
  const QRect box = p.inPanel(p.panel.outputBox());
  const QRect syphon = p.inPanel(p.panel.syphonBadge());
  const QRect ndi = p.inPanel(p.panel.ndiBadge());
  EXPECT_LT(syphon.right(), ndi.left());
  EXPECT_EQ(ndi.right(), box.right() - 8);  // at the right edge, inside the margin
  // The boxes sit at the top-left, 10 in, whatever the panel's size.
  EXPECT_EQ(box.topLeft(), QPoint(10, 10));
  EXPECT_EQ(box.width(), 640 - 20);
}

TEST(OutputPanel, StatusLinesVerbatimAndTheSourceBoxFitsThem) {
  Panel p;
  const int narrow = p.panel.sourceBox()->width();
  p.state().syphonStatus = "Syphon: ready, waiting for a client";
  p.state().ndiStatus = "NDI: sending to 2 receivers";
  settle();
  EXPECT_EQ(p.panel.syphonStatusLine()->displayedText(), "Syphon: ready, waiting for a client");
  EXPECT_EQ(p.panel.ndiStatusLine()->displayedText(), "NDI: sending to 2 receivers");
  EXPECT_EQ(p.panel.syphonStatusLine()->textColor(), color(NamedColor::gray));
  const int wide = p.panel.sourceBox()->width();
  EXPECT_GT(wide, narrow);  // a long line widens the source box
  EXPECT_EQ(p.panel.outputBox()->width(), 640 - 20);

  // Shorter lines shrink it again.
  p.state().syphonStatus = "Syphon: off";
  p.state().ndiStatus = "NDI: off";
  settle();
  EXPECT_LT(p.panel.sourceBox()->width(), wide);
  EXPECT_EQ(p.panel.sourceBox()->width(), p.panel.sourceBox()->sizeHint().width());

  // A line longer than the panel is cut, the box stays inside the panel.
  p.state().ndiStatus = "NDI: " + std::string(500, 'x');
  settle();
  EXPECT_LE(p.inPanel(p.panel.sourceBox()).right(), 640 - 10);
  EXPECT_TRUE(p.panel.ndiStatusLine()->displayedText().endsWith(QChar(0x2026)));
}
