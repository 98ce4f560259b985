#include "core/FaceTrackingState.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/ARKitBlendShape.h"
#include "platform/Defaults.h"
#include "platform/ThreadCheck.h"

namespace larkspire {
namespace {

// The one spelling of a shape: an ARKit name in any letter case is that name.
std::string_view shapeName(std::string_view name) {
  if (auto shape = arkit::fromRawValueIgnoringCase(name)) return arkit::rawValue(*shape);
  return name;
}

constexpr const char* characterKey = "characterModel";
constexpr const char* detailKey = "trackingDetail";
constexpr const char* rangesKey = "blendshapeRanges";
constexpr const char* ndiKey = "ndiOutputEnabled";
constexpr const char* portKey = "oscCuePort";
constexpr const char* oscEnabledKey = "isOSCEnabled";

BlendshapeRanges loadRanges(const Defaults& store) {
  BlendshapeRanges ranges;
  auto stored = store.object(rangesKey);
  if (!stored) return ranges;
  auto dict = stored->as<DefaultsValue::Dictionary>();
  if (!dict) return ranges;
  // One value that is not an array of numbers means no ranges at all.
  for (const auto& [name, value] : *dict) {
    auto array = value.as<DefaultsValue::Array>();
    if (!array) return {};
    for (const auto& element : *array)
      if (!element.as<double>() && !element.as<int64_t>()) return {};
  }
  // A bound beyond the Float range has no Float form (it would become infinity, and infinity
  // cannot be stored again): none.
  auto number = [](const DefaultsValue& v) -> std::optional<float> {
    const double d = v.as<double>() ? *v.as<double>() : static_cast<double>(*v.as<int64_t>());
    if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max()))) return std::nullopt;
    return static_cast<float>(d);
  };
  for (const auto& [name, value] : *dict) {
    const auto& array = *value.as<DefaultsValue::Array>();
    if (array.size() != 2) continue;
    const auto floor = number(array[0]), ceiling = number(array[1]);
    if (!floor || !ceiling) continue;
    // A range stored under another spelling of an ARKit name is that shape's, unless the file
    // also holds one under the exact name.
    const std::string_view shape = shapeName(name);
    if (shape != name && dict->contains(std::string(shape))) continue;
    ranges.emplace(std::string(shape), BlendshapeRange{*floor, *ceiling});
  }
  return ranges;
}

CharacterModelType loadCharacter(const Defaults& store) {
  auto stored = store.object(characterKey);
  if (stored)
    if (auto text = stored->as<std::string>())
      if (auto c = charactermodel::fromRawValue(*text)) return *c;
  return CharacterModelType::theatricalMask;
}

TrackingDetail loadDetail(const Defaults& store) {
  auto stored = store.object(detailKey);
  if (stored)
    if (auto raw = stored->as<int64_t>())
      if (auto d = trackingdetail::fromRawValue(*raw)) return *d;
  return TrackingDetail::detailed;
}

bool loadBool(const Defaults& store, const char* key, bool absent) {
  auto stored = store.object(key);
  if (!stored) return absent;
  auto b = stored->as<bool>();
  return b ? *b : absent;
}

int64_t loadPort(const Defaults& store) {
  int64_t port = 0;  // an absent or non-integer value reads as 0
  if (auto stored = store.object(portKey))
    if (auto i = stored->as<int64_t>()) port = *i;
  return (port >= 1024 && port <= 65535) ? port : FaceTrackingState::defaultOSCPort;
}

// Names are short: compared eight bytes at a time inline, not through a call to memcmp.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Whether a packet gives `name` (whose StringHash is `hash`) itself.
bool gives(const TrackingWeights& packet, std::string_view name, std::size_t hash) {
  return packet.contains(name, hash);
}
bool gives(const BlendshapeWeights& packet, std::string_view name, std::size_t) {
  return packet.contains(name);
}

// The channel index holds every channel the caps allow (52 + 256) at a low load factor.
// Kept for BM_IngestPacket (bench/ingest_packet.cpp).
constexpr std::size_t channelIndexSize = 1024;
static_assert(channelIndexSize > 2 * (arkitBlendShapeCount + FaceTrackingState::maxExtraBlendshapeNames));

}  // namespace

FaceTrackingState& FaceTrackingState::shared() {
  static FaceTrackingState* state = new FaceTrackingState(Defaults::standard());  // never destroyed
  return *state;
}

