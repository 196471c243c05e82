/*
 * Checks reading, ordering and bumping of versions, mostly through tables of input and expected
 * result. The cases go from the single steps up to Resolve, which joins them, and need neither git
 * nor a repository.
 */
#include "internal/release/release.h"

#include <gtest/gtest.h>

namespace vorn::release {
namespace {

TEST(Parse, ReadsVersionsAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  };
  // nullopt stands for a refused text. "1..3" and "1.2." fail on an empty part, and "vv1.2.3"
  // because only one "v" is taken off, leaving "v1" as the first number.
  const Case cases[] = {
      {"v1.2.3", Version{1, 2, 3}},
      {"1.2.3", Version{1, 2, 3}},
      {"  1.2.3\n", Version{1, 2, 3}},
      {"0.0.0", Version{0, 0, 0}},
      {"v9223372036854775806.0.0", Version{9223372036854775806, 0, 0}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.+2.3", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"", std::nullopt},
      {"1.2.", std::nullopt},
      // The maximum itself would overflow on the next bump; beyond it does
      // not fit at all.
      {"1.2.9223372036854775807", std::nullopt},
      {"1.2.9223372036854775808", std::nullopt},
      {"1.2.99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.text), c.want) << c.text;
}

TEST(Version, WritesOrdersAndBumps) {
  Version v{1, 4, 0};
  EXPECT_EQ(v.String(), "1.4.0");
  EXPECT_EQ(v.Tag(), "v1.4.0");
  // Parts compare as numbers, 9 below 10, where a comparison of the texts would put "1.10.0"
  // first. In the next line the minor number decides, so the greater build 9 does not count.
  EXPECT_TRUE((Version{1, 9, 0}).Less(Version{1, 10, 0}));
  EXPECT_FALSE((Version{1, 10, 0}).Less(Version{1, 9, 9}));
  EXPECT_FALSE(v.Less(v));
  EXPECT_TRUE(ValidBump("minor"));
  EXPECT_FALSE(ValidBump("Minor"));
  EXPECT_FALSE(ValidBump(""));
  EXPECT_FALSE(ValidBump("patch"));
}

TEST(Latest, OnlyVTagsCount) {
  EXPECT_EQ(Latest({"1.9.0", "v1.2.3", "v1.10.0", "release-2"}), (Version{1, 10, 0}));
  EXPECT_EQ(Latest({}), std::nullopt);
  // "1.9.0" would parse, but without the "v" it is no release tag; "app/v2.0.0" does not begin
  // with one either.
  EXPECT_EQ(Latest({"1.9.0", "app/v2.0.0"}), std::nullopt);
}

TEST(NextVersion, BumpsTheLatestOrStartsAtTheFirst) {
  const std::vector<std::string> tags = {"v1.2.3", "v1.0.0"};
  struct Case {
    const char* bump;
    Version with_tags;
  };
  // Anything but "major" and "minor" raises the build: 1.2.3 becomes 1.2.4 for "" and "other" too.
  // Without tags the bump plays no part.
  for (const Case& c : {Case{"major", {2, 0, 0}}, Case{"minor", {1, 3, 0}}, Case{"build", {1, 2, 4}},
                        Case{"", {1, 2, 4}}, Case{"other", {1, 2, 4}}}) {
    EXPECT_EQ(NextVersion(tags, c.bump), c.with_tags) << c.bump;
    EXPECT_EQ(NextVersion({}, c.bump), kFirst) << c.bump;
  }
}

TEST(Resolve, BumpsOrChecksAnExplicitVersion) {
  const std::vector<std::string> tags = {"v1.2.3"};
  struct Case {
    const char* text;
    std::string want;  // the version, or the error
  };
  const Case cases[] = {
      {"", "1.2.4"},
      {"minor", "1.3.0"},
      {"v1.10.0", "1.10.0"},
      {"1.2.3", "1.2.3 is not newer than the latest release 1.2.3"},
      {"1.0.0", "1.0.0 is not newer than the latest release 1.2.3"},
      {"Minor", "\"Minor\" is neither a bump (build, minor, major) nor a version like 0.41.1"},
      {"a\tb", "\"a\\tb\" is neither a bump (build, minor, major) nor a version like 0.41.1"},
  };
  for (const Case& c : cases) {
    auto got = Resolve(tags, c.text);
    EXPECT_EQ(got ? got->String() : got.error().Message(), c.want) << c.text;
  }
  // With no release there is nothing to be newer than, so even a version below kFirst is accepted.
  auto first = Resolve({}, "0.0.0");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->String(), "0.0.0");
}

}  // namespace
}  // namespace vorn::release
