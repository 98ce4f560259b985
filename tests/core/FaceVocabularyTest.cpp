#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/ARKitBlendShape.h"
#include "core/CharacterModelType.h"
#include "core/TrackingDetail.h"

using namespace larkspire;

TEST(FaceVocabulary, BlendshapeNamesAreExactAndSorted) {
  const auto& all = arkit::allCases();
  ASSERT_EQ(all.size(), 52u);
  EXPECT_EQ(arkit::rawValue(all.front()), "browDownLeft");
  EXPECT_EQ(arkit::rawValue(all[24]), "jawOpen");
  EXPECT_EQ(arkit::rawValue(all.back()), "tongueOut");
  for (std::size_t i = 1; i < all.size(); ++i)
    EXPECT_LT(arkit::rawValue(all[i - 1]), arkit::rawValue(all[i]));
  for (auto b : all) EXPECT_EQ(arkit::fromRawValue(arkit::rawValue(b)), b);
}

TEST(FaceVocabulary, LookupsAreExact) {
  for (const char* bad : {"JawOpen", " jawOpen", "jawOpen ", "", "jawopen"})
    EXPECT_FALSE(arkit::fromRawValue(bad)) << bad;
  // Ignoring the letter case of A-Z, and nothing else.
  for (auto b : arkit::allCases()) {
    std::string upper(arkit::rawValue(b));
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    EXPECT_EQ(arkit::fromRawValueIgnoringCase(upper), b) << upper;
  }
  EXPECT_EQ(arkit::fromRawValueIgnoringCase("EyeBlinkLeft"), ARKitBlendShape::eyeBlinkLeft);
  for (const char* bad : {" jawOpen", "jawOpen ", "", "jaw", "jawOpenX", "eyeBlink_L", "\xC3\x89yeBlinkLeft"})
    EXPECT_FALSE(arkit::fromRawValueIgnoringCase(bad)) << bad;

  for (int64_t raw : {0, 1, 2, 3})
    EXPECT_EQ(trackingdetail::rawValue(*trackingdetail::fromRawValue(raw)), raw);
  for (int64_t raw : {int64_t{4}, int64_t{-1}, std::numeric_limits<int64_t>::max()})
    EXPECT_FALSE(trackingdetail::fromRawValue(raw)) << raw;
  EXPECT_EQ(trackingdetail::label(TrackingDetail::simple), "Simple");
  EXPECT_EQ(trackingdetail::label(TrackingDetail::standard), "Standard");
  EXPECT_EQ(trackingdetail::label(TrackingDetail::detailed), "Detailed");
  EXPECT_EQ(trackingdetail::label(TrackingDetail::many), "Many");

  EXPECT_EQ(charactermodel::fromRawValue("cartoon_ghost"), CharacterModelType::cartoonGhost);
  EXPECT_EQ(charactermodel::fromRawValue("theatrical_mask"), CharacterModelType::theatricalMask);
  for (const char* bad : {"Cartoon_ghost", "THEATRICAL_MASK", "cartoon_ghost ", ""})
    EXPECT_FALSE(charactermodel::fromRawValue(bad)) << bad;
  EXPECT_EQ(charactermodel::displayName(CharacterModelType::theatricalMask), "Theatrical Mask");
  EXPECT_EQ(charactermodel::displayName(CharacterModelType::cartoonGhost), "Cartoon Ghost");
}