FaceTrackingState::FaceTrackingState(Defaults& store, Clock clock, std::function<std::string()> localIPSource)
    : store_(store), clock_(std::move(clock)) {
  // Creation sets fields directly: no side effect runs and nothing is stored.
  blendshapeRanges.initialize(loadRanges(store_));
  characterModel.initialize(loadCharacter(store_));
  trackingDetail.initialize(loadDetail(store_));
  lighting.initialize(LightingSettings::load(store_));
  isNDIActive.initialize(loadBool(store_, ndiKey, false));
  localIP.initialize(localIPSource ? localIPSource() : std::string("127.0.0.1"));
  oscPort.initialize(loadPort(store_));
  isOSCEnabled.initialize(loadBool(store_, oscEnabledKey, true));
  oscEnabledMirror = isOSCEnabled();

  lastFPSCheckTime_ = clock_();
  BlendshapeWeights zeros;
  zeros.reserve(arkitBlendShapeCount * 2);
  channelIndex_.assign(channelIndexSize, nullptr);
  for (auto b : arkit::allCases()) {
    zeros.emplace(std::string(arkit::rawValue(b)), 0.0f);
    arkitChannels_[static_cast<std::size_t>(b)] = &addChannel(std::string(arkit::rawValue(b)));
  }
  blendshapes.initialize(zeros);
  rawBlendshapes.initialize(std::move(zeros));
  deriveFilterParameters();  // creation may happen on any thread

  // Side effects of later assignments.
  smoothing.setDidSet([this](const float&) { updateFilterParameters(); });
  characterModel.setDidSet([this](const CharacterModelType& c) {
    store_.set(characterKey, std::string(charactermodel::rawValue(c)));
  });
  trackingDetail.setDidSet(
      [this](const TrackingDetail& d) { store_.set(detailKey, int64_t{trackingdetail::rawValue(d)}); });
  blendshapeRanges.setDidSet([this](const BlendshapeRanges&) { storeRanges(); });
  isNDIActive.setDidSet([this](const bool& on) { store_.set(ndiKey, on); });
  oscPort.setDidSet([this](const int64_t& port) { store_.set(portKey, port); });
  lighting.setDidSet([this](const LightingSettings& look) { look.save(store_); });
  isOSCEnabled.setDidSet([this](const bool& on) {
    oscEnabledMirror = on;
    store_.set(oscEnabledKey, on);
    if (on) {
      if (cueServer_) cueServer_->startListening();
    } else if (cueServer_) {
      cueServer_->stopListening();
      cueServer_->setDisabledStatus();
    } else {
      // No server was ever started: nothing to stop.
      oscStatus = std::string(CueServerControl::disabledStatus);
    }
  });

  // Every change of the state is the main thread's (checked where thread checks are on).
  auto confine = [](auto&... fields) { (fields.confineToMainThread(), ...); };
  confine(blendshapes, headRotation, headPosition, rawBlendshapes, rawRotation, rawPosition,
          zeroRotationOffset, isCalibrated, smoothing, globalSensitivity, mouthSensitivity, browSensitivity,
          eyeSensitivity, blendshapeRanges, characterModel, trackingDetail, lockRotation, rotationScale,
          reverseUpDown, reverseLeftRight, reverseTilt, maskOpacity, lightIntensity, lighting, isSyphonActive,
          isNDIActive, syphonStatus, ndiStatus, isProjectorFullscreen, localIP, isConnected, senderIP,
          incomingFPS, totalPacketsReceived, lastQLabCommand, oscPort, isOSCEnabled, oscStatus);
}

void FaceTrackingState::storeRanges() {
  DefaultsValue::Dictionary dict;
  for (const auto& [name, r] : blendshapeRanges())
    dict.emplace(name, DefaultsValue::Array{double{r.floor}, double{r.ceiling}});
  store_.set(rangesKey, std::move(dict));
}

BlendshapeRange FaceTrackingState::range(std::string_view name) const {
  const auto& ranges = blendshapeRanges();
  auto it = ranges.find(shapeName(name));
  return it == ranges.end() ? BlendshapeRange{} : it->second;
}

void FaceTrackingState::setRange(const std::string& spelling, std::optional<float> floor,
                                 std::optional<float> ceiling) {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  const std::string name(shapeName(spelling));
  // A non-finite bound would pass both clamps and poison the ingest and the stored file: it counts
  // as not given.
  const bool hasFloor = floor && std::isfinite(*floor);
  const bool hasCeiling = ceiling && std::isfinite(*ceiling);
  BlendshapeRange r = range(name);
  if (hasFloor) {
    const float f = *floor <= 0 ? 0.0f : *floor;
    r.floor = std::min(f, r.ceiling - minRangeGap);
  }
  if (hasCeiling) {
    float c = *ceiling > 1 ? 1.0f : *ceiling;
    if (c <= r.floor + minRangeGap) c = r.floor + minRangeGap;
    r.ceiling = c;
  }
  BlendshapeRanges ranges = blendshapeRanges();
  if (r.floor <= 0 && r.ceiling >= 1)
    ranges.erase(name);
  else
    ranges[name] = r;
  blendshapeRanges = std::move(ranges);  // one notification, one store
}

