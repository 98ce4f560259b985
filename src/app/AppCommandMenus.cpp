#include "app/AppCommandMenus.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

#include "core/FaceTrackingState.h"

namespace larkspire {

namespace {

struct Item {
  const char* title;  // nullptr: a separator
  const char* shortcut;
  std::function<void()> AppCommandMenus::Actions::*action;
};

void addMenu(QMenuBar& bar, const char* title, std::initializer_list<Item> items,
             const AppCommandMenus::Actions& actions) {
  QMenu* menu = bar.addMenu(QString::fromUtf8(title));
  for (const Item& item : items) {
    if (!item.title) {
      menu->addSeparator();
      continue;
    }
    // The menus have no mnemonics: every "&" of a title is shown as written ("&&" in Qt's text).
    QAction* action = menu->addAction(QString::fromUtf8(item.title).replace(u'&', QStringLiteral("&&")));
    if (item.shortcut) {
      action->setShortcut(QKeySequence(QString::fromUtf8(item.shortcut)));
      action->setShortcutContext(Qt::ApplicationShortcut);
    }
    const std::function<void()>& run = actions.*(item.action);
    action->setEnabled(static_cast<bool>(run));
    if (run) QObject::connect(action, &QAction::triggered, action, [run] { run(); });
  }
}

}  // namespace

AppCommandMenus::Actions AppCommandMenus::forState(FaceTrackingState& state,
                                                   std::function<void()> toggleProjectorFullscreen,
                                                   std::function<void()> toggleCommandWindow) {
  Actions a;
  a.recentreNeutralPose = [&state] { state.recentreNeutralPose(); };
  a.resetCalibration = [&state] { state.resetCalibration(); };
  a.toggleProjectorFullscreen = std::move(toggleProjectorFullscreen);
  // The outputs follow the switch at the next tick.
  a.toggleSyphonOutput = [&state] { state.isSyphonActive = !state.isSyphonActive(); };
  // Both are stored at once; the cue switch also starts or stops the cue server.
  a.toggleNDIOutput = [&state] { state.isNDIActive = !state.isNDIActive(); };
  a.toggleOSCCues = [&state] { state.isOSCEnabled = !state.isOSCEnabled(); };
  a.toggleCommandWindow = std::move(toggleCommandWindow);
  return a;
}

void AppCommandMenus::install(QMenuBar& bar, const Actions& actions) {
  addMenu(bar, "Stage Control",
          {{"Recentre Neutral Pose", "Ctrl+R", &Actions::recentreNeutralPose},
           {"Reset Calibration", nullptr, &Actions::resetCalibration},
           {nullptr, nullptr, nullptr},
           {"Toggle Fullscreen Projector", "Ctrl+P", &Actions::toggleProjectorFullscreen},
           {"Toggle Syphon Output", nullptr, &Actions::toggleSyphonOutput},
           {"Toggle NDI Output", nullptr, &Actions::toggleNDIOutput},
           {"Toggle OSC Cues", nullptr, &Actions::toggleOSCCues}},
          actions);
  addMenu(bar, "Window", {{"OSC Commands & Cues", "Ctrl+O", &Actions::toggleCommandWindow}}, actions);
}

QAction* AppCommandMenus::find(QMenuBar& bar, const char* menu, const char* title) {
  for (QAction* top : bar.actions()) {
    if (top->text() != QString::fromUtf8(menu) || !top->menu()) continue;
    for (QAction* item : top->menu()->actions())
      if (item->iconText() == QString::fromUtf8(title)) return item;
  }
  return nullptr;
}

}  // namespace larkspire
