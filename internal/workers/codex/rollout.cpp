/*
 * Finds a conversation's rollout file by its thread id and reads the newest token count from the
 * end of it. ThreadContextUsage runs the steps in order: RolloutPath checks the id and searches
 * the session folders, ReadTail reads a bounded piece of the file, and LastContextUsage walks its
 * lines backwards. Each step returns nullopt on failure, which ends the chain without an exception
 * for a missing folder or file.
 */
#include "internal/workers/codex/rollout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "internal/base/record.h"

namespace vorn::codex {
namespace {

namespace fs = std::filesystem;

struct TokenUsage {
  int64_t total_tokens = 0;
};
VORN_RECORD(TokenUsage, ALWAYS(total_tokens));

struct TokenInfo {
  TokenUsage last_token_usage;
  int64_t model_context_window = 0;
};
VORN_RECORD(TokenInfo, ALWAYS(last_token_usage), ALWAYS(model_context_window));

struct TokenPayload {
  std::string type;
  // Absent when the JSON holds null, which LastContextUsage passes over in favour of an older
  // record.
  std::optional<TokenInfo> info;
};
VORN_RECORD(TokenPayload, ALWAYS(type), ALWAYS(info));

struct TokenCountLine {
  std::string type;
  TokenPayload payload;
};
VORN_RECORD(TokenCountLine, ALWAYS(type), ALWAYS(payload));

// The folders directly inside dir (links followed), any name.
std::vector<fs::path> Folders(const fs::path& dir) {
  // The error_code overloads keep a missing or unreadable folder from throwing: the list is then
  // empty, or ends where the listing failed. Each entry's type check has its own code, so one bad
  // entry does not stop the loop.
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) out.push_back(it->path());
  }
  return out;
}

bool IsRolloutOf(const std::string& name, const std::string& id) {
  const std::string prefix = "rollout-";
  const std::string suffix = "-" + id + ".jsonl";
  // The length test keeps prefix and suffix from sharing a hyphen. For the id abc,
  // "rollout-abc.jsonl" starts and ends correctly but has 17 characters where 8 + 10 are needed,
  // so it is refused.
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

}  // namespace

bool SafeThreadID(std::string_view id) {
  // all_of is true for an empty range, so the empty id needs its own refusal.
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::optional<std::string> RolloutPath(const std::string& home, const std::string& id) {
  if (!SafeThreadID(id)) return std::nullopt;
  std::vector<std::string> matches;
  for (const fs::path& year : Folders(fs::path(home) / "sessions")) {
    for (const fs::path& month : Folders(year)) {
      for (const fs::path& day : Folders(month)) {
        std::error_code ec;
        for (fs::directory_iterator it(day, ec), end; !ec && it != end; it.increment(ec)) {
          if (IsRolloutOf(it->path().filename().string(), id)) matches.push_back(it->path().string());
        }
      }
    }
  }
  if (matches.empty()) return std::nullopt;
  // Whole paths are compared as text. They share the home folder, so the year, month and day
  // folders decide before the file name does: 2025/02/01 comes after 2025/01/02.
  return *std::max_element(matches.begin(), matches.end());
}

std::optional<std::string> ReadTail(const std::string& path, size_t max) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<size_t>(st.st_size);
    const size_t want = std::min(size, max);
    std::string buf(want, '\0');
    size_t got = 0;
    bool failed = false;
    while (got < want) {
      // Reads at an explicit offset, counted from the size taken above: with 1000 bytes and a max
      // of 300 the first read starts at 700. A short read continues after the bytes already
      // received, and an interrupted one is repeated.
      const ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(size - want + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that shrank while it was read gives what could be read.
    if (!failed) {
      buf.resize(got);
      out = std::move(buf);
    }
  }
  ::close(fd);
  return out;
}

std::optional<workers::ContextUsage> LastContextUsage(std::string_view tail) {
  size_t end = tail.size();
  while (true) {
    // Here end is the position just past the current line. At 0 the search is skipped, because end
    // - 1 would wrap around to the largest size_t and search the whole text again.
    const size_t nl = end == 0 ? std::string_view::npos : tail.rfind('\n', end - 1);
    const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view line = tail.substr(start, end - start);
    // A cheap text search first, so that only lines naming the record type are parsed as JSON.
    if (line.find("\"token_count\"") != std::string_view::npos) {
      auto record = base::FromJSON<TokenCountLine>(line);
      if (record && record->payload.type == "token_count" && record->payload.info &&
          record->payload.info->last_token_usage.total_tokens != 0) {
        return workers::ContextUsage{record->payload.info->last_token_usage.total_tokens,
                                     record->payload.info->model_context_window};
      }
    }
    if (nl == std::string_view::npos) return std::nullopt;
    end = nl;
  }
}

std::optional<workers::ContextUsage> ThreadContextUsage(const std::string& home, const std::string& id) {
  auto path = RolloutPath(home, id);
  if (!path) return std::nullopt;
  auto tail = ReadTail(*path, kRolloutTail);
  if (!tail) return std::nullopt;
  return LastContextUsage(*tail);
}

}  // namespace vorn::codex
