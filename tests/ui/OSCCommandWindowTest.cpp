#include <gtest/gtest.h>

#include <QtTest/qtestspontaneevent.h>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <algorithm>
#include <sstream>

#include "TestSupport.h"
#include "UITestSupport.h"
#include "core/cues/CharacterAnimationController.h"
#include "core/network/OSCCommandCatalog.h"
#include "ui/OSCCommandWindow.h"
#include "ui/OSCCommandsView.h"
#include "ui/OSCWindowController.h"
#include "ui/UIStyle.h"

using namespace larkspire;
using namespace larkspire::ui;
using larkspire::testing::settle;

namespace {

// The command window over a test show state and cue player, dispatching into them.
struct CommandWindow {
  larkspire::testing::TestShow show;
  Defaults windowStore;
  CharacterAnimationController player;
  double now = 500.0;
  std::unique_ptr<OSCWindowController> controller;

  CommandWindow() {
    controller = std::make_unique<OSCWindowController>([this] {
      return std::make_unique<OSCCommandWindow>(
          OSCCommandsView::Services{show.state(), player,
                                    [this](const OSCMessage& m) {
                                      OSCCommandTarget target{show.state(), player, [this] { return now; }};
                                      return OSCCommandCatalog::dispatch(m, target);
                                    },
                                    [this] { controller->closeWindow(); }, [this] { return now; }},
          windowStore);
    });
  }
  OSCCommandsView& view() {
    if (!controller->oscWindow()) controller->showWindow();
    return *controller->oscWindow()->view();
  }
  FaceTrackingState& state() { return show.state(); }
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace

TEST(OSCCommandsView, AllAsTextListsEveryGroupAndCommand) {
  const std::string text = OSCCommandsView::allAsText();
  const std::vector<std::string> all = lines(text);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0], "# Calibration & Tracking");
  EXPECT_EQ(all[1], "/larkspire/recentre  [none]  Recalibrate the performer's current pose as neutral.");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("aliases:"), std::string::npos);
  // Five blocks, one empty line between them, one line per command.
  std::size_t headers = 0, empty = 0, commands = 0;
  for (const std::string& line : all) {
    if (line.starts_with("# "))
      ++headers;
    else if (line.empty())
      ++empty;
    else
      ++commands;
  }
  EXPECT_EQ(headers, 5u);
  EXPECT_EQ(empty, 4u);
  EXPECT_EQ(commands, OSCCommandCatalog::all().size());
  EXPECT_EQ(commands, 40u);
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
}

TEST(OSCCommandsView, VisibleGroupsAndTheActiveBadge) {
  using M = CharacterModelType;
  const std::string calibration = "Calibration & Tracking", output = "Output", lighting = "Lighting",
                    ghost = "Ghost Animations (Cartoon Ghost)", mask = "Mask Gestures (Theatrical Mask)";
  struct Case {
    std::string_view filter;
    M model;
    std::vector<std::string> groups;
  };
  const std::vector<Case> cases = {
      {"All", M::theatricalMask, {calibration, output, lighting, ghost, mask}},
      {"All", M::cartoonGhost, {calibration, output, lighting, ghost, mask}},
      {"Active Mask Only", M::theatricalMask, {mask, calibration, output, lighting}},
      {"Active Mask Only", M::cartoonGhost, {ghost, calibration, output, lighting}},
      {"Ghost Animations", M::theatricalMask, {ghost}},
      {"Mask Gestures", M::cartoonGhost, {mask}},
      {"Calibration", M::cartoonGhost, {calibration}},
      {"Lighting", M::theatricalMask, {lighting}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter));
    EXPECT_EQ(OSCCommandsView::visibleGroups(c.filter, c.model), c.groups);
  }
  for (const std::string& g : {calibration, output, lighting, ghost, mask}) {
    SCOPED_TRACE(g);
    EXPECT_EQ(OSCCommandsView::isGroupActiveModel(g, M::cartoonGhost), g == ghost);
    EXPECT_EQ(OSCCommandsView::isGroupActiveModel(g, M::theatricalMask), g == mask);
  }
}

