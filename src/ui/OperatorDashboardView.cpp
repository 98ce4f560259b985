#include "ui/OperatorDashboardView.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/FaceTrackingState.h"
#include "scene/WireframeTrackerScene.h"
#include "ui/CoalescedRefresh.h"
#include "ui/DashboardHeaderBar.h"
#include "ui/LightingPanel.h"
#include "ui/OutputPanel.h"
#include "ui/SceneView.h"
#include "ui/SceneViewScheduler.h"
#include "ui/StageControlBar.h"
#include "ui/SymbolIcon.h"
#include "ui/TickScheduler.h"
#include "ui/TrackingPanel.h"
#include "ui/UIStyle.h"

namespace larkspire::ui {

namespace {

constexpr int64_t lowestCuePort = 1024;
constexpr int64_t highestCuePort = 65535;
constexpr int toolbarIconSize = 16;

QWidget* region(const char* name, const QColor& background, int fixedHeight = -1) {
  auto* widget = new QWidget;
  widget->setObjectName(QLatin1String(name));
  widget->setAutoFillBackground(true);
  QPalette p = widget->palette();
  p.setColor(QPalette::Window, background);
  widget->setPalette(p);
  if (fixedHeight > 0) widget->setFixedHeight(fixedHeight);
  return widget;
}

QWidget* divider() {
  return region("divider", color(NamedColor::gray, 0.3), 1);
}

// Spaces and tabs: the Unicode space separators and the tab, never line breaks.
bool isTrimmedSpace(QChar c) {
  return c == u'\t' || c.category() == QChar::Separator_Space;
}

// The popover that holds the lighting panel; closing it by a click elsewhere clears the flag.
class LightingPopover : public QFrame {
 public:
  LightingPopover(QWidget* parent, std::function<void()> hidden)
      : QFrame(parent, Qt::Popup), hidden_(std::move(hidden)) {
    // A click on the Lighting button while the popover is open only closes it.
    setAttribute(Qt::WA_NoMouseReplay);
    setFrameShape(QFrame::StyledPanel);
  }

 protected:
  void hideEvent(QHideEvent* event) override {
    QFrame::hideEvent(event);
    if (hidden_) hidden_();
  }

