#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ARKitBlendShape.h"
#include "core/CharacterModelType.h"
#include "core/LightingSettings.h"
#include "core/OneEuroFilter.h"
#include "core/StringHash.h"
#include "core/TrackingDetail.h"
#include "core/TrackingWeights.h"
#include "core/Vec3f.h"
#include "platform/Clock.h"
#include "platform/Observable.h"

struct ifaddrs;

namespace larkspire {

class Defaults;

// Blendshape name → weight, as held by the show state (decoders give TrackingWeights).
using BlendshapeWeights = std::unordered_map<std::string, float, StringHash, std::equal_to<>>;

// A calibration range of one blendshape.
struct BlendshapeRange {
  float floor = 0;
  float ceiling = 1;
  bool operator==(const BlendshapeRange&) const = default;
};
using BlendshapeRanges = std::map<std::string, BlendshapeRange, std::less<>>;

// What the show state needs of the cue server, which the composition root hands to the state.
// Without one, turning the cue switch off still sets "OSC cues: disabled".
class CueServerControl {
 public:
  static constexpr std::string_view disabledStatus = "OSC cues: disabled";

  virtual ~CueServerControl() = default;
  virtual void startListening() = 0;
  virtual void stopListening() = 0;
  // Has the server set its status to disabledStatus.
  virtual void setDisabledStatus() = 0;
};

// The one observable show state. Main thread only; every assignment of a published field
// notifies its observers, also when the value is unchanged.
class FaceTrackingState {
 public:
  static constexpr float minRangeGap = 0.02f;
  static constexpr int64_t defaultOSCPort = 53100;
  // Names from the network beyond the 52 ARKit names are capped in length and number. An ARKit name
  // in another letter case ("JawOpen") is that shape, in the weights and in the ranges; remembering
  // such a spelling takes a place under the cap, and past the cap it still reaches its shape.
  static constexpr std::size_t maxBlendshapeNameLength = 64;
  static constexpr std::size_t maxExtraBlendshapeNames = 256;

  // The production instance over the standard user defaults, created on first use.
  static FaceTrackingState& shared();

  explicit FaceTrackingState(Defaults& store, Clock clock = monotonicSeconds,
                             std::function<std::string()> localIP = &FaceTrackingState::detectLocalIP);
  FaceTrackingState(const FaceTrackingState&) = delete;
  FaceTrackingState& operator=(const FaceTrackingState&) = delete;

  // The store the stored choices are loaded from and saved into.
  Defaults& settings() const { return store_; }

  // Published fields, in declaration order.
  Published<BlendshapeWeights> blendshapes;
  Published<Vec3f> headRotation;
  Published<Vec3f> headPosition;
  Published<BlendshapeWeights> rawBlendshapes;
  Published<Vec3f> rawRotation;
  Published<Vec3f> rawPosition;
  Published<Vec3f> zeroRotationOffset;
  Published<bool> isCalibrated{false};
  Published<float> smoothing{0.45f};
  Published<float> globalSensitivity{1.0f};
  Published<float> mouthSensitivity{1.2f};
  Published<float> browSensitivity{1.2f};
  Published<float> eyeSensitivity{1.0f};
  Published<BlendshapeRanges> blendshapeRanges;
  Published<CharacterModelType> characterModel{CharacterModelType::theatricalMask};
  Published<TrackingDetail> trackingDetail{TrackingDetail::detailed};
  Published<bool> lockRotation{false};
  Published<float> rotationScale{1.0f};
  Published<bool> reverseUpDown{false};
  Published<bool> reverseLeftRight{false};
  Published<bool> reverseTilt{false};
  Published<float> maskOpacity{1.0f};
  Published<float> lightIntensity{1.2f};
  Published<LightingSettings> lighting;
  Published<bool> isSyphonActive{true};
  Published<bool> isNDIActive{false};
  Published<std::string> syphonStatus{"Syphon: starting\u2026"};
  Published<std::string> ndiStatus{"NDI: off"};
  Published<bool> isProjectorFullscreen{false};
  Published<std::string> localIP;
  Published<bool> isConnected{false};
  Published<std::string> senderIP{"Waiting for iPhone..."};
  Published<double> incomingFPS{0.0};
  Published<uint64_t> totalPacketsReceived{0};
  Published<std::string> lastQLabCommand{"None"};
  Published<int64_t> oscPort{defaultOSCPort};
  Published<bool> isOSCEnabled{true};
  Published<std::string> oscStatus{"OSC cues: starting\u2026"};

