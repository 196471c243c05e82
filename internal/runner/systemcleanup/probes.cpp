/*
 * Gathers the facts a clean-up decides on, by running lsof and docker, reading the file system and
 * parsing text handed in by the caller. The probes are independent of each other and can be called
 * in any order. They differ in how they report failure: some return an error or no value, others a
 * zero or partly filled result, so a caller has to know which zeros can also mean unknown. The
 * parsers do no I/O and skip blank lines, and RunCombined is the general way to run a command and
 * keep its output along with its status.
 */
#include "internal/runner/systemcleanup/probes.h"
#include "internal/base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "internal/base/json.h"
#include "internal/base/platform.h"
#include "internal/base/process.h"
#include "internal/base/record.h"
#include "internal/base/regex.h"
#include "internal/base/strings.h"
#include "internal/runner/paths/paths.h"

namespace vorn::systemcleanup {
namespace {

namespace fs = std::filesystem;

constexpr base::Duration kLsofLimit = std::chrono::seconds(10);
constexpr base::Duration kDockerSnapLimit = std::chrono::seconds(10);
// Used when the caller passes a depth limit below 1.
constexpr int kDefaultDiscoveryDepth = 5;

// One row of the pull-request listing, keys as gh writes them.
struct GhPRRow {
  std::string headRefName;
  std::string headRefOid;
  std::string state;
  std::string baseRefName;
  std::string url;
};
VORN_RECORD(GhPRRow, ALWAYS(headRefName), ALWAYS(headRefOid), ALWAYS(state), ALWAYS(baseRefName), ALWAYS(url));

// One line of a job's events.jsonl, as far as merge facts need it.
struct JournalLine {
  std::string type;
  base::RawJSON payload;
};
VORN_RECORD(JournalLine, ALWAYS(type), ALWAYS(payload));

struct BranchPayload {
  std::string branch;
  std::string head;
};
VORN_RECORD(BranchPayload, ALWAYS(branch), ALWAYS(head));

// The views point into the given text, which must outlive them. A final line break adds no empty
// last line, but blank lines in between are kept as empty views.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

base::Result<base::ProcessResult> RunLsof(const base::Context& ctx, std::vector<std::string> argv) {
  auto [limited, cancel] = base::WithTimeout(ctx, kLsofLimit);
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  // lsof's own working folder must not be one it reports as in use.
  spec.dir = "/";
  auto res = base::RunProcess(limited, spec);
  cancel();
  return res;
}

// Without following, a symbolic link to a folder is not a folder, which keeps the discovery walk
// from leaving the tree or going round in circles. An error counts as no.
bool IsDir(const fs::path& p, bool follow) {
  std::error_code ec;
  const fs::file_status st = follow ? fs::status(p, ec) : fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st);
}

// The folder's entries by name; none when it cannot be listed.
std::vector<fs::directory_entry> SortedEntries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  // Directory order is unspecified, so sorting by name makes discovery results repeatable.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  return out;
}

bool SkippedByDiscovery(const std::string& name) {
  return name == "node_modules" || name == ".next" || name == "target" || name == "vendor" || name == ".pnpm-store";
}

// Walks depth first, with the limit inclusive and the root as level 1: a limit of 5 reaches
// repositories up to four levels below it. It goes on into a repository's other folders, so nested
// repositories are found as well.
void Discover(const fs::path& dir, int depth, int limit, std::vector<std::string>& found) {
  if (depth > limit) return;
  for (const fs::directory_entry& entry : SortedEntries(dir)) {
    const std::string name = entry.path().filename().string();
    if (!IsDir(entry.path(), false)) continue;
    if (name == ".git") {
      const std::string repo = dir.string();
      // A repository counts only if its .git is a real folder holding a worktrees folder. In a
      // linked worktree .git is a file, so the test above already passes it over.
      if (IsDir(dir / ".git" / "worktrees", true) && std::find(found.begin(), found.end(), repo) == found.end()) {
        found.push_back(repo);
      }
      continue;
    }
    if (SkippedByDiscovery(name)) continue;
    Discover(entry.path(), depth + 1, limit, found);
  }
}

}  // namespace

// Resolves symbolic links so that two spellings of one folder compare equal. A path that cannot be
// resolved, for example because it is gone, is only cleaned as text.
std::string CanonicalPath(std::string_view path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(path), ec);
  if (ec || resolved.empty()) return paths::Clean(path);
  return paths::Clean(resolved.string());
}

