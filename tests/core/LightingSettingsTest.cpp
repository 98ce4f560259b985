#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "TestSupport.h"
#include "core/LightingSettings.h"
#include "platform/Defaults.h"

using namespace larkspire;

namespace {

constexpr std::string_view storedKey = "lightingSettings";

void storeText(Defaults& store, std::string_view json) {
  store.set(storedKey, DefaultsValue::Bytes(json.begin(), json.end()));
}

std::string storedText(const Defaults& store) {
  auto v = store.object(storedKey);
  if (!v || !v->as<DefaultsValue::Bytes>()) return {};
  const auto& b = *v->as<DefaultsValue::Bytes>();
  return std::string(b.begin(), b.end());
}

// Every member differs from the defaults, so a partial load would show.
LightingSettings oddLook() {
  return {"Odd", 2.5, 0.25, 1.75, 0.5, 2.0, -1.5, -0.75, 0.125};
}

}  // namespace

TEST(LightingSettings, BuiltInLooksAndConstants) {
  const auto& p = LightingSettings::presets();
  EXPECT_EQ(LightingSettings::theatrical(), LightingSettings{});
  EXPECT_EQ(LightingSettings::theatrical(), p[0]);
  EXPECT_EQ(LightingSettings::customName, "Custom");

  struct Row {
    const char* name;
    double v[8];
  };
  const Row rows[] = {
      {"Theatrical", {1, 1, 1, 1, -1.25, 0.3, 0, 0.7}},
      {"Soft Front", {0.7, 2, 0.8, 2, 0, 0, 0.1, 0.25}},
      {"Under Light", {1.5, 0.3, 0.5, 0.5, -2, 0, 0, 0.9}},
      {"Top Light", {1.2, 0.5, 1, 0.8, 2.2, 0, 0, 0.8}},
      {"Side Light", {1.4, 0.2, 1.2, 0.4, 0.3, -2, 0, 0.85}},
      {"Flat Even", {0.6, 3, 0.5, 3, 0, 0, 0, 0}},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& r = rows[i];
    LightingSettings expected{r.name, r.v[0], r.v[1], r.v[2], r.v[3], r.v[4], r.v[5], r.v[6], r.v[7]};
    EXPECT_EQ(p[i], expected) << i;
    EXPECT_EQ(LightingSettings::presetNames()[i], r.name) << i;
  }
}

TEST(LightingSettings, EqualityComparesNameAndNumbersNumerically) {
  LightingSettings a = LightingSettings::theatrical();
  LightingSettings renamed = a;
  renamed.preset = "Custom";
  EXPECT_FALSE(a == renamed);

  LightingSettings negativeZero = a;
  negativeZero.warmth = -0.0;
  EXPECT_TRUE(a == negativeZero);

  LightingSettings nan = a;
  nan.shadow = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(nan == nan);

  LightingSettings other = a;
  other.keySide = 0.30000000000000004;
  EXPECT_FALSE(a == other);
}

TEST(LightingSettings, PresetMatchingTable) {
  struct Row {
    std::string text;
    int expected;  // index into presets, -1 for none
  };
  const Row rows[] = {
      {"0", 0},
      {"1", 1},
      {"2", 2},
      {"3", 3},
      {"4", 4},
      {"5", 5},
      {"03", 3},
      {"+3", 3},
      {"-0", 0},
      {"+0005", 5},
      {"6", -1},
      {"-1", -1},
      {"2.5", -1},
      {" 2", -1},
      {"2 ", -1},
      {"", -1},
      {"+", -1},
      {"-", -1},
      {"+-2", -1},
      {"99999999999999999999", -1},
      {"-99999999999999999999", -1},
      {"9223372036854775807", -1},
      {"Under Light", 2},
      {"under light", 2},
      {"UNDERLIGHT", 2},
      {"Under  Light", 2},
      {" under light ", 2},
      {"Soft Front", 1},
      {"s o f t f r o n t", 1},
      {"flat even", 5},
      {"theatrical", 0},
      {"Soft-Front", -1},
      {"under\tlight", -1},
      {"Custom", -1},
      {"custom", -1},
      {"CUSTOM", -1},
      {"Under Light!", -1},
      {std::string("Top\0Light", 9), -1},
  };
  for (const auto& r : rows) {
    auto got = LightingSettings::presetMatching(r.text);
    if (r.expected < 0) {
      EXPECT_FALSE(got) << "'" << r.text << "' gave " << got->preset;
    } else {
      ASSERT_TRUE(got) << "'" << r.text << "'";
      EXPECT_EQ(*got, LightingSettings::presets()[static_cast<std::size_t>(r.expected)])
          << "'" << r.text << "'";
    }
  }
}

TEST(LightingSettings, SaveThenLoadRoundTrips) {
  std::vector<LightingSettings> looks(LightingSettings::presets().begin(), LightingSettings::presets().end());
  LightingSettings custom = LightingSettings::presets()[3];
  custom.preset = "Custom";
  custom.key = 0.1;
  looks.push_back(custom);
  LightingSettings tricky{"Qu\"ote\\ back\nslash \xC3\xA9t\xC3\xA9 \xE2\x80\xA6 \x01",
                          0.1,
                          -1.25,
                          1e-300,
                          -0.0,
                          2.9999999999999996,
                          -3,
                          1.0 / 3.0,
                          5e-324};
  looks.push_back(tricky);
  looks.push_back(oddLook());

  Defaults store;
  for (const auto& look : looks) {
    look.save(store);
    ASSERT_TRUE(store.object(storedKey)->as<DefaultsValue::Bytes>()) << look.preset;
    const std::string text = storedText(store);
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    auto j = nlohmann::json::parse(text);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.size(), 9u);
    for (const char* m :
         {"preset", "key", "fill", "rim", "ambient", "keyHeight", "keySide", "warmth", "shadow"})
      EXPECT_TRUE(j.contains(m)) << m;
    EXPECT_EQ(LightingSettings::load(store), look) << text;
  }
}

