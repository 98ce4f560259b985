#include "ui/OSCCommandsView.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "core/FaceTrackingState.h"
#include "core/cues/CharacterAnimationController.h"
#include "core/network/OSCCommandCatalog.h"
#include "ui/CoalescedRefresh.h"
#include "ui/RoundedBox.h"
#include "ui/UIStyle.h"

namespace larkspire::ui {

struct OSCCommandsView::Subscriptions {
  Signal<int64_t>::Subscription port;
  Signal<bool>::Subscription enabled;
  Signal<std::string>::Subscription status;
  Signal<CharacterModelType>::Subscription model;
  Signal<std::string>::Subscription lastCommand;
  Signal<std::optional<AnimationCue>>::Subscription cue;
  Signal<std::string>::Subscription cueName;
};

namespace {

constexpr std::size_t copiedTextLimit = 40;

QString upper(const std::string& text) {
  return qs(text).toUpper();
}

QFrame* divider(double opacity) {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::NoFrame);
  line->setFixedHeight(1);
  line->setAutoFillBackground(true);
  QPalette p = line->palette();
  p.setColor(QPalette::Window, color(NamedColor::gray, opacity));
  line->setPalette(p);
  return line;
}

QPushButton* smallButton(const QString& title) {
  auto* button = new QPushButton(title);
  button->setFont(systemFont(10));
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

// A background of one colour with rounded corners for a plain label (badges, chips).
QString pillStyle(const QColor& text, const QColor& fill, int padH, int padV, int radius, bool bold,
                  int size) {
  return QStringLiteral(
             "QPushButton, QLabel { color: rgba(%1,%2,%3,%4); background: rgba(%5,%6,%7,%8); "
             "padding: %9px %10px; border: none; border-radius: %11px; font-size: %12px; font-weight: %13; }")
      .arg(text.red())
      .arg(text.green())
      .arg(text.blue())
      .arg(text.alphaF())
      .arg(fill.red())
      .arg(fill.green())
      .arg(fill.blue())
      .arg(fill.alphaF())
      .arg(padV)
      .arg(padH)
      .arg(radius)
      .arg(size)
      .arg(bold ? 700 : 400);
}

QString hintText(int index, int64_t port) {
  const std::string p = std::to_string(port);  // plain digits, never grouped
  if (index == 0)
    return qs("Send to UDP port " + p + " on this Mac (127.0.0.1), or this Mac's IP from another machine.");
  return qs("QLab: Network cue, Custom OSC (UDP) patch, destination 127.0.0.1 port " + p +
            ". UK English spelling is canonical (e.g. centre, colour); legacy US aliases are also accepted.");
}

}  // namespace

std::vector<std::string> OSCCommandsView::visibleGroups(std::string_view filter, CharacterModelType model) {
  const auto& groups = OSCCommandCatalog::groups();
  std::vector<std::string> out;
  if (filter == "All") return {groups.begin(), groups.end()};
  if (filter == "Active Mask Only") {
    const std::string_view own =
        model == CharacterModelType::cartoonGhost ? "Ghost Animations" : "Mask Gestures";
    for (const std::string& g : groups)
      if (g.find(own) != std::string::npos) out.push_back(g);
    for (const std::string& g : groups)
      if (g.find("Ghost Animations") == std::string::npos && g.find("Mask Gestures") == std::string::npos)
        out.push_back(g);
    return out;
  }
  for (const std::string& g : groups)
    if (g.find(filter) != std::string::npos) out.push_back(g);
  return out;
}

bool OSCCommandsView::isGroupActiveModel(std::string_view group, CharacterModelType model) {
  return (group.find("Ghost") != std::string_view::npos && model == CharacterModelType::cartoonGhost) ||
         (group.find("Mask Gestures") != std::string_view::npos &&
          model == CharacterModelType::theatricalMask);
}

std::string OSCCommandsView::allAsText() {
  std::string text;
  for (const std::string& group : OSCCommandCatalog::groups()) {
    if (!text.empty()) text += "\n\n";
    text += "# " + group + "\n";
    bool first = true;
    for (const OSCCommand& command : OSCCommandCatalog::commands(group)) {
      if (!first) text += "\n";
      first = false;
      text += command.address + "  [" + command.arguments + "]  " + command.summary;
    }
  }
  return text;
}

QString OSCCommandsView::aliasLines(const std::vector<std::string>& aliases, const QFontMetrics& metrics,
                                    int width) {
  if (aliases.empty()) return {};
  // Line breaks only between aliases: a word wrap would also break inside an address (after a
  // "/"). An alias wider than the column alone keeps a line of its own.
  QStringList lines{QStringLiteral("aliases: ") + qs(aliases.front())};
  for (std::size_t i = 1; i < aliases.size(); ++i) {
    const QString alias = qs(aliases[i]);
    const QString joined = lines.back() + QStringLiteral(", ") + alias;
    // A line that another follows ends in the comma.
    if (metrics.horizontalAdvance(i + 1 < aliases.size() ? joined + u',' : joined) <= width)
      lines.back() = joined;
    else
      lines.push_back(alias);
  }
  return lines.join(QStringLiteral(",\n"));
}

std::string OSCCommandsView::copiedText(const std::string& copied) {
  // Characters, not bytes: the limit is what the operator sees.
  return "Copied " +
         (qs(copied).size() <= static_cast<qsizetype>(copiedTextLimit) ? copied : std::string("list"));
}

OSCCommandsView::OSCCommandsView(Services services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), subscriptions_(std::make_unique<Subscriptions>()) {
  setFixedSize(viewWidth, viewHeight);
  auto* column = new QVBoxLayout(this);
  column->setSpacing(10);
  column->setContentsMargins(16, 16, 16, 16);

  // Header.
  auto* header = new QHBoxLayout;
  header->addWidget(
      plainLabel(QStringLiteral("OSC COMMANDS & MOVEMENT CUES"), monospacedFont(13, Weight::bold), white(1)));
  header->addStretch(1);
  copyAll_ = smallButton(QStringLiteral("Copy all"));
  connect(copyAll_, &QPushButton::clicked, this, [this] { copy(allAsText()); });
  header->addWidget(copyAll_);
  done_ = smallButton(QStringLiteral("Done"));
  done_->setDefault(true);
  connect(done_, &QPushButton::clicked, this, [this] {
    if (services_.closeWindow) services_.closeWindow();
  });
  header->addWidget(done_);
  column->addLayout(header);

  // Information block.
  auto* info = new QVBoxLayout;
  info->setSpacing(5);
  auto* box = new RoundedBox(white(1, 0.04), 6);
  auto* boxRow = new QHBoxLayout(box);
  boxRow->setContentsMargins(8, 8, 8, 8);
  auto* hintColumn = new QVBoxLayout;
  hintColumn->setSpacing(2);
  hints_[0] = plainLabel(QString(), systemFont(11), white(1));
  hints_[1] = plainLabel(QString(), systemFont(10), color(NamedColor::gray));
  for (QLabel* hint : hints_) {
    hint->setWordWrap(true);
    hintColumn->addWidget(hint);
  }
  boxRow->addLayout(hintColumn, 1);
  enable_ = new QCheckBox(QStringLiteral("Enable OSC Cues"));
  enable_->setFont(systemFont(11, Weight::semibold));
  enable_->setFocusPolicy(Qt::NoFocus);
  // `clicked` is the operator's; refreshes set the box under a signal blocker.
  connect(enable_, &QCheckBox::clicked, this, [this](bool on) { services_.state.isOSCEnabled = on; });
  boxRow->addWidget(enable_, 0, Qt::AlignVCenter);
  info->addWidget(box);
  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(12);
  status_ = plainLabel(QString(), monospacedFont(10), color(NamedColor::orange));
  activeCharacter_ = plainLabel(QString(), systemFont(10, Weight::semibold), color(NamedColor::cyan));
  statusRow->addWidget(status_);
  statusRow->addWidget(activeCharacter_);
  statusRow->addStretch(1);
  info->addLayout(statusRow);
  column->addLayout(info);

  // Playing banner.
  banner_ = new RoundedBox(color(NamedColor::yellow, 0.15), 6);
  auto* bannerRow = new QHBoxLayout(banner_);
  bannerRow->setContentsMargins(10, 6, 10, 6);
  bannerRow->addWidget(plainLabel(QStringLiteral("\u25B6") /* the film symbol: a glyph every font has */,
                                  systemFont(11), color(NamedColor::yellow)));
  playing_ = plainLabel(QString(), monospacedFont(11, Weight::bold), color(NamedColor::yellow));
  bannerRow->addWidget(playing_);
  bannerRow->addStretch(1);
  auto* returnButton = smallButton(QStringLiteral("Graceful Return to Live"));
  connect(returnButton, &QPushButton::clicked, this, [this] {
    services_.player.reset(true, services_.now());
    refresh();
  });
  bannerRow->addWidget(returnButton);
  banner_->hide();
  column->addWidget(banner_);

  // Filter chips.
  auto* chipRow = new QHBoxLayout;
  chipRow->setSpacing(8);
  for (std::string_view name : filters) {
    auto* chip = new QPushButton(qs(std::string(name)));
    chip->setFlat(true);
    chip->setFocusPolicy(Qt::NoFocus);
    connect(chip, &QPushButton::clicked, this, [this, name] { selectFilter(name); });
    chipRow->addWidget(chip);
    chips_.emplace_back(std::string(name), chip);
  }
  chipRow->addStretch(1);
  column->addLayout(chipRow);
  column->addWidget(divider(0.3));

  // The command list.
  list_ = new QScrollArea;
  list_->setWidgetResizable(true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  listContent_ = new QWidget;
  listLayout_ = new QVBoxLayout(listContent_);
  listLayout_->setSpacing(14);
  listLayout_->setContentsMargins(0, 0, 8, 0);
  list_->setWidget(listContent_);
  column->addWidget(list_, 1);

  // Footer.
  auto* footer = new QHBoxLayout;
  lastReceived_ = plainLabel(QString(), monospacedFont(10), color(NamedColor::gray));
  lastReceived_->setWordWrap(false);
  footer->addWidget(lastReceived_, 1);
  copiedLabel_ = plainLabel(QString(), systemFont(10), color(NamedColor::green));
  copiedLabel_->hide();
  footer->addWidget(copiedLabel_);
  column->addLayout(footer);

  refresh_ = new CoalescedRefresh([this] { refresh(); }, this);
  auto request = [this](const auto&) { refresh_->request(); };
  FaceTrackingState& s = services_.state;
  subscriptions_->port = s.oscPort.subscribe(request);
  subscriptions_->enabled = s.isOSCEnabled.subscribe(request);
  subscriptions_->status = s.oscStatus.subscribe(request);
  subscriptions_->model = s.characterModel.subscribe(request);
  subscriptions_->lastCommand = s.lastQLabCommand.subscribe(request);
  subscriptions_->cue = services_.player.activeCue.subscribe(request);
  subscriptions_->cueName = services_.player.activeCueName.subscribe(request);
  refresh();
}

OSCCommandsView::~OSCCommandsView() = default;

std::vector<std::string> OSCCommandsView::visibleGroups() const {
  return visibleGroups(selectedFilter_, services_.state.characterModel());
}

void OSCCommandsView::copy(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(qs(text));
  copied_ = text;
  refresh();
}

void OSCCommandsView::selectFilter(std::string_view name) {
  selectedFilter_ = std::string(name);
  refresh();
}

QPushButton* OSCCommandsView::filterButton(std::string_view name) const {
  for (const auto& [chipName, chip] : chips_)
    if (chipName == name) return chip;
  return nullptr;
}

QPushButton* OSCCommandsView::testButton(std::string_view address) const {
  for (const CommandRow& row : rows_)
    if (row.address == address) return row.test;
  return nullptr;
}

QPushButton* OSCCommandsView::copyButton(std::string_view address) const {
  for (const CommandRow& row : rows_)
    if (row.address == address) return row.copy;
  return nullptr;
}

QWidget* OSCCommandsView::playingBanner() const {
  return banner_;
}

std::vector<std::pair<std::string, bool>> OSCCommandsView::listedGroups() const {
  return listed_;
}

void OSCCommandsView::refreshNow() {
  refresh_->flush();
}

void OSCCommandsView::refresh() {
  const FaceTrackingState& s = services_.state;
  for (int i = 0; i < 2; ++i) hints_[static_cast<std::size_t>(i)]->setText(hintText(i, s.oscPort()));
  {
    QSignalBlocker blocker(enable_);
    enable_->setChecked(s.isOSCEnabled());
  }
  const std::string& status = s.oscStatus();
  status_->setText(qs(status));
  const NamedColor statusColor = !s.isOSCEnabled()                               ? NamedColor::orange
                                 : status.find("listening") != std::string::npos ? NamedColor::green
                                                                                 : NamedColor::red;
  setTextColor(status_, color(statusColor));
  activeCharacter_->setText(
      qs(std::string("\u2022 Active Character: ") +
         (s.characterModel() == CharacterModelType::cartoonGhost ? "Cartoon Ghost" : "Theatrical Mask")));

  const bool cuePlaying = services_.player.activeCue().has_value();
  banner_->setVisible(cuePlaying);
  if (cuePlaying) playing_->setText(qs("Playing: " + services_.player.activeCueName()));

  for (const auto& [name, chip] : chips_) {
    const bool selected = name == selectedFilter_;
    chip->setStyleSheet(pillStyle(selected ? color(NamedColor::cyan) : white(1),
                                  selected ? color(NamedColor::cyan, 0.25) : color(NamedColor::gray, 0.15), 8,
                                  4, 4, selected, 10));
  }

  // The list holds 40 rows: it is rebuilt only when what it shows changes, never on tracking.
  if (!listedModel_ || *listedModel_ != s.characterModel() || listedFilter_ != selectedFilter_) rebuildList();

  lastReceived_->setText(qs("Last received: " + s.lastQLabCommand()));
  copiedLabel_->setVisible(copied_.has_value());
  if (copied_) copiedLabel_->setText(qs(copiedText(*copied_)));
}

void OSCCommandsView::rebuildList() {
  const CharacterModelType model = services_.state.characterModel();
  const bool otherFilter = listedFilter_ != selectedFilter_;
  listedModel_ = model;
  listedFilter_ = selectedFilter_;
  rows_.clear();
  listed_.clear();
  while (QLayoutItem* item = listLayout_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  // Another filter shows its list from the top, its first group header in view.
  if (otherFilter) list_->verticalScrollBar()->setValue(0);
  for (const std::string& title : visibleGroups(selectedFilter_, model)) {
    auto* block = new QWidget;
    auto* blockColumn = new QVBoxLayout(block);
    blockColumn->setSpacing(6);
    blockColumn->setContentsMargins(0, 0, 0, 0);
    auto* headerRow = new QHBoxLayout;
    headerRow->addWidget(plainLabel(upper(title), monospacedFont(10, Weight::bold), color(NamedColor::cyan)));
    const bool active = isGroupActiveModel(title, model);
    if (active) {
      auto* badge = plainLabel(QStringLiteral("ACTIVE CHARACTER"), systemFont(8, Weight::bold),
                               color(NamedColor::green));
      badge->setStyleSheet(
          pillStyle(color(NamedColor::green), color(NamedColor::green, 0.2), 6, 2, 4, true, 8));
      headerRow->addWidget(badge);
    }
    headerRow->addStretch(1);
    blockColumn->addLayout(headerRow);
    for (const OSCCommand& command : OSCCommandCatalog::commands(title)) {
      blockColumn->addWidget(commandRow(command));
      blockColumn->addWidget(divider(0.35));
    }
    listLayout_->addWidget(block);
    listed_.emplace_back(title, active);
  }
  listLayout_->addStretch(1);
}

QWidget* OSCCommandsView::commandRow(const OSCCommand& command) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  layout->setAlignment(Qt::AlignTop);

  auto* left = new QWidget;
  left->setFixedWidth(addressColumnWidth);
  auto* leftColumn = new QVBoxLayout(left);
  leftColumn->setContentsMargins(0, 0, 0, 0);
  leftColumn->setSpacing(2);
  auto* address = plainLabel(qs(command.address), monospacedFont(11, Weight::semibold), white(1));
  address->setTextInteractionFlags(Qt::TextSelectableByMouse);
  leftColumn->addWidget(address);
  auto* arguments = plainLabel(qs(command.arguments), systemFont(10), color(NamedColor::orange));
  arguments->setWordWrap(true);
  leftColumn->addWidget(arguments);
  if (!command.aliases.empty()) {
    const QFont font = systemFont(9);
    leftColumn->addWidget(plainLabel(aliasLines(command.aliases, QFontMetrics(font), addressColumnWidth),
                                     font, color(NamedColor::gray)));
  }
  layout->addWidget(left, 0, Qt::AlignTop);

  auto* summary = plainLabel(qs(command.summary), systemFont(11), white(1));
  summary->setWordWrap(true);
  summary->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(summary, 1, Qt::AlignTop);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(6);
  auto* test = smallButton(QStringLiteral("Test"));
  const std::string canonical = command.address;
  connect(test, &QPushButton::clicked, this, [this, canonical] {
    if (services_.dispatch) services_.dispatch(OSCMessage(canonical));
  });
  auto* copyRow = smallButton(QStringLiteral("Copy"));
  connect(copyRow, &QPushButton::clicked, this, [this, canonical] { copy(canonical); });
  buttons->addWidget(test);
  buttons->addWidget(copyRow);
  layout->addLayout(buttons);
  layout->setAlignment(buttons, Qt::AlignTop);
  rows_.push_back({canonical, test, copyRow});
  return row;
}

}  // namespace larkspire::ui
