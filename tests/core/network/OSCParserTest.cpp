#include <gtest/gtest.h>
#include <lo/lo.h>
#include <pthread.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "WirePackets.h"
#include "core/network/OSCParser.h"

using namespace larkspire;
using namespace larkspire::testing::osc;
using namespace std::string_literals;

namespace {

std::vector<OSCArgument> args(std::initializer_list<OSCArgument> list) {
  return list;
}

// Bitwise equality, so that NaN payloads and -0 compare exactly.
bool sameArgument(const OSCArgument& a, const OSCArgument& b) {
  if (a.index() != b.index()) return false;
  if (auto* f = std::get_if<float>(&a))
    return std::bit_cast<uint32_t>(*f) == std::bit_cast<uint32_t>(std::get<float>(b));
  if (auto* d = std::get_if<double>(&a))
    return std::bit_cast<uint64_t>(*d) == std::bit_cast<uint64_t>(std::get<double>(b));
  return a == b;
}

}  // namespace

TEST(OSCParser, Messages) {
  struct Case {
    const char* what;
    std::string data;
    std::optional<std::vector<OSCArgument>> expected;  // none: no message
    std::string address = "";
  };
  const std::vector<Case> cases = {
      {"zero Float after the tag padding", str("/larkspire/opacity") + str(",f") + f32(0.0f), args({0.0f}),
       "/larkspire/opacity"},
      {"Int32", str("/larkspire/ghost/flyin") + str(",i") + i32(1), args({int32_t{1}}),
       "/larkspire/ghost/flyin"},
      {"3-character address: tags at byte 4", "/ab\0,i\0\0"s + i32(7), args({int32_t{7}}), "/ab"},
      {"4-character address: four zero bytes", "/abc\0\0\0\0,d\0\0"s + f64(0.25), args({0.25}), "/abc"},
      {"no zero byte and no tags", "/abc", args({}), "/abc"},
      {"address ending at the data's end", str("/abcdefg"), args({}), "/abcdefg"},
      {"old-style message without a comma", str("/x") + str("f") + f32(1), args({}), "/x"},
      {"comma alone", str("/x") + str(","), args({}), "/x"},
      {"f then s with 4 bytes: empty text at the end", str("/x") + str(",fs") + f32(2.5f), args({2.5f, ""s}),
       "/x"},
      {"f then f with 4 bytes: second skipped", str("/x") + str(",ff") + f32(1.5f), args({1.5f}), "/x"},
      {"blob tag ignored: Float read from its size field", str("/x") + str(",bf") + f32(3.0f) + "\1\2\3\4"s,
       args({3.0f}), "/x"},
      {"T, F and unknown tags", str("/x") + str(",TFxhN"), args({true, false}), "/x"},
      {"truncated Double skipped, later Int32 read", str("/x") + str(",di") + i32(9), args({int32_t{9}}),
       "/x"},
      {"texts and mixed", str("/m") + str(",sifs") + str("hello") + i32(-3) + f32(0.5f) + str("wörld"),
       args({"hello"s, int32_t{-3}, 0.5f, "wörld"s}), "/m"},
      {"text argument not UTF-8 is skipped, next read after it",
       str("/x") + str(",sf") + str("\xff\xfe") + f32(4), args({4.0f}), "/x"},
      {"address not UTF-8", str("/\xc0\xaf") + str(",f") + f32(1), std::nullopt},
      {"address with a surrogate", str("/\xed\xa0\x80"), std::nullopt},
      {"address need not begin with a slash", str("hello") + str(",T"), args({true}), "hello"},
      {"tags not UTF-8: no arguments", str("/x") + str(",\xff") + f32(1), args({}), "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto message = OSCParser::parseMessage(c.data);
    auto packet = OSCParser::parsePacket(c.data);
    if (!c.expected) {
      EXPECT_FALSE(message);
      EXPECT_TRUE(packet.empty());
      continue;
    }
    ASSERT_TRUE(message);
    EXPECT_EQ(message->address, c.address);
    ASSERT_EQ(message->arguments.size(), c.expected->size());
    for (std::size_t i = 0; i < c.expected->size(); ++i)
      EXPECT_TRUE(sameArgument(message->arguments[i], (*c.expected)[i])) << i;
    ASSERT_EQ(packet.size(), 1u);
    EXPECT_EQ(packet[0], *message);
  }
}

TEST(OSCParser, ShortDatagramsGiveNothing) {
  for (std::string data : {""s, "/"s, "/ab"s, "#bu"s})
    EXPECT_TRUE(OSCParser::parsePacket(data).empty()) << data;
  // "#bundle" datagrams too short for the header: no read past the end.
  for (std::size_t n : {7u, 8u, 15u, 16u, 19u}) {
    std::string data = (str("#bundle") + be64(1) + be32(4)).substr(0, n);
    EXPECT_TRUE(OSCParser::parsePacket(data).empty()) << n;
  }
}

TEST(OSCParser, ReadStringClampsAndAdvances) {
  std::string data = "ab\0\0cdef"s;
  OSCParser::Bytes bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  std::size_t offset = 0;
  EXPECT_EQ(OSCParser::readString(bytes, offset), "ab");
  EXPECT_EQ(offset, 4u);
  EXPECT_EQ(OSCParser::readString(bytes, offset), "cdef");
  EXPECT_EQ(offset, 8u);
  EXPECT_EQ(OSCParser::readString(bytes, offset), "");
  EXPECT_EQ(offset, 8u);
  offset = 100;
  EXPECT_EQ(OSCParser::readString(bytes, offset), "");
  EXPECT_EQ(offset, 8u);
  std::size_t none = 0;
  EXPECT_EQ(OSCParser::readString(OSCParser::Bytes(), none), "");
  EXPECT_EQ(OSCParser::parseMessage(OSCParser::Bytes()),
            OSCMessage(""));  // an empty address is still a message
  std::string bad = "\xff\0\0\0x"s;
  OSCParser::Bytes badBytes(reinterpret_cast<const uint8_t*>(bad.data()), bad.size());
  offset = 0;
  EXPECT_FALSE(OSCParser::readString(badBytes, offset));
  EXPECT_EQ(offset, 4u);
}

TEST(OSCParser, Bundles) {
  const std::string a = str("/a") + str(",i") + i32(1);
  const std::string b = str("/b") + str(",i") + i32(2);
  const std::string c = str("/c") + str(",i") + i32(3);
  struct Case {
    const char* what;
    std::string data;
    std::vector<std::string> addresses;
  };
  const std::vector<Case> cases = {
      {"two messages in order", bundle(a, b), {"/a", "/b"}},
      {"second element of size 0 stops",
       bundle(a) + be32(0) + be32(static_cast<uint32_t>(b.size())) + b,
       {"/a"}},
      {"nested bundle in place", bundle(a, bundle(b, bundle(c)), c), {"/a", "/b", "/c", "/c"}},
      {"parent continues after a nested bundle that stopped early",
       bundle(a, bundle(b) + be32(0xFFFFFFFF), c),
       {"/a", "/b", "/c"}},
      {"size 0xFFFFFFFF stops, earlier messages kept", bundle(a) + be32(0xFFFFFFFF) + b, {"/a"}},
      {"element running past the end stops",
       bundle(a) + be32(static_cast<uint32_t>(b.size() + 1)) + b,
       {"/a"}},
      {"elements of 1 to 3 bytes add nothing", bundle(a, "x"s, "xy"s, "xyz"s, b), {"/a", "/b"}},
      {"element that is not UTF-8 adds nothing", bundle(a, str("/\xff"), b), {"/a", "/b"}},
      {"nested bundle shorter than its header", bundle(a, "#bundle\0"s, b), {"/a", "/b"}},
      {"trailing 1 to 3 bytes ignored", bundle(a) + "\0\0\1"s, {"/a"}},
      {"empty bundle", bundle(), {}},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.what);
    auto messages = OSCParser::parsePacket(c2.data);
    std::vector<std::string> addresses;
    for (const auto& m : messages) addresses.push_back(m.address);
    EXPECT_EQ(addresses, c2.addresses);
  }
}

