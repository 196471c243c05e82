// The report of `vorn chats`: which chats are recent enough and how each is
// shown, in local time.
#include "cmd/vorn/chats.h"

#include <time.h>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::cmd {
namespace {

// The tests read local times in a zone with a clock change.
class ChatsReportTest : public ::testing::Test {
 protected:
  ChatsReportTest() : tz_("TZ", "Europe/Berlin") { tzset(); }
  ~ChatsReportTest() override { tzset(); }

  static base::Time At(std::string_view rfc3339) {
    auto t = base::ParseRFC3339(rfc3339);
    EXPECT_TRUE(t) << rfc3339;
    return t ? *t : base::Time{};
  }
  static localchats::Found Chat(std::string agent, std::string title, std::string_view updated, std::string repo,
                                std::string skip) {
    localchats::Found f;
    f.chat.agent = std::move(agent);
    f.chat.title = std::move(title);
    f.chat.updated_at = At(updated);
    f.chat.repo = std::move(repo);
    f.cwd = "/src/" + f.chat.title;
    f.skip = std::move(skip);
    return f;
  }

  testutil::ScopedEnv tz_;
};

TEST_F(ChatsReportTest, ListsTheRecentChatsInCatalogOrderWithWhereTheyShow) {
  const std::vector<localchats::Found> found = {
      Chat("claude", "web", "2026-03-04T08:05:00Z", "web", ""),
      Chat("codex", "old", "2026-02-01T10:00:00Z", "", "no messages yet"),
      Chat("codex", "api", "2026-03-03T23:30:00Z", "", "its folder is not in a project allowed on this machine"),
  };
  EXPECT_EQ(ChatsReport(found, At("2026-03-01T00:00:00Z"), 7),
            "2026-03-04 09:05  claude  web\n"
            "    shown in web\n"
            "    folder: /src/web\n"
            "2026-03-04 00:30  codex   api\n"
            "    not shown: its folder is not in a project allowed on this machine\n"
            "    folder: /src/api\n");
  // A chat updated exactly at the earliest time is still recent.
  EXPECT_EQ(ChatsReport(found, At("2026-03-04T08:05:00Z"), 1).substr(0, 30), "2026-03-04 09:05  claude  web\n");
  EXPECT_EQ(ChatsReport(found, At("2026-03-05T00:00:00Z"), 30), "No chats in the last 30 days.\n");
  EXPECT_EQ(ChatsReport({}, At("2026-03-05T00:00:00Z"), 7), "No chats in the last 7 days.\n");
}

TEST_F(ChatsReportTest, DaysAreCountedBackOnTheLocalCalendar) {
  // Across the spring clock change seven calendar days are 167 hours.
  EXPECT_TRUE(DaysBefore(At("2026-04-01T10:00:00Z"), 7).Equal(At("2026-03-25T11:00:00Z")));
  EXPECT_TRUE(DaysBefore(At("2026-03-10T10:00:00Z"), 30).Equal(At("2026-02-08T10:00:00Z")));
}

}  // namespace
}  // namespace vorn::cmd
