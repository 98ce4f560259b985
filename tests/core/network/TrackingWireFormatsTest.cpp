#include <gtest/gtest.h>
#include <lo/lo.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "TrackingJSONReference.h"
#include "WirePackets.h"
#include "core/ARKitBlendShape.h"
#include "core/network/OSCParser.h"
#include "core/network/TrackingWireFormats.h"

using namespace larkspire;
using namespace larkspire::testing;
using namespace larkspire::testing::osc;
using namespace std::string_literals;

namespace {

constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

using Axes = std::array<std::optional<float>, 3>;
const Axes noAxes{};
Axes axes(std::optional<float> x, std::optional<float> y, std::optional<float> z) {
  return {x, y, z};
}

void expectPacket(const DecodedTrackingPacket& packet, const TrackingWeights& weights, const Axes& rotation,
                  const Axes& position) {
  EXPECT_EQ(packet.blendshapes, weights);
  EXPECT_EQ(packet.rotation, rotation);
  EXPECT_EQ(packet.position, position);
}

}  // namespace

TEST(TrackingWireFormats, OSCAddresses) {
  struct Case {
    const char* what;
    std::vector<OSCMessage> messages;
    TrackingWeights weights;
    Axes rotation = {};
    Axes position = {};
  };
  const float yaw90 = 90.0f * 0.017453292f;
  const std::vector<Case> cases = {
      {"ARKit blendshape", {OSCMessage("/ARKit/BlendShapes/jawOpen", {0.4f})}, {{"jawOpen", 0.4f}}},
      {"lower-case blendshapes, Int32 and Double",
       {OSCMessage("/x/blendshapes/a", {int32_t{1}}), OSCMessage("/x/blendshapes/b", {0.25})},
       {{"a", 1.0f}, {"b", 0.25f}}},
      {"text argument ignored", {OSCMessage("/ARKit/BlendShapes/jawOpen", {"x"s})}, {}},
      {"no argument ignored", {OSCMessage("/ARKit/BlendShapes/jawOpen")}, {}},
      {"name after the last slash", {OSCMessage("/a/BlendShapes/b/c", {0.1f})}, {{"c", 0.1f}}},
      {"address ending in the marker: empty name", {OSCMessage("/ARKit/BlendShapes/", {0.2f})}, {{"", 0.2f}}},
      {"case-sensitive",
       {OSCMessage("/ARKit/BLENDSHAPES/jawOpen", {0.4f}), OSCMessage("/head/yaw", {1.0f})},
       {}},
      {"/tracking/Head/X is a position",
       {OSCMessage("/tracking/Head/X", {50.0f})},
       {},
       {},
       axes(0.5f, {}, {})},
      {"head angles in degrees",
       {OSCMessage("/Head/Yaw", {90.0f}), OSCMessage("/a/Head/Pitch", {int32_t{-45}}),
        OSCMessage("/Head/Roll", {10.0})},
       {},
       axes(-45.0f * 0.017453292f, yaw90, 10.0f * 0.017453292f)},
      {"head position",
       {OSCMessage("/Head/Y", {2.0f}), OSCMessage("/Head/Z", {-300.0f})},
       {},
       {},
       axes({}, 0.02f, -3.0f)},
      {"later values overwrite",
       {OSCMessage("/Head/Yaw", {1.0f}), OSCMessage("/Head/Yaw", {90.0f}),
        OSCMessage("/BlendShapes/a", {0.1f}), OSCMessage("/BlendShapes/a", {0.3f})},
       {{"a", 0.3f}},
       axes({}, yaw90, {})},
      {"VMC with a Float", {OSCMessage("/VMC/Ext/Blend/Val", {"jawOpen"s, 0.5f})}, {{"jawOpen", 0.5f}}},
      {"VMC with a Double ignored", {OSCMessage("/VMC/Ext/Blend/Val", {"jawOpen"s, 0.5})}, {}},
      {"VMC with one argument ignored", {OSCMessage("/VMC/Ext/Blend/Val", {"jawOpen"s})}, {}},
      {"VMC with a number first ignored", {OSCMessage("/VMC/Ext/Blend/Val", {0.5f, 0.5f})}, {}},
      {"/tracking/ removed everywhere", {OSCMessage("/tracking/a/tracking/b", {0.7f})}, {{"ab", 0.7f}}},
      {"/tracking/ removed in one pass",
       {OSCMessage("/tracking/tracking/x", {0.7f})},
       {{"tracking/x", 0.7f}}},
      {"unrelated address", {OSCMessage("/larkspire/opacity", {0.5f}), OSCMessage("/trackingx", {1.0f})}, {}},
      {"non-finite carried through", {OSCMessage("/BlendShapes/a", {infinity})}, {{"a", infinity}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectPacket(decodeOSCMessages(c.messages), c.weights, c.rotation, c.position);
  }
}

TEST(TrackingWireFormats, OSCAxisFilling) {
  DecodedTrackingPacket yawOnly = decodeOSCMessages({OSCMessage("/Head/Yaw", {90.0f})});
  EXPECT_EQ(yawOnly.rotationFilledFrom({0.1f, 0.2f, 0.3f}), (Vec3f{0.1f, 1.5707964f, 0.3f}));
  EXPECT_FALSE(yawOnly.positionFilledFrom({1, 2, 3}));
  DecodedTrackingPacket zOnly = decodeOSCMessages({OSCMessage("/Head/Z", {5.0f})});
  volatile float five = 5.0f;  // the product at run time, in Float arithmetic
  EXPECT_EQ(zOnly.positionFilledFrom({1, 2, 3}), (Vec3f{1, 2, five * 0.01f}));
  EXPECT_FALSE(zOnly.rotationFilledFrom({1, 2, 3}));
}

TEST(TrackingWireFormats, StrictFloat) {
  const std::vector<std::pair<std::string, std::optional<float>>> cases = {
      {"50", 50.0f},        {"-3", -3.0f},   {"+2.5", 2.5f},    {"0.125", 0.125f}, {"5.", 5.0f},
      {".5", 0.5f},         {"1e2", 100.0f}, {"1.5E-1", 0.15f}, {"2e+1", 20.0f},   {"1e39", infinity},
      {"-1e39", -infinity}, {"1e-60", 0.0f}, {"", {}},          {" 50", {}},       {"50 ", {}},
      {"5 0", {}},          {"nan", {}},     {"inf", {}},       {"infinity", {}},  {"0x10", {}},
      {"1e", {}},           {"1e+", {}},     {".", {}},         {"-", {}},         {"+-1", {}},
      {"1.2.3", {}},        {"1,5", {}},     {"５", {}},        {"1f", {}},        {"--3", {}},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parseStrictFloat(text), expected) << '"' << text << '"';

  // Short decimals take a shortcut; it must round as from_chars does, sign of zero included.
  std::mt19937 rng(17);
  for (int round = 0; round < 20000; ++round) {
    std::string digits = std::to_string(rng() % 10000000);
    if (round % 3) digits.insert(rng() % (digits.size() + 1), ".");
    if (round % 5 == 0) digits.insert(0, "-");
    float expected = 0;
    const char* first = digits.data() + (digits[0] == '-');
    std::from_chars(first, digits.data() + digits.size(), expected);
    if (digits[0] == '-') expected = -expected;
    const auto parsed = parseStrictFloat(digits);
    ASSERT_TRUE(parsed) << digits;
    ASSERT_EQ(std::bit_cast<uint32_t>(*parsed), std::bit_cast<uint32_t>(expected)) << digits;
  }
  EXPECT_TRUE(std::signbit(*parseStrictFloat("-0.0")));
  EXPECT_EQ(parseStrictFloat("0.1"), 0.1f);
  EXPECT_EQ(parseStrictFloat("9999999"), 9999999.0f);
  EXPECT_EQ(parseStrictFloat("16777217.0"), 16777216.0f);
}

TEST(TrackingWireFormats, IFacialMocap) {
  const float k = 0.017453292f;
  struct Case {
    std::string text;
    TrackingWeights weights;
    Axes rotation = {};
    Axes position = {};
  };
  const std::vector<Case> cases = {
      {"jawOpen-50|eyeBlink_L-100|mouthSmile--3=10,20,30,1,2,3",
       {{"jawOpen", 0.5f}, {"eyeBlink_L", 1.0f}},
       axes(10 * k, 20 * k, 30 * k),
       axes(0.01f, 0.02f, 0.03f)},
      {"a-1|b-2=1,2,3,4,5", {{"a", 0.01f}, {"b", 0.02f}}},
      {"=abc,20,30,1,2,3,99,x", {}, axes(0, 20 * k, 30 * k), axes(0.01f, 0.02f, 0.03f)},
      {"-50|x-y-1|z|w- 5|v-5 |u-|t-1e2", {{"", 0.5f}, {"t", 1.0f}}},
      {"a-50=1,2,3,4,5,6=7,8,9,10,11,12",
       {{"a", 0.5f}},
       axes(1 * k, 2 * k, 3 * k),
       axes(0.04f, 0.05f, 0.06f)},
      {"a-nan|b-inf|c-0x10|d-50", {{"d", 0.5f}}},
      {"|||", {}},
      {"a-50|a-20", {{"a", 0.2f}}},
      {"a-50=,,,,,", {{"a", 0.5f}}, axes(0, 0, 0), axes(0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expectPacket(decodeIFacialMocap(c.text), c.weights, c.rotation, c.position);
  }
}

TEST(TrackingWireFormats, JSON) {
  struct Case {
    std::string text;
    TrackingWeights weights;
    Axes rotation = {};
    Axes position = {};
  };
  const std::vector<Case> cases = {
      {R"({"blendshapes":{"jawOpen":0.3,"name":"x"},"rotation":[0.1,0.2]})", {{"jawOpen", 0.3f}}},
      {R"({"rotation":[0.1,"x",0.3,0.4]})", {}},
      {R"({"rotation":[0.1,0.2,0.3,"x"]})", {}},
      {R"({"rotation":[0.1,0.2,0.3,4],"position":[1,2,3]})", {}, axes(0.1f, 0.2f, 0.3f), axes(1, 2, 3)},
      {R"({"blendshapes":{"a":true,"b":false,"c":2,"d":null,"e":[1],"f":-1e300},"position":[true,0,1]})",
       {{"a", 1.0f}, {"b", 0.0f}, {"c", 2.0f}, {"f", -infinity}},
       {},
       axes(1, 0, 1)},
      {R"({"blendshapes":[1,2],"rotation":{"x":1}})", {}},
      {R"({"blendshapes":{"a":18446744073709551615}})", {{"a", 18446744073709551615.0f}}},
      {R"({})", {}},
      {R"({"blendshapes":{"a":1,"a":"x","b":2,"b":[1],"c":3,"c":0.5}})", {{"c", 0.5f}}},
      {R"({"blendshapes":{"a":1},"blendshapes":5,"rotation":[1,2,3],"rotation":[1]})", {}},
      {R"({"rotation":[1],"rotation":[1,2,3],"x":{"blendshapes":{"a":1},"rotation":[4,5,6]}})",
       {},
       axes(1, 2, 3)},
      {R"({"rotation":[1,[2],3],"position":[1,2,{"a":1}]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto object = reference::parseJSONObject(bytesOf(c.text));
    ASSERT_TRUE(object);
    expectPacket(reference::decodeJSON(*object), c.weights, c.rotation, c.position);
    auto direct = decodeJSONObjectBytes(bytesOf(c.text));
    ASSERT_TRUE(direct);
    expectPacket(*direct, c.weights, c.rotation, c.position);
  }
  for (std::string notAnObject :
       {"[1,2]"s, "3"s, "\"x\""s, "{\"a\":1} x"s, "{\"a\":1,}"s, "{'a':1}"s, "{\"a\":\"\xff\"}"s,
        "{\"a\":1e999}"s, "{/*c*/}"s, ""s, "{\"a\":1}\0"s, "{\"a\":1}\0{\"b\":2}"s, "{\"a\":\"x\0y\"}"s}) {
    EXPECT_FALSE(reference::parseJSONObject(bytesOf(notAnObject))) << notAnObject;
    EXPECT_FALSE(decodeJSONObjectBytes(bytesOf(notAnObject))) << notAnObject;
  }
  EXPECT_TRUE(reference::parseJSONObject(bytesOf("\xEF\xBB\xBF {\"a\":1}\n"s)));
  // Nesting beyond the cap is refused without deep recursion; shallower nesting is read.
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[').insert(0, "{\"a\":") + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(reference::parseJSONObject(bytesOf(nested(100))));
  EXPECT_FALSE(reference::parseJSONObject(bytesOf(nested(30000))));
  EXPECT_TRUE(decodeJSONObjectBytes(bytesOf(nested(100))));
  EXPECT_FALSE(decodeJSONObjectBytes(bytesOf(nested(30000))));
}

TEST(TrackingWireFormats, LiveLinkFacePacket) {
  std::array<float, 61> values{};
  for (std::size_t i = 0; i < 52; ++i) values[i] = static_cast<float>(i) / 100.0f;
  values[17] = 1.7f;       // jawOpen
  values[41] = -0.2f;      // browDownLeft
  values[0] = notANumber;  // eyeBlinkLeft
  values[52] = 0.25f;      // yaw
  values[53] = -0.5f;      // pitch
  values[54] = 0.125f;     // roll
  values[55] = 99.0f;      // eye angles follow; ignored
  const std::string packet = liveLinkFacePacket(values);

  auto decoded = decodeUnrealLiveLinkBinary(bytesOf(packet));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->blendshapes.size(), 51u);
  EXPECT_FALSE(decoded->blendshapes.contains("eyeBlinkLeft"));
  EXPECT_EQ(decoded->blendshapes.at("jawOpen"), 1.0f);
  EXPECT_EQ(decoded->blendshapes.at("browDownLeft"), 0.0f);
  EXPECT_EQ(decoded->blendshapes.at("eyeLookDownLeft"), 0.01f);
  EXPECT_EQ(decoded->blendshapes.at("tongueOut"), 0.51f);
  EXPECT_EQ(decoded->rotation, axes(-0.5f, 0.25f, 0.125f));
  EXPECT_EQ(decoded->position, noAxes);
  EXPECT_EQ(classifyTrackingDatagram(bytesOf(packet)).format, TrackingFormat::liveLink);

  // A non-finite head angle removes the whole rotation, and keeps the weights.
  values[53] = notANumber;
  decoded = decodeUnrealLiveLinkBinary(bytesOf(liveLinkFacePacket(values)));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rotation, noAxes);
  EXPECT_EQ(decoded->blendshapes.size(), 51u);
}

// A neutral frame (every number 0) from a phone whose names and frame number are ASCII is valid
// UTF-8 text holding "=" (the curve count byte); its zero bytes say it is not iFacialMocap text.
TEST(TrackingWireFormats, NeutralLiveLinkFrameIsNotText) {
  const std::string packet = liveLinkFacePacket({}, "iPhone", "Face", 42);
  ASSERT_TRUE(isValidUTF8(bytesOf(packet)));
  ASSERT_NE(packet.find('='), std::string::npos);
  const auto classified = classifyTrackingDatagram(bytesOf(packet));
  EXPECT_EQ(classified.format, TrackingFormat::liveLink);
  EXPECT_EQ(classified.packet.blendshapes.size(), 52u);
  EXPECT_EQ(classified.packet.blendshapes.at("jawOpen"), 0.0f);
  EXPECT_EQ(classified.packet.rotation, axes(0, 0, 0));
}

TEST(TrackingWireFormats, LiveLinkReadsTheLast244Bytes) {
  // The curve order is the ARKit vocabulary in another order.
  std::set<std::string_view> names(liveLinkCurveNames.begin(), liveLinkCurveNames.end());
  EXPECT_EQ(names.size(), 52u);
  for (auto shape : arkit::allCases()) EXPECT_TRUE(names.contains(arkit::rawValue(shape)));

  std::string trailer;
  for (int i = 0; i < 61; ++i) trailer += f32(static_cast<float>(i) / 64.0f);
  EXPECT_FALSE(decodeUnrealLiveLinkBinary(bytesOf(trailer.substr(1))));
  for (std::string prefix : {""s, "\xff\xff\xff\xff\xff\xff"s}) {
    auto decoded = decodeUnrealLiveLinkBinary(bytesOf(prefix + trailer));
    ASSERT_TRUE(decoded) << prefix.size();
    for (std::size_t i = 0; i < 52; ++i)
      EXPECT_EQ(decoded->blendshapes.at(std::string(liveLinkCurveNames[i])), static_cast<float>(i) / 64.0f);
    EXPECT_EQ(decoded->rotation, axes(53 / 64.0f, 52 / 64.0f, 54 / 64.0f));
  }
}

TEST(TrackingWireFormats, Classification) {
  const std::string jsonArray100 = "[" + std::string(97, '1') + "]\n";
  const std::string jsonArray300 = "[" + std::string(297, '1') + "]\n";
  std::mt19937 rng(7);
  std::string blob300(300, '\0');
  for (char& c : blob300) c = static_cast<char>(rng() % 256);
  blob300[0] = '\x80';  // neither OSC nor UTF-8
  struct Case {
    const char* what;
    std::string data;
    TrackingFormat format;
  };
  const std::vector<Case> cases = {
      {"slash and letters, no zero byte", "/abc", TrackingFormat::osc},
      {"three bytes are too short for OSC", "/ab", TrackingFormat::unrecognised},
      {"ten zero bytes", std::string(10, '\0'), TrackingFormat::unrecognised},
      {"empty", "", TrackingFormat::unrecognised},
      {"OSC message by liblo", floatMessage("/ARKit/BlendShapes/jawOpen", 0.5f), TrackingFormat::osc},
      {"OSC bundle", bundle(floatMessage("/Head/Yaw", 1.0f)), TrackingFormat::osc},
      {"bundle without messages falls through", bundle(), TrackingFormat::unrecognised},
      {"OSC-looking, address not UTF-8", "/\xff\xfe\0"s, TrackingFormat::unrecognised},
      {"OSC-looking with = in the text", "/\xff=\0"s, TrackingFormat::unrecognised},
      {"iFacialMocap", "jawOpen-50|eyeBlink_L-100", TrackingFormat::iFacialMocap},
      {"text with = only", "hello=world", TrackingFormat::iFacialMocap},
      {"JSON with a | goes to iFacialMocap", R"({"blendshapes":{"a|b":0.5}})", TrackingFormat::iFacialMocap},
      {"JSON object", R"({"blendshapes":{"jawOpen":0.5}})", TrackingFormat::json},
      {"JSON object holding nothing useful", R"({"x":1})", TrackingFormat::json},
      {"JSON object, a zero byte and more", R"({"blendshapes":{"jawOpen":0.5}})" + "\0{}"s,
       TrackingFormat::unrecognised},
      {"iFacialMocap-looking text with a zero byte", "jawOpen-50|mouthClose-10\0"s,
       TrackingFormat::unrecognised},
      {"short JSON array", jsonArray100, TrackingFormat::unrecognised},
      {"long JSON array", jsonArray300, TrackingFormat::liveLink},
      {"300 arbitrary bytes", blob300, TrackingFormat::liveLink},
      {"243 bytes", std::string(243, 'x'), TrackingFormat::unrecognised},
      {"244 bytes", std::string(244, 'x'), TrackingFormat::liveLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = classifyTrackingDatagram(bytesOf(c.data));
    EXPECT_EQ(result.format, c.format);
  }
  auto osc = classifyTrackingDatagram(
      bytesOf(bundle(floatMessage("/Head/Yaw", 90.0f), floatMessage("/x/BlendShapes/a", 0.5f))));
  EXPECT_EQ(osc.packet.rotation, axes({}, 90.0f * 0.017453292f, {}));
  EXPECT_EQ(osc.packet.blendshapes, (TrackingWeights{{"a", 0.5f}}));
}

namespace {

bool sameFloat(std::optional<float> a, std::optional<float> b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::bit_cast<uint32_t>(*a) == std::bit_cast<uint32_t>(*b);
}

bool samePacket(const DecodedTrackingPacket& a, const DecodedTrackingPacket& b) {
  if (a.blendshapes.size() != b.blendshapes.size()) return false;
  for (const auto& [name, value] : a.blendshapes) {
    const float* other = b.blendshapes.find(name);
    if (!other || !sameFloat(value, *other)) return false;
  }
  for (std::size_t i = 0; i < 3; ++i)
    if (!sameFloat(a.rotation[i], b.rotation[i]) || !sameFloat(a.position[i], b.position[i])) return false;
  return true;
}

}  // namespace

// The receiver reads OSC in place; it must decode exactly what the messages of parsePacket give,
// also for damaged datagrams.
TEST(TrackingWireFormats, InPlaceOSCReadingMatchesParsePacket) {
  std::mt19937 rng(99);
  const std::vector<const char*> addresses = {
      "/ARKit/BlendShapes/jawOpen", "/VMC/Ext/Blend/Val",     "/Head/Yaw",
      "/tracking/Head/X",           "/tracking/a/tracking/b", "/x/blendshapes/"};
  auto randomMessage = [&] {
    lo_message m = lo_message_new();
    for (std::size_t k = rng() % 4; k > 0; --k) {
      switch (rng() % 5) {
        case 0:
          lo_message_add_float(m, std::bit_cast<float>(static_cast<uint32_t>(rng())));
          break;
        case 1:
          lo_message_add_int32(m, static_cast<int32_t>(rng()));
          break;
        case 2:
          lo_message_add_double(m, static_cast<double>(rng()) / 7.0);
          break;
        case 3:
          lo_message_add_string(m, rng() % 2 ? "jawOpen" : "");
          break;
        default:
          lo_message_add_true(m);
      }
    }
    std::string out = serialise(m, addresses[rng() % addresses.size()]);
    lo_message_free(m);
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string datagram = randomMessage();
    if (round % 2) datagram = bundle(datagram, randomMessage(), bundle(randomMessage(), randomMessage()));
    for (std::size_t flips = rng() % 4; flips > 0; --flips)
      datagram[rng() % datagram.size()] = static_cast<char>(rng());
    if (rng() % 3 == 0) datagram.resize(rng() % (datagram.size() + 1));

    const auto messages = OSCParser::parsePacket(datagram);
    const auto classified = classifyTrackingDatagram(bytesOf(datagram));
    const bool oscLooking = datagram.starts_with("#bundle") || datagram.starts_with('/');
    ASSERT_EQ(classified.format == TrackingFormat::osc, oscLooking && !messages.empty()) << round;
    if (classified.format == TrackingFormat::osc) {
      ASSERT_TRUE(samePacket(classified.packet, decodeOSCMessages(messages))) << round;
    }
  }
}

// The receiver decodes JSON from the parser's events; it must give what decodeJSON of the parsed
// object gives, also for damaged and oddly shaped objects.
TEST(TrackingWireFormats, DirectJSONDecodingMatchesTheDocument) {
  std::mt19937 rng(5);
  const std::vector<std::string> keys = {R"("blendshapes")", R"("rotation")", R"("position")", R"("a")",
                                         R"("b")"};
  const std::vector<std::string> scalars = {
      "1", "-2.5e3", "true", "false", "null", R"("x")", "0.25", "18446744073709551615", "-7"};
  // Well-formed values, objects and arrays mixed, keys often repeated.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const unsigned kind = depth > 3 ? 0 : rng() % 3;
    if (kind == 0) return scalars[rng() % scalars.size()];
    std::string text = kind == 1 ? "{" : "[";
    for (std::size_t n = rng() % 5; n > 0; --n) {
      if (text.size() > 1) text += ",";
      if (kind == 1) text += keys[rng() % keys.size()] + ":";
      text += value(depth + 1);
    }
    return text + (kind == 1 ? "}" : "]");
  };
  auto randomObject = [&] {
    std::string text = "{";
    for (std::size_t n = rng() % 6; n > 0; --n)
      text += (text.size() > 1 ? "," : "") + keys[rng() % keys.size()] + ":" + value(1);
    text += "}";
    // Now and then damaged.
    if (rng() % 8 == 0) text[rng() % text.size()] = ",:{}[]x"[rng() % 7];
    return text;
  };
  const std::vector<std::string>& pieces = scalars;
  std::size_t objects = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = round % 2 ? randomObject()
                                 : R"({"blendshapes":{"a":1,"b":)" + pieces[rng() % pieces.size()] +
                                       R"(},"rotation":[1,2,)" + pieces[rng() % pieces.size()] + "]}";
    auto document = reference::parseJSONObject(bytesOf(text));
    auto direct = decodeJSONObjectBytes(bytesOf(text));
    ASSERT_EQ(document.has_value(), direct.has_value()) << text;
    if (!document) continue;
    ++objects;
    ASSERT_TRUE(samePacket(reference::decodeJSON(*document), *direct)) << text;
  }
  EXPECT_GT(objects, 15000u);
}

// The plain-text reader takes the common form itself and leaves everything else to nlohmann; both
// must type and round numbers alike and refuse the same texts.
TEST(TrackingWireFormats, PlainJSONReadingMatchesTheDocument) {
  const std::vector<std::string> values = {"-0",
                                           "0",
                                           "-0.0",
                                           "1e-400",
                                           "-1e-400",
                                           "1e400",
                                           "9223372036854775807",
                                           "9223372036854775808",
                                           "-9223372036854775808",
                                           "-9223372036854775809",
                                           "18446744073709551616",
                                           "1E+2",
                                           "0.1e1",
                                           "16777217",
                                           "0.30000000000000004",
                                           "3.4028235e38",
                                           "3.4028236e38",
                                           "1.4e-45",
                                           "01",
                                           "1.",
                                           ".5",
                                           "-",
                                           "+1",
                                           "1e",
                                           "-0.0",
                                           "0.050000",
                                           "123456789012345.6",
                                           "12345678901234.56",
                                           "0.000000000000001",
                                           "9007199254740993.0",
                                           "\"a\\\"b\"",
                                           "\"\\u00e9\"",
                                           "\"\xc3\xa9\"",
                                           "\"\x7f\"",
                                           "\"\x01\"",
                                           "tru",
                                           "nul",
                                           "[1,]",
                                           "{}",
                                           "[[]]"};
  for (const auto& v : values) {
    for (const std::string& text : {R"({"blendshapes":{"a":)" + v + "}}", R"({"rotation":[)" + v + ",1,2]}",
                                    "{\"blendshapes\":{" + v + ":1}}", " {\"x\":" + v + "} "}) {
      SCOPED_TRACE(text);
      auto document = reference::parseJSONObject(bytesOf(text));
      auto direct = decodeJSONObjectBytes(bytesOf(text));
      ASSERT_EQ(document.has_value(), direct.has_value());
      if (document) {
        EXPECT_TRUE(samePacket(reference::decodeJSON(*document), *direct));
      }
    }
  }
  // Decimals of every length round as strtod rounds them.
  std::mt19937 rng(23);
  for (int round = 0; round < 5000; ++round) {
    std::string number = std::to_string(rng()) + std::to_string(rng());
    number.resize(1 + rng() % number.size());
    if (number.size() > 1 && number[0] == '0') number[0] = '1';
    number.insert(1 + rng() % number.size(), ".");
    if (number.back() == '.') number += "5";
    if (round % 2) number.insert(0, "-");
    const std::string text = R"({"blendshapes":{"a":)" + number + "}}";
    ASSERT_TRUE(samePacket(reference::decodeJSON(*reference::parseJSONObject(bytesOf(text))),
                           *decodeJSONObjectBytes(bytesOf(text))))
        << text;
  }
  auto direct = decodeJSONObjectBytes(bytesOf(R"({"blendshapes":{"a":-0,"b":16777217,"c":1e-400}})"s));
  ASSERT_TRUE(direct);
  EXPECT_FALSE(std::signbit(direct->blendshapes.at("a"))) << "an integer zero has no sign";
  EXPECT_EQ(direct->blendshapes.at("b"), 16777216.0f);
  EXPECT_EQ(direct->blendshapes.at("c"), 0.0f);
}
