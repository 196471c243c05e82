#include "internal/ids/ids.h"

#include <set>

#include <gtest/gtest.h>

namespace vorn::ids {
namespace {

TEST(IdsTest, PrefixUnderscoreAndSixteenBase32Characters) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = New("archive");
    ASSERT_EQ(id.size(), 24u) << id;
    EXPECT_EQ(id.substr(0, 8), "archive_");
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 8), std::string::npos) << id;
    seen.insert(id.substr(8));
  }
  EXPECT_EQ(seen.size(), 200u);  // 80 random bits: a repeat means the source is broken
  EXPECT_EQ(New("").size(), 17u);
}

}  // namespace
}  // namespace vorn::ids
