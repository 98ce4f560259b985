#include "ui/BlendshapeMeters.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/ARKitBlendShape.h"
#include "core/FaceTrackingState.h"
#include "ui/CoalescedRefresh.h"
#include "ui/ElidedLabel.h"
#include "ui/MeterBar.h"

namespace larkspire::ui {

namespace {

struct PrefixColor {
  std::string_view prefix;
  NamedColor color;
};

// First match wins.
constexpr std::array<PrefixColor, 5> prefixColors = {{
    {"jaw", NamedColor::green},
    {"mouth", NamedColor::cyan},
    {"tongue", NamedColor::cyan},
    {"brow", NamedColor::yellow},
    {"eye", NamedColor::orange},
}};

template <class Map>
float valueOr0(const Map& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? 0.0f : it->second;
}

// A scroll list as high as its rows, but never above the cap.
class CappedScrollArea : public QScrollArea {
 public:
  explicit CappedScrollArea(int cap) : cap_(cap) {}
  QSize sizeHint() const override {
    const QSize content = widget() ? widget()->sizeHint() : QSize();
    const int bar = verticalScrollBar()->sizeHint().width();
    return {content.width() + bar, std::min(cap_, content.height())};
  }

 private:
  int cap_;
};

}  // namespace

NamedColor meterColor(std::string_view name) {
  for (const PrefixColor& p : prefixColors)
    if (name.starts_with(p.prefix)) return p.color;
  return NamedColor::purple;
}

const std::array<FeaturedMeter, 6>& featuredMeters() {
  static constexpr std::array<FeaturedMeter, 6> table = {{
      {"jawOpen", "Jaw Open"},
      {"mouthSmileLeft", "Smile (L)"},
      {"mouthSmileRight", "Smile (R)"},
      {"browInnerUp", "Brow Up"},
      {"eyeBlinkLeft", "Blink (L)"},
      {"eyeBlinkRight", "Blink (R)"},
  }};
  return table;
}

BlendshapeMeterRow::BlendshapeMeterRow(FaceTrackingState& state, std::string key, const QString& name,
                                       NamedColor levelColor, int nameWidth, QWidget* parent)
    : QWidget(parent), state_(state), key_(std::move(key)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  name_ = new ElidedLabel(monospacedFont(9), white(1, 0.9));
  name_->setText(name);
  name_->setFixedWidth(nameWidth);
  row->addWidget(name_, 0, Qt::AlignVCenter);
  bar_ = new MeterBar(key_, color(levelColor));
  bar_->onSetRange = [this](std::optional<float> floor, std::optional<float> ceiling) {
    state_.setRange(key_, floor, ceiling);  // clamps, keeps the gap and stores the table
  };
  row->addWidget(bar_, 1, Qt::AlignVCenter);
  value_ = plainLabel(QString(), monospacedFont(8), color(NamedColor::gray));
  value_->setFixedWidth(valueWidth);
  value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  row->addWidget(value_, 0, Qt::AlignVCenter);
  refresh();
}

void BlendshapeMeterRow::refresh() {
  const BlendshapeRange range = state_.range(key_);
  bar_->setValues(valueOr0(state_.rawBlendshapes(), key_), range.floor, range.ceiling);
  value_->setText(qs(formatNumber("%.2f", valueOr0(state_.blendshapes(), key_))));
}

BlendshapeMeters::BlendshapeMeters(FaceTrackingState& state, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  featuredBlock_ = new QWidget;
  auto* featured = new QVBoxLayout(featuredBlock_);
  featured->setContentsMargins(0, 0, 0, 0);
  featured->setSpacing(4);  // as if placed straight in the meters box
  for (const FeaturedMeter& m : featuredMeters()) {
    auto* row = new BlendshapeMeterRow(state, std::string(m.key), qs(std::string(m.name)), meterColor(m.key),
                                       featuredNameWidth);
    featured->addWidget(row);
    featured_.push_back(row);
  }
  column->addWidget(featuredBlock_);

  auto* content = new QWidget;
  auto* rows = new QVBoxLayout(content);
  rows->setContentsMargins(0, 0, 6, 0);
  rows->setSpacing(3);
  for (ARKitBlendShape shape : arkit::allCases()) {
    const std::string name(arkit::rawValue(shape));
    auto* row = new BlendshapeMeterRow(state, name, qs(name), meterColor(name), fullNameWidth);
    rows->addWidget(row);
    full_.push_back(row);
  }
  list_ = new CappedScrollArea(maxListHeight);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  list_->setWidgetResizable(true);
  list_->setWidget(content);
  // The box's backdrop shows through the list.
  list_->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  listHeight_ = std::min(maxListHeight, content->sizeHint().height());
  list_->setMaximumHeight(listHeight_);
  list_->hide();
  column->addWidget(list_);

  // The change of form grows or shrinks the list between the height of the six rows and its own.
  animation_ = new QPropertyAnimation(list_, "maximumHeight", this);
  animation_->setDuration(switchMilliseconds);
  animation_->setEasingCurve(QEasingCurve::InOutQuad);
  connect(animation_, &QPropertyAnimation::finished, this, [this] {
    if (expanded_) return;
    list_->hide();
    featuredBlock_->show();
  });

  refresh_ = new CoalescedRefresh([this] { refresh(); }, this);
  refresh_->watch(state.rawBlendshapes);
  refresh_->watch(state.blendshapes);
  refresh_->watch(state.blendshapeRanges);
}

void BlendshapeMeters::setExpanded(bool expanded) {
  if (expanded == expanded_) return;
  expanded_ = expanded;
  refresh();  // the rows that come into view were not kept current
  const int featuredHeight = featuredBlock_->sizeHint().height();
  const int from = animation_->state() == QAbstractAnimation::Running ? list_->maximumHeight()
                   : expanded                                         ? featuredHeight
                                                                      : listHeight_;
  animation_->stop();
  if (expanded) {
    featuredBlock_->hide();
    list_->show();
  }
  animation_->setStartValue(from);
  animation_->setEndValue(expanded ? listHeight_ : featuredHeight);
  animation_->start();
}

void BlendshapeMeters::refreshNow() {
  refresh_->flush();
}

void BlendshapeMeters::refresh() {
  // Only the form on screen: 52 hidden rows cost nothing per packet.
  for (BlendshapeMeterRow* row : expanded_ ? full_ : featured_) row->refresh();
}

MeterCalibrationRow::MeterCalibrationRow(FaceTrackingState& state, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addWidget(plainLabel(QString::fromUtf8(legend), monospacedFont(8), color(NamedColor::gray)), 0,
                 Qt::AlignVCenter);
  row->addStretch(1);
  floors_ = miniButton(QStringLiteral("Floors = now"));
  floors_->setToolTip(
      QStringLiteral("Hold a neutral face, then click to set every floor to the current raw values"));
  connect(floors_, &QPushButton::clicked, this, [&state] { state.setFloorsFromCurrentPose(); });
  row->addWidget(floors_, 0, Qt::AlignVCenter);
  reset_ = miniButton(QStringLiteral("Reset"));
  reset_->setToolTip(QStringLiteral("Reset all floors and ceilings"));
  connect(reset_, &QPushButton::clicked, this, [&state] { state.resetAllRanges(); });
  row->addWidget(reset_, 0, Qt::AlignVCenter);
}

}  // namespace larkspire::ui