namespace {

// The deepest nesting that fits in 65535 bytes, with one message at the bottom.
std::string deepestBundle(std::size_t* depthOut) {
  const std::string inner = str("/deep") + str(",i") + i32(42);
  std::size_t depth = (65535 - inner.size()) / 20;
  std::string data = inner;
  for (std::size_t i = 0; i < depth; ++i) data = bundle(data);
  *depthOut = depth;
  return data;
}

}  // namespace

TEST(OSCParser, DeepNestingOnASmallStack) {
  std::size_t depth = 0;
  const std::string data = deepestBundle(&depth);
  ASSERT_LE(data.size(), 65535u);
  ASSERT_GT(depth, 3000u);

  struct Job {
    const std::string* data;
    std::vector<OSCMessage> result;
  } job{&data, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  j->result = OSCParser::parsePacket(*j->data);
                  return nullptr;
                },
                &job),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(job.result.size(), 1u);
  EXPECT_EQ(job.result[0].address, "/deep");
  EXPECT_EQ(job.result[0].floatValue(), 42.0f);
}

TEST(OSCMessage, Accessors) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<OSCArgument> arguments;
    std::optional<float> number;
    std::optional<std::string> text;
    std::optional<bool> onOff;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, {}},
      {{0.5f, "x"s}, 0.5f, {}, false},
      {{0.51f}, 0.51f, {}, true},
      {{int32_t{1}}, 1.0f, {}, true},
      {{int32_t{-3}}, -3.0f, {}, false},
      {{0.65}, 0.65f, {}, true},
      {{1e300}, inf, {}, true},
      {{-1e300}, -inf, {}, false},
      {{"1"s}, {}, "1"s, {}},
      {{false}, {}, {}, false},
      {{true, 0.0f}, {}, {}, true},
  };
  for (const auto& c : cases) {
    OSCMessage m("/x", c.arguments);
    SCOPED_TRACE(m.argumentsText());
    EXPECT_EQ(m.floatValue(), c.number);
    EXPECT_EQ(m.stringValue(), c.text);
    EXPECT_EQ(m.boolValue(), c.onOff);
  }
  EXPECT_TRUE(std::isnan(*OSCMessage("/x", {std::numeric_limits<double>::quiet_NaN()}).floatValue()));
}

