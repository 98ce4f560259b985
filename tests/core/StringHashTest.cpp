#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/StringHash.h"

using namespace larkspire;

namespace {

std::string hashesOfSomeNames() {
  std::string out;
  for (const char* name : {"jawOpen", "a", "mouthSmileLeft_and_more_than_sixteen"})
    out += std::to_string(StringHash{}(name)) + ";";
  return out;
}

}  // namespace

// Names from the network are hashed with a seed chosen when the process starts, so that nobody
// can craft names that all fall into one cluster of the look-up tables: a fresh process (the test
// binary run again) hashes the same names differently.
TEST(StringHash, EachProcessHashesWithItsOwnSeed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string here = hashesOfSomeNames();
  EXPECT_EQ(hashesOfSomeNames(), here) << "stable within one process";
  EXPECT_EXIT(
      {
        std::fputs(hashesOfSomeNames().c_str(), stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr(here)));
}