TEST(OSCCommandsView, ListFollowsTheFilterAndTheCharacter) {
  CommandWindow w;
  OSCCommandsView& view = w.view();
  EXPECT_EQ(view.listedGroups().size(), 5u);
  view.filterButton("Active Mask Only")->click();
  ASSERT_EQ(view.listedGroups().size(), 4u);
  EXPECT_EQ(view.listedGroups()[0], (std::pair<std::string, bool>{"Mask Gestures (Theatrical Mask)", true}));
  // The character changes by any means (here the state): the ghost group leads, with the badge.
  w.state().characterModel = CharacterModelType::cartoonGhost;
  settle();
  EXPECT_EQ(view.listedGroups()[0], (std::pair<std::string, bool>{"Ghost Animations (Cartoon Ghost)", true}));
  for (std::size_t i = 1; i < view.listedGroups().size(); ++i) EXPECT_FALSE(view.listedGroups()[i].second);
  // 40 rows under "All", each with its buttons.
  view.filterButton("All")->click();
  for (const OSCCommand& command : OSCCommandCatalog::all()) {
    EXPECT_TRUE(view.testButton(command.address)) << command.address;
    EXPECT_TRUE(view.copyButton(command.address)) << command.address;
  }
}

// The lines a label shows: its own line breaks, and with word wrap those its width makes.
std::vector<QString> shownLines(const QLabel& label) {
  std::vector<QString> out;
  for (const QString& paragraph : label.text().split(u'\n')) {
    if (!label.wordWrap()) {
      out.push_back(paragraph);
      continue;
    }
    QTextLayout layout(paragraph, label.font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(label.contentsRect().width());
      out.push_back(paragraph.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
  }
  return out;
}

// Every alias stands whole on one line of its row, and every line fits the address column.
TEST(OSCCommandsView, AliasesAreNeverBrokenInsideAnAddress) {
  CommandWindow w;
  OSCCommandsView& view = w.view();
  settle();
  int rowsWithAliases = 0;
  for (const OSCCommand& command : OSCCommandCatalog::all()) {
    if (command.aliases.empty()) continue;
    ++rowsWithAliases;
    SCOPED_TRACE(command.address);
    QPushButton* test = view.testButton(command.address);
    ASSERT_TRUE(test);
    const QLabel* aliasLabel = nullptr;
    for (const QLabel* label : test->parentWidget()->findChildren<QLabel*>())
      if (label->text().startsWith(QStringLiteral("aliases: "))) aliasLabel = label;
    ASSERT_TRUE(aliasLabel);
    std::vector<std::string> shown;
    for (QString line : shownLines(*aliasLabel)) {
      EXPECT_LE(aliasLabel->fontMetrics().horizontalAdvance(line.trimmed()),
                aliasLabel->contentsRect().width())
          << line.toStdString();
      if (shown.empty()) line.remove(0, QStringLiteral("aliases: ").size());
      for (const QString& alias : line.trimmed().split(u',', Qt::SkipEmptyParts))
        shown.push_back(alias.trimmed().toStdString());
    }
    EXPECT_EQ(shown, command.aliases);
  }
  EXPECT_GT(rowsWithAliases, 10);
}

// Choosing a filter shows its list from the top, with the first group's header in view.
TEST(OSCCommandsView, AFilterChangeScrollsBackToTheTop) {
  CommandWindow w;
  OSCCommandsView& view = w.view();
  settle();
  QScrollArea* list = view.findChild<QScrollArea*>();
  ASSERT_TRUE(list);
  QScrollBar* bar = list->verticalScrollBar();
  for (const char* filter : {"Lighting", "Active Mask Only", "All"}) {
    SCOPED_TRACE(filter);
    bar->setValue(bar->maximum());
    settle();
    ASSERT_GT(bar->value(), 0);
    view.filterButton(filter)->click();
    settle();
    EXPECT_EQ(bar->value(), 0);
    const QString header = QString::fromStdString(view.listedGroups().front().first).toUpper();
    const QLabel* headerLabel = nullptr;
    for (const QLabel* label : list->widget()->findChildren<QLabel*>())
      if (label->text() == header && label->isVisible()) headerLabel = label;
    ASSERT_TRUE(headerLabel) << header.toStdString();
    const QRect inViewport(headerLabel->mapTo(list->viewport(), QPoint(0, 0)), headerLabel->size());
    EXPECT_TRUE(list->viewport()->rect().contains(inViewport));
  }
}

TEST(OSCCommandsView, CopyPutsPlainTextOnTheClipboard) {
  CommandWindow w;
  OSCCommandsView& view = w.view();
  EXPECT_FALSE(view.footerCopied()->isVisible());
  view.copyButton("/larkspire/recentre")->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "/larkspire/recentre");
  EXPECT_EQ(view.footerCopied()->text(), "Copied /larkspire/recentre");
  EXPECT_TRUE(view.footerCopied()->isVisible());
  // "Copy all" under the Lighting filter still copies all five groups.
  view.filterButton("Lighting")->click();
  view.copyAllButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), OSCCommandsView::allAsText());
  EXPECT_EQ(view.footerCopied()->text(), "Copied list");
  EXPECT_EQ(OSCCommandsView::copiedText(std::string(40, 'x')), "Copied " + std::string(40, 'x'));
  EXPECT_EQ(OSCCommandsView::copiedText(std::string(41, 'x')), "Copied list");
}