void FaceTrackingState::resetAllRanges() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  blendshapeRanges = BlendshapeRanges{};
}

void FaceTrackingState::setFloorsFromCurrentPose() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  // Copy: each setRange notifies observers, which may read the state.
  const BlendshapeWeights raw = rawBlendshapes();
  for (const auto& [name, value] : raw) setRange(name, std::min(value, 0.9f), std::nullopt);
}

void FaceTrackingState::updateFilterParameters() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  deriveFilterParameters();
}

void FaceTrackingState::deriveFilterParameters() {
  const float s = smoothing();
  if (!std::isfinite(s)) return;
  float m = (1.0f - s) * 3.0f;
  if (m < 0.2f) m = 0.2f;
  float b = (1.0f - s) * 0.02f;
  if (b < 0.001f) b = 0.001f;
  rotationFilter_.updateParameters(m, b);
  for (auto& channel : channels_) {
    channel.filter.minCutoff = 1.2f * m;
    channel.filter.beta = 1.5f * b;
  }
}

void FaceTrackingState::recentreNeutralPose() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  Vec3f raw = rawRotation();
  auto finite = [](float c) { return std::isfinite(c) ? c : 0.0f; };
  zeroRotationOffset = Vec3f{finite(raw.x), finite(raw.y), finite(raw.z)};
  isCalibrated = true;
  rotationFilter_.reset();
}

void FaceTrackingState::resetCalibration() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  zeroRotationOffset = Vec3f{};
  isCalibrated = false;
}

const OneEuroFilter1D* FaceTrackingState::blendshapeFilter(std::string_view name) const {
  const Channel* channel = const_cast<FaceTrackingState*>(this)->findChannel(shapeName(name));
  return channel ? &channel->filter : nullptr;
}

inline float FaceTrackingState::groupGain(Group group) const {
  switch (group) {
    case Group::mouth:
      return mouthSensitivity();
    case Group::brow:
      return browSensitivity();
    case Group::eye:
      return eyeSensitivity();
    case Group::other:
      break;
  }
  return 1.0f;
}

FaceTrackingState::Channel* FaceTrackingState::findChannel(std::string_view name, std::size_t hash) {
  const std::size_t mask = channelIndex_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Channel* channel = channelIndex_[i];
    if (!channel || (channel->hash == hash && sameText(channel->name, name))) return channel;
  }
}

FaceTrackingState::Channel* FaceTrackingState::addNetworkName(std::string_view name, std::size_t hash) {
  // Unknown names from the network are bounded in length and number; another spelling of an ARKit
  // name reaches its shape all the same, remembered while there is room.
  const bool room = name.size() <= maxBlendshapeNameLength && extraNames_ < maxExtraBlendshapeNames;
  if (auto shape = arkit::fromRawValueIgnoringCase(name)) {
    Channel* canonical = arkitChannels_[static_cast<std::size_t>(*shape)];
    if (room) {
      ++extraNames_;
      Channel& alias = otherSpellings_.emplace_back(
          Channel{std::string(name), hash, OneEuroFilter1D(1.5f, 0.02f, 1.0f), Group::other});
      alias.canonical = canonical;
      indexChannel(alias);
    }
    return canonical;
  }
  if (!room) return nullptr;
  ++extraNames_;
  return &addChannel(std::string(name));
}

FaceTrackingState::Channel& FaceTrackingState::addChannel(std::string name) {
  Group group = Group::other;
  if (name.starts_with("mouth") || name.starts_with("jaw"))
    group = Group::mouth;
  else if (name.starts_with("brow"))
    group = Group::brow;
  else if (name.starts_with("eye"))
    group = Group::eye;
  const std::size_t hash = StringHash{}(name);
  Channel& channel =
      channels_.emplace_back(Channel{std::move(name), hash, OneEuroFilter1D(1.5f, 0.02f, 1.0f), group});
  indexChannel(channel);
  return channel;
}

void FaceTrackingState::indexChannel(Channel& channel) {
  const std::size_t mask = channelIndex_.size() - 1;
  std::size_t i = channel.hash & mask;
  while (channelIndex_[i]) i = (i + 1) & mask;
  channelIndex_[i] = &channel;
}

void FaceTrackingState::writeWeight(Published<BlendshapeWeights>& field, uint64_t& boundRevision,
                                    float* Channel::*slot, Channel& channel, float value) {
  if (field.revision() != boundRevision) {
    for (auto& c : channels_) c.*slot = nullptr;
    boundRevision = field.revision();
  }
  if (!(channel.*slot)) channel.*slot = &field.mutableValue().try_emplace(channel.name, 0.0f).first->second;
  *(channel.*slot) = value;
  field.publish();
  // Keep the references only if no observer changed the dictionary meanwhile.
  if (field.revision() == boundRevision + 1) boundRevision = field.revision();
}

