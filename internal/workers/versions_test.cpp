#include <gtest/gtest.h>

#include "internal/workers/versions.h"

namespace vorn::workers {
namespace {

TEST(CompareVersions, NumbersThenPreReleaseTags) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"2.1.0", "2.1", 0},
      {"1.2.3", "1.2.3-beta.1", 1},
      {"codex-cli 0.46.0", "0.45.9", 1},
      {"no version here", "0.1", -1},
      {"", "", 0},
      {"1.10.0", "1.9.9", 1},
      {"1.2.3-alpha", "1.2.3-beta", -1},
      {"2.0.14 (Claude Code)", "2.0.14", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ParseCLIVersion, TakesTheFirstVersion) {
  EXPECT_EQ(ParseCLIVersion("codex-cli 0.46.0"), "0.46.0");
  EXPECT_EQ(ParseCLIVersion("v1.2.3-rc.1 built 2024.05"), "1.2.3-rc.1");
  EXPECT_EQ(ParseCLIVersion("version 7"), "");
}

TEST(FitEffort, FallsBackToTheNearestSupportedLevel) {
  EXPECT_EQ(FitEffort("high", {"low", "medium"}), "medium");
  EXPECT_EQ(FitEffort("low", {"high", "max"}), "high");
  EXPECT_EQ(FitEffort("turbo", {"medium", "high"}), "medium");
  EXPECT_EQ(FitEffort("xhigh", {}), "xhigh");
  EXPECT_EQ(FitEffort("", {"low"}), "");
  EXPECT_EQ(FitEffort("custom", {"custom"}), "custom");
  EXPECT_EQ(FitEffort("high", {"fast", "slow"}), "high");
}

TEST(WindowLabel, NamesWindowLengths) {
  EXPECT_EQ(WindowLabel(300), "5h");
  EXPECT_EQ(WindowLabel(2880), "2d");
  EXPECT_EQ(WindowLabel(90), "90m");
  EXPECT_EQ(WindowLabel(0), "Limit");
  EXPECT_EQ(WindowLabel(-5), "Limit");
  EXPECT_EQ(WindowLabel(10080), "Weekly");
  EXPECT_EQ(WindowLabel(1440), "Daily");
}

}  // namespace
}  // namespace vorn::workers