TEST(OSCCommandsView, TestSendsTheCanonicalAddressWithoutArguments) {
  CommandWindow w;
  OSCCommandsView& view = w.view();
  larkspire::testing::ConsoleCapture console;
  // A command that needs a number changes nothing, but is still reported.
  w.state().maskOpacity = 0.7f;
  view.testButton("/larkspire/opacity")->click();
  EXPECT_EQ(w.state().maskOpacity(), 0.7f);
  EXPECT_TRUE(console.contains("[OSC] /larkspire/opacity []"));
  // The cue switch toggles: off (status orange), then on again.
  view.testButton("/larkspire/osc")->click();
  settle();
  EXPECT_FALSE(w.state().isOSCEnabled());
  EXPECT_EQ(view.statusLabel()->palette().color(QPalette::WindowText), color(NamedColor::orange));
  EXPECT_EQ(w.show.cue().stops, 1);
  view.testButton("/larkspire/osc")->click();
  settle();
  EXPECT_TRUE(w.state().isOSCEnabled());
  EXPECT_EQ(w.show.cue().starts, 1);
}

TEST(OSCCommandsView, CueBannerAndGracefulReturn) {
  CommandWindow w;
  OSCCommandsView& view = w.view();
  EXPECT_FALSE(view.playingBanner()->isVisible());
  // A ghost cue while the mask is shown switches the character first.
  std::string spook;
  for (const OSCCommand& c : OSCCommandCatalog::commands("Ghost Animations (Cartoon Ghost)"))
    if (c.address.find("spook") != std::string::npos) spook = c.address;
  ASSERT_TRUE(view.testButton(spook));
  view.testButton(spook)->click();
  settle();
  EXPECT_EQ(w.state().characterModel(), CharacterModelType::cartoonGhost);
  ASSERT_TRUE(w.player.activeCue().has_value());
  EXPECT_TRUE(view.playingBanner()->isVisible());
  EXPECT_EQ(view.playingLabel()->text().toStdString(), "Playing: " + w.player.activeCueName());
  auto* button = view.playingBanner()->findChild<QPushButton*>();
  ASSERT_TRUE(button);
  EXPECT_EQ(button->text(), "Graceful Return to Live");
  button->click();
  EXPECT_FALSE(w.player.activeCue().has_value());
  EXPECT_FALSE(view.playingBanner()->isVisible());
}

