// vorn chats.
#include "cmd/vorn/chats.h"
#include "cmd/vorn/home.h"

#include <time.h>

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "internal/runner/chatsync/catalog.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/paths/paths.h"

namespace vorn::cmd {
namespace {

constexpr int kDefaultDays = 7;

// A whole number above 0 and nothing else, or nullopt.
std::optional<int> DayCount(const std::string& text) {
  int n = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || at != end || n <= 0) return std::nullopt;
  return n;
}

// "2026-03-04 09:05" in local time.
std::string LocalMinute(base::Time t) {
  const time_t secs = static_cast<time_t>(t.unix_sec);
  struct tm local {};
  localtime_r(&secs, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min);
}

}  // namespace

base::Time DaysBefore(base::Time now, int days) {
  const time_t secs = static_cast<time_t>(now.unix_sec);
  struct tm local {};
  localtime_r(&secs, &local);
  local.tm_mday -= days;
  local.tm_isdst = -1;  // the day counted back may lie across a clock change
  base::Time out = now;
  out.unix_sec = static_cast<int64_t>(mktime(&local));
  return out;
}

std::string ChatsReport(const std::vector<localchats::Found>& found, base::Time earliest, int days) {
  std::string text;
  for (const localchats::Found& f : found) {
    if (f.chat.updated_at.Before(earliest)) continue;
    const std::string where = f.skip.empty() ? "shown in " + f.chat.repo : "not shown: " + f.skip;
    text += fmt::format("{}  {:<6}  {}\n    {}\n    folder: {}\n", LocalMinute(f.chat.updated_at), f.chat.agent,
                        f.chat.title, where, f.cwd);
  }
  if (text.empty()) text = fmt::format("No chats in the last {} days.\n", days);
  return text;
}

CommandResult CmdChats(Args args) {
  int days = kDefaultDays;
  if (!args.empty()) {
    std::optional<int> n = args.size() == 2 && args[0] == "--days" ? DayCount(args[1]) : std::nullopt;
    if (!n) return UsageError("chats", "give the days as --days N, N a whole number above 0");
    days = *n;
  }
  VORN_ASSIGN_OR_RETURN(const localconfig::Config config, localconfig::Load(paths::ConfigFile()));
  const std::string root = WorktreeRoot(config);
  auto catalog = chatsync::Catalog::New(root, chatsync::FileSessions(paths::SessionsDir()), nullptr);
  VORN_ASSIGN_OR_RETURN(const chatsync::ExplainResult explained, catalog->Explain());
  for (const std::string& folder : explained.searched) {
    std::error_code ec;
    const bool there = std::filesystem::exists(folder, ec);
    fmt::print("Looked in {}{}\n", folder, there ? "" : " (not there)");
  }
  fmt::print("{}", ChatsReport(explained.chats, DaysBefore(base::Now(), days), days));
  return kExitOK;
}

}  // namespace vorn::cmd
