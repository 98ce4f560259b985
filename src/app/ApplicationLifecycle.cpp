#include "app/ApplicationLifecycle.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>

namespace larkspire {

ApplicationLifecycle::ApplicationLifecycle(std::function<void()> shutdownOutputs)
    : shutdownOutputs_(std::move(shutdownOutputs)) {}

void ApplicationLifecycle::install(QApplication& app) {
  app.setQuitOnLastWindowClosed(quitsWhenTheLastWindowCloses());
  QObject::connect(&app, &QCoreApplication::aboutToQuit, context_.get(), [this] { shutDownOutputsOnce(); });
}

void ApplicationLifecycle::showDashboard(QWidget& window) {
  window.show();
  // Without a window system there is nothing to come in front of.
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
  window.raise();
  window.activateWindow();
}

void ApplicationLifecycle::shutDownOutputsOnce() {
  if (terminated_) return;
  terminated_ = true;
  if (shutdownOutputs_) shutdownOutputs_();
}

}  // namespace larkspire
