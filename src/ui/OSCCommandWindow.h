#pragma once
#include <QWidget>
#include <functional>

#include "ui/OSCCommandsView.h"

namespace larkspire {
class Defaults;
}

namespace larkspire::ui {

// The floating window around the command list. Its close button only hides it (the window and
// its view live for the rest of the run), it never keeps the program from quitting, and its frame
// is kept in the settings store under "Larkspire_OSCCommandsWindow".
class OSCCommandWindow : public QWidget {
 public:
  static constexpr const char* frameAutosaveName = "Larkspire_OSCCommandsWindow";
  static constexpr int initialWidth = 840;
  static constexpr int initialHeight = 680;
  static constexpr int minimumWidth = 680;
  static constexpr int minimumHeight = 480;

  OSCCommandWindow(OSCCommandsView::Services services, Defaults& store, QWidget* parent = nullptr);
  OSCCommandsView* view() const { return view_; }
  // Shown, and not minimised.
  bool isShownToOperator() const { return isVisible() && !isMinimized(); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void saveFrame();

  Defaults& store_;
  OSCCommandsView* view_;
  bool restoring_ = true;
};

}  // namespace larkspire::ui