TEST(OSCMessage, ArgumentsText) {
  const std::vector<std::pair<std::vector<OSCArgument>, std::string>> cases = {
      {{}, "[]"},
      {{0.5f}, "[0.5]"},
      {{1.0f}, "[1.0]"},
      {{-3.0f}, "[-3.0]"},
      {{0.1f}, "[0.1]"},
      {{0.65}, "[0.65]"},
      {{0.1}, "[0.1]"},
      {{int32_t{-3}}, "[-3]"},
      {{16777216.0f}, "[16777216.0]"},
      {{33554432.0f}, "[3.3554432e+07]"},
      {{1e-5f}, "[1e-05]"},
      {{1.5e20}, "[1.5e+20]"},
      {{0.0f}, "[0.0]"},
      {{"q\"b\\n\nt\t\x1b\x7f"s}, R"(["q\"b\\n\nt\t\u{1B}\u{7F}"])"},
      {{"caf\xc3\xa9 it's"s}, "[\"caf\xc3\xa9 it's\"]"},
      {{int32_t{1}, "a"s, true, 0.5f}, R"([1, "a", true, 0.5])"},
      {{false}, "[false]"},
  };
  for (const auto& [arguments, text] : cases) EXPECT_EQ(OSCMessage("/x", arguments).argumentsText(), text);
}