double FaceTrackingState::ingestHead(const std::optional<Vec3f>& rotation,
                                     const std::optional<Vec3f>& position, const std::string& sender) {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  const double now = clock_();
  totalPacketsReceived = totalPacketsReceived() + 1;
  ++packetCountSinceLastSecond_;
  senderIP = sender;
  isConnected = true;

  const double elapsed = now - lastFPSCheckTime_;
  if (elapsed >= 1.0) {
    incomingFPS = static_cast<double>(packetCountSinceLastSecond_) / elapsed;
    packetCountSinceLastSecond_ = 0;
    lastFPSCheckTime_ = now;
  }

  if (rotation) {
    rawRotation = *rotation;
    Vec3f r = *rotation;
    if (isCalibrated()) r = r - zeroRotationOffset();
    Vec3f v;
    if (!lockRotation()) {
      const float s = rotationScale();
      v.x = reverseUpDown() ? s * r.x : -(s * r.x);
      v.y = reverseLeftRight() ? s * r.y : -(s * r.y);
      v.z = reverseTilt() ? s * r.z : -(s * r.z);
    }
    headRotation = rotationFilter_.filter(v, now);
  }

  if (position) {
    rawPosition = *position;
    headPosition = Vec3f{};
  }
  return now;
}

template <class Weights>
void FaceTrackingState::ingestWeight(const Weights& packet, std::string_view name, std::size_t hash,
                                     float value, double now, float global, const BlendshapeRanges& ranges) {
  if (!std::isfinite(value)) return;
  Channel* channel = findChannel(name, hash);
  if (!channel || channel->canonical) [[unlikely]] {
    channel = channel ? channel->canonical : addNetworkName(name, hash);
    if (!channel) return;
    if (channel->name != name) {
      // Another spelling of an ARKit name. One weight per shape and packet, so that its filter
      // steps once: the exact name's when the packet gives it too, else the first other spelling's.
      if (channel->foldedPacket == packetNumber_ || gives(packet, channel->name, channel->hash)) return;
      channel->foldedPacket = packetNumber_;
    }
  }
  writeWeight(rawBlendshapes, rawRevision_, &Channel::raw, *channel, value);

  float f = channel->filter.filter(value, now);
  if (!std::isfinite(f)) f = 0;
  float n = f;
  if (!ranges.empty())
    if (auto r = ranges.find(channel->name); r != ranges.end()) {
      const float span = r->second.ceiling - r->second.floor;
      n = span <= 0.02f ? (f - r->second.floor) / 0.02f : (f - r->second.floor) / span;
      if (!(n > 0)) n = 0;  // also a NaN from a stored range
      if (n > 1) n = 1;
    }
  float out = n * (global * groupGain(channel->group));
  if (!(out > 0)) out = 0;
  if (out > 1) out = 1;
  writeWeight(blendshapes, processedRevision_, &Channel::processed, *channel, out);
}

void FaceTrackingState::ingestPacket(const BlendshapeWeights* weights, const std::optional<Vec3f>& rotation,
                                     const std::optional<Vec3f>& position, const std::string& sender) {
  const double now = ingestHead(rotation, position, sender);
  if (!weights) return;
  ++packetNumber_;
  const float global = globalSensitivity();
  const auto& ranges = blendshapeRanges();
  for (const auto& [name, value] : *weights)
    ingestWeight(*weights, name, StringHash{}(name), value, now, global, ranges);
}

void FaceTrackingState::ingestPacket(const TrackingWeights* weights, const std::optional<Vec3f>& rotation,
                                     const std::optional<Vec3f>& position, const std::string& sender) {
  const double now = ingestHead(rotation, position, sender);
  if (!weights) return;
  ++packetNumber_;
  const float global = globalSensitivity();
  const auto& ranges = blendshapeRanges();
  for (const TrackingWeights::Entry& entry : weights->entries())
    if (entry.present)
      ingestWeight(*weights, weights->nameOf(entry), entry.hash, entry.value, now, global, ranges);
}

std::string FaceTrackingState::chooseLocalIP(const ifaddrs* interfaces) {
  for (const ifaddrs* i = interfaces; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    const unsigned flags = i->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    if (i->ifa_addr->sa_family != AF_INET) continue;
    char host[1025];
    if (getnameinfo(i->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    std::string text(host);
    if (!text.starts_with("127.")) return text;
  }
  return "127.0.0.1";
}

std::string FaceTrackingState::detectLocalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "127.0.0.1";
  std::string result = chooseLocalIP(list);
  freeifaddrs(list);
  return result;
}

}  // namespace larkspire
