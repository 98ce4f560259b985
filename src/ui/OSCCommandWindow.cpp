#include "ui/OSCCommandWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWindow>

#include "platform/Defaults.h"

namespace larkspire::ui {

OSCCommandWindow::OSCCommandWindow(OSCCommandsView::Services services, Defaults& store, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint), store_(store) {
  setAttribute(Qt::WA_QuitOnClose, false);  // closing the dashboard quits, whatever is open
  setWindowTitle(QStringLiteral("OSC Commands & Cues"));
  setMinimumSize(minimumWidth, minimumHeight);
  setGeometry(120, 120, initialWidth, initialHeight);
  // The view keeps its own size: centred while the window is larger, scrolled while it is smaller
  // (its minimum is below the view's size).
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setAlignment(Qt::AlignCenter);
  scroll->setWidgetResizable(false);
  scroll->setBackgroundRole(QPalette::Window);
  view_ = new OSCCommandsView(std::move(services));
  scroll->setWidget(view_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll);

  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    connect(shortcut, &QShortcut::activated, view_, [this] { view_->doneButton()->click(); });
  }

  // A stored frame gives its size back (clamped to the screen); the window is then centred.
  if (auto stored = store_.object(frameAutosaveName)) {
    if (const auto* bytes = stored->as<DefaultsValue::Bytes>())
      restoreGeometry(
          QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size())));
  }
  QSize size = this->size();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect available = screen->availableGeometry();
    size = size.boundedTo(available.size()).expandedTo(minimumSize());
    resize(size);
    move(available.center() - QPoint(size.width() / 2, size.height() / 2));
  }
  restoring_ = false;
}

void OSCCommandWindow::closeEvent(QCloseEvent* event) {
  // The window manager's close button hides the window; a close that the program itself asks
  // for (quitting) goes through, so the window never vetoes the end of the program.
  if (event->spontaneous()) {
    hide();
    event->ignore();
    return;
  }
  event->accept();
}

void OSCCommandWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  saveFrame();
}

void OSCCommandWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  saveFrame();
}

void OSCCommandWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  saveFrame();
}

void OSCCommandWindow::mousePressEvent(QMouseEvent* event) {
  // Movable by its background.
  if (event->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
  QWidget::mousePressEvent(event);
}

void OSCCommandWindow::saveFrame() {
  if (restoring_) return;
  const QByteArray geometry = saveGeometry();
  DefaultsValue::Bytes bytes(geometry.begin(), geometry.end());
  if (auto stored = store_.object(frameAutosaveName); stored && *stored == DefaultsValue(bytes)) return;
  store_.set(frameAutosaveName, std::move(bytes));
}

}  // namespace larkspire::ui