base::Result<std::vector<std::string>> CollectActiveCWDs(const base::Context& ctx) {
  auto res = RunLsof(ctx, {"lsof", "-a", "-u", std::to_string(::getuid()), "-d", "cwd", "-Fpn"});
  // A failed listing is an error and not an empty list, so it cannot be mistaken for no folder
  // being in use.
  if (!res || !res->Success()) return base::Failf("could not inspect process working directories via lsof");
  const std::string self = std::to_string(::getpid());
  std::vector<std::string> out;
  std::string_view pid;
  // In lsof's field output a p line opens a process and the n lines after it belong to that
  // process, so the last pid seen is carried along. This process's own folder is left out; folders
  // shared by several processes appear more than once.
  for (std::string_view line : Lines(res->stdout_data)) {
    if (line.starts_with('p')) {
      pid = line.substr(1);
    } else if (line.starts_with('n') && pid != self) {
      out.push_back(CanonicalPath(line.substr(1)));
    }
  }
  return out;
}

// Counts processes with something open below the folder, not the files: each p line stands for one
// process, and this process is excluded. A result of 0 can also mean that lsof could not run.
int64_t CountOpenFilesInDir(const base::Context& ctx, const std::string& dir) {
  auto res = RunLsof(ctx, {"lsof", "+D", dir, "-Fp"});
  if (!res) return 0;
  // lsof can exit with a failure status and still have listed processes, so its output is used
  // whenever there is some.
  if (!res->Success() && res->stdout_data.empty()) return 0;
  const std::string self = "p" + std::to_string(::getpid());
  int64_t n = 0;
  for (std::string_view line : Lines(base::TrimSpace(res->stdout_data))) {
    line = base::TrimSpace(line);
    if (line.starts_with('p') && line != self) ++n;
  }
  return n;
}

DiskSnapshot SnapshotDisk(const std::string& path) {
  DiskSnapshot snap{.path = path};
  struct statvfs vfs {};
  if (path.empty() || ::statvfs(path.c_str(), &vfs) != 0) return snap;
  snap.total_bytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  // f_bavail is what unprivileged users may still fill, which can be less than all free blocks.
  // Both counts are in units of f_frsize, not f_bsize.
  snap.available_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return snap;
}

// Sums allocated space, not file lengths, so a sparse file counts only for what it occupies. Links
// are measured themselves and not followed. An iteration error ends the walk and returns the sum
// so far.
int64_t FolderBytes(const std::string& path) {
  auto blocks = [](const std::string& p) -> int64_t {
    struct stat st {};
    // st_blocks counts units of 512 bytes on Linux, whatever the file system's block size.
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : 0;
  };
  // The iterator yields only what lies below the folder, so the folder's own blocks are added
  // first.
  int64_t total = blocks(path);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator
           it(path, std::filesystem::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    total += blocks(it->path().string());
  }
  return total;
}

int64_t DockerReclaimedBytes(std::string_view output) {
  static const base::Regex kTotal =
      base::Regex::MustCompile(R"((?:Total reclaimed space|Total):\s*([0-9]+(?:\.[0-9]+)?)\s*([kKMGTP]?)B)");
  auto m = kTotal.FindFirst(output);
  if (!m) return 0;
  double bytes = std::strtod((*m)[1].c_str(), nullptr);
  constexpr std::string_view kUnits = "kMGTP";
  const std::string unit = base::AsciiLower((*m)[2]);
  for (char u : kUnits) {
    // A plain B has no prefix and must stop before the first multiplication.
    if (unit.empty()) break;
    bytes *= 1000;
    if (std::tolower(static_cast<unsigned char>(u)) == unit[0]) break;
  }
  return static_cast<int64_t>(bytes);
}

// Both commands share one time limit. Names are asked for only after the usage query succeeds, so
// an empty running list can also mean that Docker did not answer.
DockerSnapshot SnapshotDocker(const base::Context& ctx) {
  auto [limited, cancel] = base::WithTimeout(ctx, kDockerSnapLimit);
  DockerSnapshot snap;
  base::ProcessSpec df{.argv = {"docker", "system", "df"}};
  auto usage = base::RunProcess(limited, df);
  if (usage && usage->Success()) {
    snap.available = true;
    snap.usage = std::string(base::TrimSpace(usage->stdout_data));
    base::ProcessSpec ps{.argv = {"docker", "ps", "--format", "{{.Names}}"}};
    auto names = base::RunProcess(limited, ps);
    if (names && names->Success()) {
      for (std::string_view line : Lines(base::TrimSpace(names->stdout_data))) {
        line = base::TrimSpace(line);
        if (!line.empty()) snap.running.emplace_back(line);
      }
    }
  }
  cancel();
  return snap;
}