TEST(LightingSettings, SaveThenLoadThroughSettingsFile) {
  larkspire::testing::TempDir dir;
  const auto file = dir.path() / "defaults.json";
  {
    Defaults store(file);
    oddLook().save(store);
  }
  Defaults reopened(file);
  EXPECT_EQ(LightingSettings::load(reopened), oddLook());
}

TEST(LightingSettings, LoadIsWholeOrNothing) {
  struct Row {
    const char* what;
    std::string json;
    bool loads;
  };
  const std::string good =
      R"("preset":"Odd","key":2.5,"fill":0.25,"rim":1.75,"ambient":0.5,"keyHeight":2.0,"keySide":-1.5,"warmth":-0.75)";
  const Row rows[] = {
      {"complete", "{" + good + R"(,"shadow":0.125})", true},
      {"extra member", "{" + good + R"(,"shadow":0.125,"master":1.2,"nested":{"a":[1]}})", true},
      {"members reordered", R"({"shadow":0.125,)" + good + "}", true},
      {"shadow missing", "{" + good + "}", false},
      {"shadow null", "{" + good + R"(,"shadow":null})", false},
      {"shadow as text", "{" + good + R"(,"shadow":"0.125"})", false},
      {"shadow as bool", "{" + good + R"(,"shadow":true})", false},
      {"shadow as array", "{" + good + R"(,"shadow":[0.125]})", false},
      {"preset as number",
       R"({"preset":3,"key":2.5,"fill":0.25,"rim":1.75,"ambient":0.5,"keyHeight":2.0,)"
       R"("keySide":-1.5,"warmth":-0.75,"shadow":0.125})",
       false},
      {"key beyond double range",
       R"({"preset":"Odd","key":1e999,"fill":0.25,"rim":1.75,"ambient":0.5,)"
       R"("keyHeight":2.0,"keySide":-1.5,"warmth":-0.75,"shadow":0.125})",
       false},
      {"negative beyond range", "{" + good + R"(,"shadow":-1e400})", false},
      {"NaN literal", "{" + good + R"(,"shadow":NaN})", false},
      {"top-level array", "[{" + good + R"(,"shadow":0.125}])", false},
      {"broken JSON", "{" + good + R"(,"shadow":0.125)", false},
      {"trailing garbage", "{" + good + R"(,"shadow":0.125}x)", false},
      {"empty", "", false},
      {"invalid UTF-8 in name",
       R"({"preset":"O)"
       "\xFF"
       R"(","key":2.5,"fill":0.25,"rim":1.75,"ambient":0.5,)"
       R"("keyHeight":2.0,"keySide":-1.5,"warmth":-0.75,"shadow":0.125})",
       false},
  };
  for (const auto& r : rows) {
    Defaults store;
    storeText(store, r.json);
    EXPECT_EQ(LightingSettings::load(store), r.loads ? oddLook() : LightingSettings::theatrical()) << r.what;
    EXPECT_EQ(storedText(store), r.json) << r.what << ": the stored value is left as it was";
  }

  Defaults integers;
  storeText(integers, R"({"preset":"Flat Even","key":1,"fill":3,"rim":0,"ambient":-2,"keyHeight":0,)"
                      R"("keySide":0,"warmth":1,"shadow":0})");
  EXPECT_EQ(LightingSettings::load(integers), (LightingSettings{"Flat Even", 1, 3, 0, -2, 0, 0, 1, 0}));
}

TEST(LightingSettings, LoadNeedsADataValue) {
  const std::string json = *oddLook().encodeJSON();
  struct Row {
    const char* what;
    std::optional<DefaultsValue> stored;
  };
  const Row rows[] = {
      {"absent", std::nullopt},
      {"text instead of data", DefaultsValue(json)},
      {"dictionary", DefaultsValue(DefaultsValue::Dictionary{{"preset", DefaultsValue("Odd")}})},
      {"number", DefaultsValue(1.0)},
  };
  for (const auto& r : rows) {
    Defaults store;
    if (r.stored) store.set(storedKey, *r.stored);
    EXPECT_EQ(LightingSettings::load(store), LightingSettings::theatrical()) << r.what;
  }
}

TEST(LightingSettings, NonFiniteLookIsNotStored) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    Defaults store;
    oddLook().save(store);
    const std::string before = storedText(store);
    const auto writes = store.writeCount();
    LightingSettings look = LightingSettings::presets()[2];
    look.ambient = v;
    look.save(store);
    EXPECT_EQ(store.writeCount(), writes) << v;
    EXPECT_EQ(storedText(store), before) << v;
    EXPECT_EQ(LightingSettings::load(store), oddLook()) << v;
  }
}

TEST(LightingSettings, StoredFormIgnoresTheNumericLocale) {
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
    // The one the build compiled, where the system has none.
    setenv("LOCPATH", LARKSPIRE_TEST_LOCALES, 1);
    const bool found = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    unsetenv("LOCPATH");
    if (!found) GTEST_SKIP() << "no German locale";
  }
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  Defaults store;
  LightingSettings look = LightingSettings::theatrical();
  look.keySide = 0.3;
  look.save(store);
  const std::string text = storedText(store);
  const LightingSettings loaded = LightingSettings::load(store);
  std::setlocale(LC_NUMERIC, previous.c_str());
  EXPECT_NE(text.find("0.3"), std::string::npos) << text;
  EXPECT_EQ(loaded, look);
}
