#include "App/AppDelegate.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>

namespace larkspire {

AppDelegate::AppDelegate(std::function<void()> shutdownOutputs)
    : shutdownOutputs_(std::move(shutdownOutputs)) {}

void AppDelegate::install(QApplication& app) {
  app.setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
  QObject::connect(&app, &QCoreApplication::aboutToQuit, context_.get(),
                   [this] { applicationWillTerminate(); });
}

void AppDelegate::applicationDidFinishLaunching(QWidget& window) {
  window.show();
  // Without a window system there is nothing to come in front of.
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
  window.raise();
  window.activateWindow();
}

void AppDelegate::applicationWillTerminate() {
  if (terminated_) return;
  terminated_ = true;
  if (shutdownOutputs_) shutdownOutputs_();
}

}  // namespace larkspire