// A root that is missing or cannot be listed gives an empty list, not an error.
base::Result<std::vector<std::string>> DiscoverReposWithWorktrees(const std::string& root, int depth_limit) {
  std::vector<std::string> found;
  Discover(paths::Clean(root), 1, depth_limit < 1 ? kDefaultDiscoveryDepth : depth_limit, found);
  return found;
}

// No value means the listing was blank or unparsable, while an empty table means it was read and
// held no branch.
std::optional<PRTable> ParseGitHubPRList(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  auto rows = base::FromJSON<std::vector<GhPRRow>>(text);
  if (!rows) return std::nullopt;
  PRTable table;
  for (const GhPRRow& row : *rows) {
    if (row.headRefName.empty()) continue;
    // Rows for one branch share an entry, so it can be marked both open and merged. Of several
    // merged rows the first one listed supplies the commit, base and URL.
    BranchPRState& entry = table[row.headRefName];
    std::string state = row.state;
    std::transform(state.begin(), state.end(), state.begin(), [](unsigned char c) { return std::toupper(c); });
    if (state == "OPEN") {
      entry.has_open_pr = true;
    } else if (state == "MERGED" && !entry.has_merged_pr) {
      entry.has_merged_pr = true;
      entry.merged_head_oid = row.headRefOid;
      entry.merged_base = row.baseRefName;
      entry.merged_url = row.url;
    }
  }
  return table;
}

// Replays the journal in order, and the order decides: pr, git, merged gives merged, but a user
// line after that makes it open again. Without any pr line a followed-up merge is neither. Lines
// that do not parse are skipped.
JournalMerge ParseVornJournalMerge(std::string_view text, std::string_view branch) {
  JournalMerge out;
  if (branch.empty() || base::Blank(text)) return out;
  bool pr_seen = false, merged = false, followup = false;
  for (std::string_view raw : Lines(text)) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    auto entry = base::FromJSON<JournalLine>(line);
    if (!entry) continue;
    const std::string& type = entry->type;
    if (type == "user") {
      // User lines are not matched against the branch, so any message after the merge counts as
      // follow-up work.
      if (merged) followup = true;
      continue;
    }
    if (type != "pr" && type != "git" && type != "merged") continue;
    auto payload = base::FromJSON<BranchPayload>(entry->payload.bytes);
    if (!payload || payload->branch != branch) continue;
    if (type == "pr") {
      pr_seen = true;
      if (merged) followup = true;
    } else if (type == "git") {
      if (payload->head.empty()) continue;
      // The last head recorded for the branch wins, whether or not a merge follows.
      out.head = payload->head;
      if (merged) followup = true;
    } else {
      merged = true;
      // A new merge covers whatever followed the earlier one, so the branch counts as merged
      // again.
      followup = false;
    }
  }
  if (merged && !followup) {
    out.merged = true;
  } else if (pr_seen) {
    out.open = true;
  }
  return out;
}

// Expects git cherry output, where a minus marks a commit whose change is already upstream. A
// single other line makes it false, and so does empty text, since no commit is no proof of a
// merge.
bool AllCommitsCherryMerged(std::string_view text) {
  bool any = false;
  for (std::string_view raw : Lines(base::TrimSpace(text))) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    if (!line.starts_with("- ")) return false;
    any = true;
  }
  return any;
}

// Error output is merged into the text, and the text is kept on failure so the caller can show it.
// Only a command that could not be run at all gives an empty output.
RunOutput RunCombined(const base::Context& ctx, const std::vector<std::string>& argv, const std::string& dir,
                      base::Duration limit) {
  base::ProcessSpec spec{.argv = argv, .dir = dir, .timeout = limit};
  spec.merge_stderr = true;
  auto res = base::RunProcess(ctx, spec);
  if (!res) return {"", base::Fail(res.error())};
  RunOutput out{std::string(base::TrimSpace(res->stdout_data)), base::Ok()};
  // Timeout and cancellation are checked before the exit status, so that a stopped command is
  // reported by its cause.
  if (res->timed_out) {
    out.status = base::Failf("timed out after {}", base::FormatDuration(limit));
  } else if (res->canceled) {
    const base::Status why = ctx.Err();
    // The context's own error is preferred; the plain word is used when it has none.
    out.status = why ? base::Failf("canceled") : base::Fail(why.error());
  } else if (!res->Success()) {
    out.status = base::Failf("{}", res->StatusText());
  }
  return out;
}

}  // namespace vorn::systemcleanup
