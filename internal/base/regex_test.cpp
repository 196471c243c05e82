/*
 * Pins down how Regex treats anchors, groups, replacements and bad patterns, with each test
 * compiling its own patterns.
 */
#include "internal/base/regex.h"

#include <gtest/gtest.h>

namespace vorn::base {
namespace {

using Strings = std::vector<std::string>;

TEST(RegexTest, MatchesPartiallyOrWhole) {
  Regex pr = Regex::MustCompile("^/[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+/pull/[0-9]+$");
  EXPECT_TRUE(pr.Match("/acme/app/pull/12"));
  EXPECT_FALSE(pr.Match("/acme/app/pull/12/files"));
  EXPECT_FALSE(pr.Match("/acme/app/pull/12\n"));  // "$" is the end of the text

  Regex digits = Regex::MustCompile("[0-9]+");
  EXPECT_TRUE(digits.Match("ab12cd"));
  EXPECT_FALSE(digits.FullMatch("ab12cd"));
  EXPECT_TRUE(digits.FullMatch("12"));
  EXPECT_TRUE(Regex::MustCompile("^é.$").Match("éß"));  // UTF-8 runes
}

TEST(RegexTest, FindFirstGivesTheGroups) {
  Regex re = Regex::MustCompile(R"((\w+)@(\w+)?(-x)?)");
  EXPECT_EQ(re.Groups(), 3);
  // "to" has no "@" after it, so the leftmost match starts at "bob". The group (-x)? takes no part
  // and gives "", and the later "al@" is not reported.
  EXPECT_EQ(re.FindFirst("to bob@home and al@"), (Strings{"bob@home", "bob", "home", ""}));
  EXPECT_EQ(re.FindFirst("nothing here"), std::nullopt);
}

TEST(RegexTest, ReplaceAllIsLiteralAndSkipsAbuttingEmptyMatches) {
  EXPECT_EQ(Regex::MustCompile("[^a-z0-9]+").ReplaceAll("Fix: the UI!", "-"), "-ix-the-");
  EXPECT_EQ(Regex::MustCompile("o").ReplaceAll("foo", "\\1$1"), "f\\1$1\\1$1");
  // The empty match before "b" and the run "aaa" each become "-". The empty match between "aaa"
  // and "c" abuts a match and is skipped; the one at the end counts.
  EXPECT_EQ(Regex::MustCompile("a*").ReplaceAll("baaac", "-"), "-b-c-");
}

TEST(RegexTest, CompileReportsBadPatterns) {
  auto re = Regex::Compile("a(b");
  ASSERT_FALSE(re);
  EXPECT_EQ(re.error().Message(), "regexp a(b: missing ): a(b");
  EXPECT_FALSE(Regex::Compile(R"(\1)"));  // no backreferences
}

}  // namespace
}  // namespace vorn::base