TEST(OSCCommandsView, HintsStatusAndSwitch) {
  CommandWindow w;
  w.state().oscPort = 53100;
  OSCCommandsView& view = w.view();
  settle();
  EXPECT_EQ(view.hintLine(0)->text(),
            "Send to UDP port 53100 on this Mac (127.0.0.1), or this Mac's IP from another machine.");
  EXPECT_TRUE(view.hintLine(1)->text().contains("destination 127.0.0.1 port 53100. UK English"));
  struct Case {
    bool enabled;
    const char* status;
    NamedColor expected;
  };
  const Case cases[] = {{false, "OSC cues: listening on UDP 53100", NamedColor::orange},
                        {true, "OSC cues: listening on UDP 53100", NamedColor::green},
                        {true, "OSC cues: could not bind UDP 53100", NamedColor::red}};
  for (const Case& c : cases) {
    w.state().isOSCEnabled = c.enabled;
    w.state().oscStatus = std::string(c.status);
    settle();
    EXPECT_EQ(view.statusLabel()->palette().color(QPalette::WindowText), color(c.expected)) << c.status;
    EXPECT_EQ(view.enableSwitch()->isChecked(), c.enabled);
  }
  // Network text is plain text.
  w.state().lastQLabCommand = std::string("<b>bold</b>");
  settle();
  for (QLabel* label : view.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  // The operator's switch: one store and one start; the refresh that follows writes nothing.
  const int starts = w.show.cue().starts;
  w.state().isOSCEnabled = false;
  settle();
  view.enableSwitch()->click();
  settle();
  EXPECT_TRUE(w.state().isOSCEnabled());
  EXPECT_EQ(w.show.cue().starts, starts + 1);
}

TEST(OSCWindowController, WindowLifecycle) {
  CommandWindow w;
  larkspire::testing::ConsoleCapture console;
  // Closing before any window exists still says so.
  w.controller->closeWindow();
  EXPECT_TRUE(console.contains("[OSCWindowController] Closed OSC Commands window"));
  EXPECT_FALSE(w.controller->oscWindow());
  w.controller->showWindow();
  w.controller->showWindow();
  auto opened = console.lines();
  EXPECT_EQ(
      std::count(opened.begin(), opened.end(), "[OSCWindowController] Opened draggable OSC Commands window"),
      1);
  OSCCommandWindow* window = w.controller->oscWindow();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->windowTitle(), "OSC Commands & Cues");
  EXPECT_EQ(window->minimumSize(), QSize(680, 480));
  EXPECT_FALSE(window->testAttribute(Qt::WA_QuitOnClose));
  EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(window->isVisible());

  // The close button hides the window; the filter survives.
  window->view()->selectFilter("Lighting");
  QCloseEvent spontaneous;
  QSpontaneKeyEvent::setSpontaneous(&spontaneous);     // as the window manager sends it
  static_cast<QObject*>(window)->event(&spontaneous);  // sendEvent would clear the flag
  EXPECT_FALSE(spontaneous.isAccepted());
  EXPECT_FALSE(window->isVisible());
  w.controller->toggleWindow();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(w.controller->oscWindow(), window);
  EXPECT_EQ(window->view()->selectedFilter(), "Lighting");

  // closeWindow hides after the current event.
  w.controller->toggleWindow();
  EXPECT_TRUE(window->isVisible());
  settle();
  EXPECT_FALSE(window->isVisible());

  // The frame was stored; a window made again gets its size back, centred on the screen.
  ASSERT_TRUE(w.windowStore.object(OSCCommandWindow::frameAutosaveName));
  w.controller->showWindow();
  window->resize(700, 500);
  settle();
  w.controller->closeWindow();
  settle();
  CommandWindow again;
  again.windowStore.set(OSCCommandWindow::frameAutosaveName,
                        *w.windowStore.object(OSCCommandWindow::frameAutosaveName));
  again.controller->showWindow();
  EXPECT_EQ(again.controller->oscWindow()->size(), QSize(700, 500));
}

// At its minimum size the window scrolls its content: the title, "Copy all", "Done" and the start
// of every address can be brought into it. At its first size the content stands centred.
TEST(OSCCommandWindow, ContentScrollsWhenTheWindowIsSmallerThanIt) {
  CommandWindow w;
  w.controller->showWindow();
  OSCCommandWindow* window = w.controller->oscWindow();
  OSCCommandsView* view = window->view();
  settle();
  const QRect firstView(view->mapTo(window, QPoint(0, 0)), view->size());
  EXPECT_EQ(firstView.center(), window->rect().center());
  EXPECT_EQ(view->size(), QSize(780, 640));

  window->resize(window->minimumSize());
  settle();
  ASSERT_EQ(window->size(), QSize(680, 480));
  auto* area =
      view->parentWidget() ? qobject_cast<QScrollArea*>(view->parentWidget()->parentWidget()) : nullptr;
  ASSERT_TRUE(area) << "the view does not scroll in its window";
  EXPECT_EQ(view->size(), QSize(780, 640));  // the view keeps its size
  const QRect inside = area->viewport()->rect();
  auto reachable = [&](QWidget* part) {
    area->ensureWidgetVisible(part, 0, 0);
    settle();
    return inside.contains(QRect(part->mapTo(area->viewport(), QPoint(0, 0)), part->size()));
  };
  EXPECT_TRUE(reachable(view->copyAllButton()));
  EXPECT_TRUE(reachable(view->doneButton()));
  // The view's top-left corner (the title) and the left end of the address column.
  area->horizontalScrollBar()->setValue(0);
  area->verticalScrollBar()->setValue(0);
  settle();
  EXPECT_EQ(view->mapTo(area->viewport(), QPoint(0, 0)), QPoint(0, 0));
  area->horizontalScrollBar()->setValue(area->horizontalScrollBar()->maximum());
  area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
  settle();
  EXPECT_EQ(view->mapTo(area->viewport(), QPoint(view->width(), view->height())),
            QPoint(inside.width(), inside.height()));
}

TEST(OSCCommandWindow, DoneAndReturnHideTheWindow) {
  CommandWindow w;
  w.controller->showWindow();
  OSCCommandWindow* window = w.controller->oscWindow();
  window->view()->doneButton()->click();
  settle();
  EXPECT_FALSE(window->isVisible());
  w.controller->showWindow();
  QTest::keyClick(window, Qt::Key_Return);
  settle();
  EXPECT_FALSE(window->isVisible());
}