TEST(OSCParser, ReadsLibloMessagesAndNestedBundles) {
  lo_message m1 = lo_message_new();
  lo_message_add_float(m1, 0.25f);
  lo_message_add_int32(m1, -7);
  lo_message_add_double(m1, 1.0 / 3.0);
  lo_message_add_string(m1, "jawOpen");
  lo_message_add_true(m1);
  lo_message_add_false(m1);
  lo_message_add_nil(m1);
  lo_message_add_int64(m1, 5);  // N and h are skipped without reading bytes
  lo_message m2 = lo_message_new();
  lo_message_add_float(m2, 90.0f);
  lo_message m3 = lo_message_new();
  lo_message_add_string(m3, "x");

  const std::string single = serialise(m1, "/all/types");
  auto parsed = OSCParser::parsePacket(single);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].address, "/all/types");
  EXPECT_EQ(parsed[0].arguments, args({0.25f, int32_t{-7}, 1.0 / 3.0, "jawOpen"s, true, false}));

  lo_timetag now = LO_TT_IMMEDIATE;
  lo_bundle outer = lo_bundle_new(now);
  lo_bundle inner = lo_bundle_new(now);
  lo_bundle_add_message(outer, "/Head/Yaw", m2);
  lo_bundle_add_message(inner, "/inner/text", m3);
  lo_bundle_add_bundle(outer, inner);
  lo_bundle_add_message(outer, "/all/types", m1);
  const std::string nested = serialise(outer);
  lo_bundle_free_recursive(outer);

  auto messages = OSCParser::parsePacket(nested);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], OSCMessage("/Head/Yaw", {90.0f}));
  EXPECT_EQ(messages[1], OSCMessage("/inner/text", {"x"s}));
  EXPECT_EQ(messages[2], parsed[0]);
}

// Random messages encoded by liblo decode to the same address and arguments.
TEST(OSCParser, DifferentialAgainstLiblo) {
  std::mt19937 rng(20240611);
  auto randomText = [&](std::size_t maxLength) {
    static const std::string alphabet = "abcXYZ019/_-. #,\x01\x7f\xc3\xa9\xe2\x80\xa6";
    std::string text;
    std::size_t n = rng() % (maxLength + 1);
    while (text.size() < n) {
      std::size_t i = rng() % alphabet.size();
      // Keep multi-byte sequences whole so that the text stays valid UTF-8.
      if (static_cast<unsigned char>(alphabet[i]) >= 0x80) {
        if (alphabet[i] == '\xc3')
          text += "\xc3\xa9";
        else if (alphabet[i] == '\xe2')
          text += "\xe2\x80\xa6";
        continue;
      }
      text += alphabet[i];
    }
    return text;
  };
  for (int round = 0; round < 2000; ++round) {
    lo_message m = lo_message_new();
    std::vector<OSCArgument> expected;
    std::size_t count = rng() % 8;
    for (std::size_t k = 0; k < count; ++k) {
      switch (rng() % 6) {
        case 0: {
          float v = std::bit_cast<float>(static_cast<uint32_t>(rng()));
          lo_message_add_float(m, v);
          expected.emplace_back(v);
          break;
        }
        case 1: {
          int32_t v = static_cast<int32_t>(rng());
          lo_message_add_int32(m, v);
          expected.emplace_back(v);
          break;
        }
        case 2: {
          double v = std::bit_cast<double>((uint64_t{rng()} << 32) | rng());
          lo_message_add_double(m, v);
          expected.emplace_back(v);
          break;
        }
        case 3: {
          std::string v = randomText(12);
          lo_message_add_string(m, v.c_str());
          expected.emplace_back(v);
          break;
        }
        case 4:
          lo_message_add_true(m);
          expected.emplace_back(true);
          break;
        default:
          lo_message_add_false(m);
          expected.emplace_back(false);
      }
    }
    const std::string address = "/" + randomText(20);
    const std::string message = serialise(m, address.c_str());
    lo_message_free(m);

    // Every other round, wrap it in a bundle (twice, nested).
    std::string datagram = message;
    if (round % 2) datagram = bundle(message, bundle(message));
    auto decoded = OSCParser::parsePacket(datagram);
    ASSERT_EQ(decoded.size(), round % 2 ? 2u : 1u) << round;
    for (const auto& d : decoded) {
      ASSERT_EQ(d.address, address);
      ASSERT_EQ(d.arguments.size(), expected.size()) << round;
      for (std::size_t k = 0; k < expected.size(); ++k)
        ASSERT_TRUE(sameArgument(d.arguments[k], expected[k])) << round;
    }
  }
}
