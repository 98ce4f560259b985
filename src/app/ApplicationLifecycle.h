#pragma once
#include <QObject>
#include <functional>
#include <memory>

class QApplication;
class QWidget;

namespace larkspire {

// The application's life: the dashboard comes to the front when launching has finished, the
// program quits when the dashboard closes (whatever other window is open), and on the way out the
// video outputs are shut down once (Syphon, then NDI: the scene manager's order).
class ApplicationLifecycle {
 public:
  explicit ApplicationLifecycle(std::function<void()> shutdownOutputs);

  // Connects the quit path of `app`.
  void install(QApplication& app);
  // Shows `window` as the frontmost window of an ordinary application.
  void showDashboard(QWidget& window);
  // Runs the output shutdown; a second call does nothing.
  void shutDownOutputsOnce();
  static constexpr bool quitsWhenTheLastWindowCloses() { return true; }

 private:
  std::function<void()> shutdownOutputs_;
  bool terminated_ = false;
  // Its connections end with this object.
  std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
};

}  // namespace larkspire
