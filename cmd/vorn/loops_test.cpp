/*
 * Tests two helpers that the background loops are built from, each against a real runner.json in a
 * temporary folder. SelfUpdateRound gets a fake updater that counts its runs, so the table can
 * check when the round goes ahead and what it logs. WithSettings gets a callback that records the
 * project it sees, so a second round over a broken file shows up as a missing entry.
 */
#include "cmd/vorn/loops.h"

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::cmd {
namespace {

TEST(Loops, SelfUpdatesRunOnlyWhenTheOwnerAllowsThem) {
  struct Case {
    std::string name;
    std::string file;  // runner.json; "" leaves none, "{" is unreadable
    bool paired;
    bool want;
  };
  // Without a readable auto_update value, pairing decides: an unpaired machine updates itself and
  // a paired one does not. A stored value wins over that default in both directions.
  const Case cases[] = {
      {"unpaired, not set", R"({"repos":{}})", false, true},
      {"unpaired, switched off", R"({"auto_update":false})", false, false},
      {"paired, not set", R"({"repos":{}})", true, false},
      {"paired, switched on", R"({"auto_update":true})", true, true},
      {"unreadable, unpaired", "{", false, true},
      {"unreadable, paired", "{", true, false},
  };
  for (const Case& c : cases) {
    testutil::TempDir tmp;
    const std::string path = tmp.Write("runner.json", c.file).string();
    int runs = 0;
    std::vector<std::string> logs;
    base::Logger log(base::LogFormat::kText, base::LogLevel::kInfo,
                     [&logs](std::string_view r) { logs.emplace_back(r); });
    SelfUpdateRound(base::Background(), path, c.paired,
                    [&runs](const base::Context&, const std::function<void(std::string_view)>& progress) {
                      ++runs;
                      progress("downloading 1.2.3");
                      return base::Status(base::Failf("signature mismatch"));
                    },
                    log);
    EXPECT_EQ(runs, c.want ? 1 : 0) << c.name;
    if (c.want) {
      // A round that runs leaves exactly two records: the progress text at INFO, then the
      // updater's returned error at WARN. The error ends there, as the round hands nothing back to
      // check.
      ASSERT_EQ(logs.size(), 2u) << c.name;
      EXPECT_NE(logs[0].find("level=INFO msg=\"downloading 1.2.3\""), std::string::npos);
      EXPECT_NE(logs[1].find("level=WARN msg=\"update check failed\" err=\"signature mismatch\""), std::string::npos);
    }
  }
}

TEST(Loops, ASettingsRoundIsSkippedWhenTheFileCannotBeRead) {
  testutil::TempDir tmp;
  const std::string path = tmp.Write("runner.json", R"({"repos":{"a":"/a"}})").string();
  std::vector<std::string> seen;
  auto round = WithSettings(path, [&seen](const base::Context&, const localconfig::Config& c) {
    seen.push_back(c.RepoNames().at(0));
  });
  round(base::Background());
  // The same round object is used again, so this shows that it reads the file on each call and
  // does not fall back on the settings of the first round.
  tmp.Write("runner.json", "{oops");
  round(base::Background());
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace vorn::cmd
