#include "cmd/vorn/startconfig.h"

#include <gtest/gtest.h>

namespace vorn::cmd {
namespace {

EnvLookup Home(std::optional<std::string> home) {
  return [home](std::string_view name) { return name == "QUORVANE_HOME" ? home : std::nullopt; };
}

base::Result<StartConfig> Load(std::vector<std::string> args, std::optional<std::string> home = std::nullopt) {
  return LoadStartConfig(args, Home(std::move(home)));
}

TEST(StartConfig, ReadsTheLogFormatAndTheHome) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{{}, "text"},
                                         {{"--log-format", "json"}, "json"},
                                         {{"-log-format=json"}, "json"},
                                         {{"--log-format=text"}, "text"}}) {
    auto got = Load(c.args, "/h");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->log_format, c.want);
    EXPECT_EQ(got->home, "/h");
  }
}

TEST(StartConfig, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> home;
    std::string want;
  };
  const Case cases[] = {
      {{"extra"}, std::nullopt, R"(vorn start takes no arguments, got ["extra"])"},
      {{"--log-format", "json", "a", "b c"}, std::nullopt, R"(vorn start takes no arguments, got ["a" "b c"])"},
      {{"--verbose"}, std::nullopt,
       "vorn start: unknown flag --verbose (usage: vorn start [--log-format text|json])"},
      {{"--log-format"}, std::nullopt,
       "vorn start: flag --log-format needs a value (usage: vorn start [--log-format text|json])"},
      {{"--help"}, std::nullopt, "vorn start: flag: help requested (usage: vorn start [--log-format text|json])"},
      {{"--log-format", "xml"}, std::nullopt,
       R"(--log-format: log format must be "text" or "json", not "xml")"},
      {{}, "rel/home", R"(QUORVANE_HOME must be an absolute path, not "rel/home")"},
      {{"--log-format=xml"}, "rel",
       "--log-format: log format must be \"text\" or \"json\", not \"xml\"\n"
       "QUORVANE_HOME must be an absolute path, not \"rel\""},
  };
  for (const Case& c : cases) {
    auto got = Load(c.args, c.home);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace vorn::cmd
