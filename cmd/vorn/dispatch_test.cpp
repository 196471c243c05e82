#include "cmd/vorn/dispatch.h"

#include <gtest/gtest.h>

namespace vorn::cmd {
namespace {

std::vector<Command> SampleTable() {
  auto ok = [](const base::Context&, Args) { return base::Ok(); };
  return {
      {"service", {"vorn service install|uninstall|status"}, ok},
      {"guard", {}, ok},
      {"repo", {"vorn repo add <name> <path>", "vorn repo ci <name> <command>"}, ok},
      {"start", {"vorn start [--log-format text|json]"}, ok},
  };
}

TEST(DispatchTest, UsageTextListsVisibleRowsInOrder) {
  EXPECT_EQ(usageText(SampleTable()),
            "usage:\n"
            "  vorn service install|uninstall|status\n"
            "  vorn repo add <name> <path>\n"
            "  vorn repo ci <name> <command>\n"
            "  vorn start [--log-format text|json]\n");
  EXPECT_EQ(usageText(commands()),
            "usage:\n"
            "  vorn login [--server URL] [--relay URL] [--name NAME]\n"
            "  vorn rename <name>\n");
}

TEST(DispatchTest, LookupMatchesWholeNamesExactly) {
  const auto table = SampleTable();
  ASSERT_NE(lookup(table, "start"), nullptr);
  EXPECT_EQ(lookup(table, "start")->name, "start");
  EXPECT_EQ(lookup(table, "guard"), &table[1]);  // hidden rows are still commands
  for (const char* name : {"Start", "star", "starts", "", " start"}) EXPECT_EQ(lookup(table, name), nullptr) << name;
  ASSERT_NE(lookup(commands(), "version"), nullptr);
}

TEST(DispatchTest, ArgsOnlyPassesTheArgumentsThrough) {
  std::vector<std::string> seen;
  Handler h = argsOnly([&](Args args) {
    seen.assign(args.begin(), args.end());
    return base::Fail(base::Error("refused"));
  });
  const std::vector<std::string> args = {"add", "x"};
  auto st = h(base::Background(), args);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "refused");
  EXPECT_EQ(seen, args);
}

TEST(DispatchTest, EntryFailureNeverLetsTheGuardHookGoAhead) {
  EXPECT_EQ(entryFailureStatus("guard"), 2);
  for (const char* name : {"start", "version", "", "Guard"}) EXPECT_EQ(entryFailureStatus(name), 1) << name;
}

TEST(DispatchTest, VersionTextIsTrimmedOrDev) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.52.2", "0.52.2"}, {" 1.0\n", "1.0"}, {"", "dev"}, {" \t\n", "dev"}};
  for (const auto& [built, want] : cases) EXPECT_EQ(versionFrom(built), want);
  EXPECT_EQ(versionText(), "0.52.2");
}

}  // namespace
}  // namespace vorn::cmd
