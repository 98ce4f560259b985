#include "app/ApplicationLifecycle.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>

namespace larkspire {

ApplicationLifecycle::ApplicationLifecycle(std::function<void()> shutdownOutputs)
    : shutdownOutputs_(std::move(shutdownOutputs)) {}

void ApplicationLifecycle::install(QApplication& app) {
  app.setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
  QObject::connect(&app, &QCoreApplication::aboutToQuit, context_.get(),
                   [this] { applicationWillTerminate(); });
}

void ApplicationLifecycle::applicationDidFinishLaunching(QWidget& window) {
  window.show();
  // Without a window system there is nothing to come in front of.
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
  window.raise();
  window.activateWindow();
}

void ApplicationLifecycle::applicationWillTerminate() {
  if (terminated_) return;
  terminated_ = true;
  if (shutdownOutputs_) shutdownOutputs_();
}

}  // namespace larkspire