  // The cue switch as last assigned, readable from the cue server's queue.
  std::atomic<bool> oscEnabledMirror{true};
  // Wiring, done before the state is used: the server that the cue switch starts and stops.
  void setCueServerControl(CueServerControl* control) { cueServer_ = control; }
  CueServerControl* cueServerControl() const { return cueServer_; }

  // Ranges.
  BlendshapeRange range(std::string_view name) const;
  void setRange(const std::string& name, std::optional<float> floor, std::optional<float> ceiling);
  void resetAllRanges();
  void setFloorsFromCurrentPose();

  // Ingest and calibration.
  void ingestPacket(const BlendshapeWeights* blendshapes, const std::optional<Vec3f>& rotation,
                    const std::optional<Vec3f>& position, const std::string& sender);
  // The same for weights as a decoder gives them.
  void ingestPacket(const TrackingWeights* blendshapes, const std::optional<Vec3f>& rotation,
                    const std::optional<Vec3f>& position, const std::string& sender);
  void ingestPacket(std::nullptr_t, const std::optional<Vec3f>& rotation,
                    const std::optional<Vec3f>& position, const std::string& sender) {
    ingestPacket(static_cast<const TrackingWeights*>(nullptr), rotation, position, sender);
  }
  void updateFilterParameters();
  void recentreNeutralPose();
  void recenterNeutralPose() { recentreNeutralPose(); }
  void resetCalibration();

  // Filters, exposed read-only for tests and diagnostics.
  const OneEuroFilter3D& rotationFilter() const { return rotationFilter_; }
  const OneEuroFilter1D* blendshapeFilter(std::string_view name) const;

  // The first running, non-loopback IPv4 address of the machine, else "127.0.0.1".
  static std::string detectLocalIP();
  // The same choice over a given interface list.
  static std::string chooseLocalIP(const ifaddrs* interfaces);

 private:
  enum class Group : uint8_t { mouth, brow, eye, other };
  // One blendshape name's filter, with references into the two weight dictionaries so that a
  // packet costs one look-up per name. The references are dropped whenever a dictionary was
  // changed by anyone but the ingest.
  struct Channel {
    std::string name;
    std::size_t hash;  // StringHash of the name
    OneEuroFilter1D filter;
    Group group;
    float* raw = nullptr;
    float* processed = nullptr;
    // Set for another spelling of an ARKit name: the name's own channel, which takes its weights.
    Channel* canonical = nullptr;
    uint64_t foldedPacket = 0;  // the last packet whose weight came from another spelling
  };

  void storeRanges();
  void deriveFilterParameters();
  // The ingest apart from the weights; returns the packet's time.
  double ingestHead(const std::optional<Vec3f>& rotation, const std::optional<Vec3f>& position,
                    const std::string& sender);
  // One weight of `packet`, `hash` being StringHash of `name`.
  template <class Weights>
  void ingestWeight(const Weights& packet, std::string_view name, std::size_t hash, float value, double now,
                    float global, const BlendshapeRanges& ranges);
  // Per weight of every packet: inlined into the ingest.
  [[gnu::always_inline]] inline float groupGain(Group group) const;
  Channel* findChannel(std::string_view name) { return findChannel(name, StringHash{}(name)); }
  Channel* findChannel(std::string_view name, std::size_t hash);
  // The channel that a name from the network not yet indexed writes: for another spelling of an
  // ARKit name that name's own, else a new one while the caps allow; null when there is none.
  Channel* addNetworkName(std::string_view name, std::size_t hash);
  Channel& addChannel(std::string name);
  void indexChannel(Channel& channel);
  void writeWeight(Published<BlendshapeWeights>& field, uint64_t& boundRevision, float* Channel::*slot,
                   Channel& channel, float value);

  Defaults& store_;
  Clock clock_;
  CueServerControl* cueServer_ = nullptr;
  OneEuroFilter3D rotationFilter_{1.2f, 0.01f, 1.0f};
  std::deque<Channel> channels_;  // stable addresses
  // Other spellings of ARKit names, each pointing at its shape's channel, so that a sender's
  // spelling is looked up once (bench/ingest_packet.cpp, BM_IngestPacket_Capitalised).
  std::deque<Channel> otherSpellings_;
  std::vector<Channel*> channelIndex_;                          // open addressing into both, null for empty
  std::array<Channel*, arkitBlendShapeCount> arkitChannels_{};  // in ARKitBlendShape order
  uint64_t packetNumber_ = 0;
  uint64_t rawRevision_ = ~uint64_t{0};
  uint64_t processedRevision_ = ~uint64_t{0};
  std::size_t extraNames_ = 0;
  uint64_t packetCountSinceLastSecond_ = 0;
  double lastFPSCheckTime_ = 0;
};

}  // namespace larkspire