 private:
  std::function<void()> hidden_;
};

}  // namespace

std::optional<std::string> OperatorDashboardView::startupShowFromEnvironment() {
  const char* value = std::getenv("ZOL_TMP_SHOW");
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<int64_t> OperatorDashboardView::portFromText(const QString& text) {
  qsizetype begin = 0, end = text.size();
  while (begin < end && isTrimmedSpace(text[begin])) ++begin;
  while (end > begin && isTrimmedSpace(text[end - 1])) --end;
  qsizetype i = begin;
  bool negative = false;
  if (i < end && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  if (i == end) return std::nullopt;
  // Magnitudes up to 2^63 (the most negative value); anything longer is no number.
  uint64_t magnitude = 0;
  constexpr uint64_t limit = uint64_t{1} << 63;
  for (; i < end; ++i) {
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - u'0');
    if (magnitude > limit) return std::nullopt;
  }
  if (!negative && magnitude == limit) return std::nullopt;
  const int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (value < lowestCuePort || value > highestCuePort) return std::nullopt;
  return value;
}

OperatorDashboardView::OperatorDashboardView(FaceTrackingState& state, Services services, QWidget* parent)
    : QMainWindow(parent),
      state_(state),
      services_(std::move(services)),
      showLighting_(services_.startupShow && *services_.startupShow == "lighting"),
      oscPortText_(QString::number(state.oscPort())) {
  setWindowTitle(QStringLiteral("Larkspire"));
  setMinimumSize(minimumWidth, minimumHeight);
  buildToolbar();
  setCentralWidget(buildFrame());
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect available = screen->availableGeometry();
    const QSize size = QSize(1280, 800).boundedTo(available.size()).expandedTo(minimumSize());
    resize(size);
    move(available.center() - QPoint(size.width() / 2, size.height() / 2));
  }

  auto interval = TickScheduler::defaultInterval;
  scheduler_ = std::make_unique<TickScheduler>([this] { tick(); }, services_.clock, interval);
  refresh_ = new CoalescedRefresh([this] { refresh(); }, this);
  modelSubscription_ =
      state_.characterModel.subscribe([this](const CharacterModelType&) { refresh_->request(); });
  refresh();
}

OperatorDashboardView::~OperatorDashboardView() {
  scheduler_->stop();
}

void OperatorDashboardView::buildToolbar() {
  auto* bar = new QToolBar(QStringLiteral("Toolbar"), this);
  bar->setMovable(false);
  bar->setFloatable(false);
  bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  bar->setIconSize(QSize(toolbarIconSize, toolbarIconSize));
  const QColor toolbarInk = white(0.85);
  auto* spacer = new QWidget;
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  bar->addWidget(spacer);  // the items sit at the trailing end

  bar->addWidget(plainLabel(QStringLiteral("Model "), systemFont(12), toolbarInk));
  picker_ = new QComboBox;
  picker_->setFixedWidth(150);
  picker_->setToolTip(QStringLiteral("Select 3D Character Model (Theatrical Mask or Cartoon Ghost)"));
  picker_->setFocusPolicy(Qt::NoFocus);
  for (CharacterModelType model : charactermodel::allCases())
    picker_->addItem(qs(std::string(charactermodel::displayName(model))));
  // The operator's choice only: showing the state's value never writes it back.
  connect(picker_, &QComboBox::activated, this, [this](int index) {
    if (index < 0 || index >= static_cast<int>(charactermodel::allCases().size())) return;
    state_.characterModel = charactermodel::allCases()[static_cast<std::size_t>(index)];
  });
  bar->addWidget(picker_);

  lightingButton_ = new QToolButton;
  lightingButton_->setText(QStringLiteral("Lighting"));
  lightingButton_->setIcon(symbolIcon("lightbulb", toolbarInk, toolbarIconSize));
  lightingButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  lightingButton_->setToolTip(QStringLiteral("Lighting options"));
  connect(lightingButton_, &QToolButton::clicked, this, [this] { setShowLighting(!showLighting_); });
  bar->addWidget(lightingButton_);

  commandButton_ = new QToolButton;
  commandButton_->setText(QStringLiteral("OSC Commands"));
  commandButton_->setIcon(symbolIcon("list.bullet.rectangle", toolbarInk, toolbarIconSize));
  commandButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  commandButton_->setToolTip(QStringLiteral("List of OSC commands and movement cues"));
  // Only ever opens or brings forward the window; the menu item toggles it.
  connect(commandButton_, &QToolButton::clicked, this, [this] {
    if (services_.showCommandWindow) services_.showCommandWindow();
  });
  bar->addWidget(commandButton_);
  addToolBar(Qt::TopToolBarArea, bar);
}

QWidget* OperatorDashboardView::buildFrame() {
  auto* frame = new QWidget;
  auto* column = new QVBoxLayout(frame);
  column->setSpacing(0);
  column->setContentsMargins(0, 0, 0, 0);

  auto* header = region("headerBar", white(0.12));
  auto* headerLayout = new QVBoxLayout(header);
  headerLayout->setContentsMargins(16, 10, 16, 10);
  headerBar_ = new DashboardHeaderBar(state_);
  headerLayout->addWidget(headerBar_);
  column->addWidget(header);
  column->addWidget(divider());

  auto* panels = region("panels", Qt::black);
  auto* row = new QHBoxLayout(panels);
  row->setSpacing(2);
  row->setContentsMargins(0, 0, 0, 0);
  WireframeTrackerScene& wireframe =
      services_.wireframe ? *services_.wireframe : WireframeTrackerScene::shared();
  trackingPanel_ = new TrackingPanel(state_, wireframe, services_.sceneViews);
  trackingPanel_->onToggleMeters = [this] { setMetersExpanded(!metersExpanded_); };
  outputPanel_ =
      new OutputPanel(state_, services_.characterScene, services_.characterCamera, services_.sceneViews);
  // A click on a panel takes the keyboard from the cue-port field, so that Space recentres.
  trackingPanel_->setFocusPolicy(Qt::ClickFocus);
  outputPanel_->setFocusPolicy(Qt::ClickFocus);
  row->addWidget(trackingPanel_, 1);
  row->addWidget(outputPanel_, 1);
  column->addWidget(panels, 1);

  column->addWidget(divider());
  StageControlBar::Actions actions;
  actions.toggleProjector = [this] {
    if (services_.toggleProjector) services_.toggleProjector();
  };
  actions.portTextEdited = [this](const QString& text) { oscPortText_ = text; };
  actions.applyPort = [this] { applyOSCPort(); };
  stageBar_ = new StageControlBar(state_, std::move(actions));
  stageBar_->setPortText(oscPortText_);
  column->addWidget(stageBar_);
  return frame;
}

void OperatorDashboardView::refresh() {
  const auto& cases = charactermodel::allCases();
  const auto it = std::find(cases.begin(), cases.end(), state_.characterModel());
  QSignalBlocker blocker(picker_);
  picker_->setCurrentIndex(it == cases.end() ? -1 : static_cast<int>(it - cases.begin()));
}

void OperatorDashboardView::setShowLighting(bool show) {
  if (show == showLighting_ && (show == (popover_ != nullptr))) return;
  showLighting_ = show;
  if (show) {
    openLightingPopover();
  } else if (popover_) {
    popover_->hide();
  }
}

void OperatorDashboardView::openLightingPopover() {
  if (popover_) return;
  // A fresh panel at every showing: it keeps nothing between them.
  auto* popover = new LightingPopover(this, [this] {
    showLighting_ = false;
    if (popover_) popover_->deleteLater();
    popover_ = nullptr;
    lightingPanel_ = nullptr;
  });
  auto* layout = new QVBoxLayout(popover);
  layout->setContentsMargins(0, 0, 0, 0);
  lightingPanel_ = new LightingPanelView(state_, popover);
  layout->addWidget(lightingPanel_);
  popover_ = popover;
  popover->adjustSize();
  placeLightingPopover();
  popover->show();
  // Placed again with the size it has on screen, which showing settles.
  placeLightingPopover();
}

void OperatorDashboardView::placeLightingPopover() {
  if (!popover_) return;
  // Under the button, its arrow side on the button's bottom edge.
  const QPoint anchor =
      lightingButton_->mapToGlobal(QPoint(lightingButton_->width() / 2, lightingButton_->height()));
  const QSize size = popover_->size();
  QPoint at(anchor.x() - size.width() / 2, anchor.y());
  // Kept on the screen, as the platform keeps its popovers: the button sits near the window's
  // right edge, and a dashboard against the screen's edge would otherwise lose the values and
  // the Reset button past it.
  QScreen* screen = QGuiApplication::screenAt(anchor);
  if (!screen) screen = this->screen();
  if (screen) {
    const QRect area = screen->availableGeometry();
    at.setX(std::max(area.left(), std::min(at.x(), area.right() + 1 - size.width())));
    at.setY(std::max(area.top(), std::min(at.y(), area.bottom() + 1 - size.height())));
  }
  popover_->move(at);
}

void OperatorDashboardView::setMetersExpanded(bool expanded) {
  metersExpanded_ = expanded;
  trackingPanel_->setMetersExpanded(expanded);
}

void OperatorDashboardView::setOSCPortText(const QString& text) {
  oscPortText_ = text;
  stageBar_->setPortText(text);
}

void OperatorDashboardView::applyOSCPort() {
  if (const std::optional<int64_t> port = portFromText(oscPortText_)) {
    state_.oscPort = *port;  // stored; the field keeps the text as typed
    if (services_.startCueServer) services_.startCueServer();
    return;
  }
  setOSCPortText(QString::number(state_.oscPort()));
}

void OperatorDashboardView::tick() {
  // The budget the views may use ends at the next deadline of the grid.
  services_.tick.run(scheduler_->nextDeadline() + TickScheduler::defaultInterval);
}

void OperatorDashboardView::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  scheduler_->start();  // from the first show on, also while minimised or covered
  // After the window has come to the front, so that the command window lands above it.
  if (services_.startupShow && *services_.startupShow == "osc" && services_.showCommandWindow)
    QTimer::singleShot(0, this, [this] { services_.showCommandWindow(); });
  if (!shownBefore_) {
    shownBefore_ = true;
    // The popover opens once the window is on screen, so that it can be placed under its button.
    if (showLighting_) QTimer::singleShot(0, this, [this] { openLightingPopover(); });
  }
}

// The popover goes with its button. A window manager places the window (and adds its frame) after
// the window has been shown, so a popover opened at start learns its final place only here.
void OperatorDashboardView::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  placeLightingPopover();
}

void OperatorDashboardView::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  placeLightingPopover();
}

void OperatorDashboardView::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  if (event->isAccepted() && services_.closed) services_.closed();
}

}  // namespace larkspire::ui
