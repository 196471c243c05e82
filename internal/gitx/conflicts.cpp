#include "internal/gitx/conflicts.h"

#include <optional>
#include <set>

#include "internal/gitx/embedded.h"
#include "internal/gitx/gitx.h"

namespace vorn::gitx {
namespace {

// Paths as they are, apart from the characters git always quotes.
const Args kPlainPaths = {"-c", "core.quotePath=false"};

// Longest line kept from a listing: a path git prints is bounded by the
// file system's, far below this.
constexpr size_t kMaxLine = 64 * 1024;

// The newest merge commits not yet on the remote that are looked at: an
// agent's turn makes one or two.
constexpr int kMergesLooked = 10;

// Paths handed to one `diff --check`, well inside any system's argument
// limit.
constexpr size_t kPathsPerCheck = 200;

constexpr std::string_view kMarkerLine = ": leftover conflict marker";

// The files found so far, each once, at most kConflictsKept.
class Found {
 public:
  void Add(std::string path) {
    if (path.empty() || list_.size() >= kConflictsKept || !seen_.insert(path).second) return;
    list_.push_back(std::move(path));
  }
  std::vector<std::string> Take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
  std::set<std::string> seen_;  // what list_ holds
};

Args With(std::initializer_list<std::string> tail) {
  Args out = kPlainPaths;
  out.insert(out.end(), tail);
  return out;
}

// `ls-files -u` lines are "<mode> <object> <stage>\t<path>", a line per stage.
base::Status AddUnmerged(const base::Context& ctx, const std::string& dir, Found& found) {
  Lines listed{.on_line =
                   [&](std::string_view line) {
                     const size_t tab = line.find('\t');
                     if (tab != std::string_view::npos) found.Add(UnquotePath(line.substr(tab + 1)));
                   },
               .max_line = kMaxLine};
  return RunLines(ctx, dir, With({"ls-files", "-u"}), listed);
}

// The two sides of a merge: its first parent and the commit merged in.
struct Sides {
  std::string ours;
  std::string theirs;
};

// The merge in progress, then the newest merge commits the remote lacks. A
// remote without tracking refs (none configured, never fetched) has nothing
// to measure against: only the merge in progress is looked at.
std::vector<Sides> MergesToCheck(const base::Context& ctx, const std::string& dir, std::string_view remote) {
  std::vector<Sides> out;
  if (auto merging = Run(ctx, dir, {"rev-parse", "-q", "--verify", "MERGE_HEAD^{commit}"}); merging) {
    out.push_back({"HEAD", *merging});
  }
  const std::string refs = "refs/remotes/" + std::string(remote) + "/";
  auto tracked = Run(ctx, dir, {"for-each-ref", "--count=1", "--format=%(refname)", refs});
  if (remote.empty() || !tracked || tracked->empty()) return out;
  auto merges = Run(ctx, dir,
                    {"rev-list", "--merges", "--max-count=" + std::to_string(kMergesLooked), "HEAD", "--not",
                     "--remotes=" + std::string(remote)});
  if (!merges) return out;  // an unborn HEAD has none
  std::string_view rest = *merges;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string commit(rest.substr(0, nl));
    if (!commit.empty()) out.push_back({commit + "^1", commit + "^2"});
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
  }
  return out;
}

bool IsObjectName(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The files that conflict when the two sides are merged again; nullopt when
// git cannot say (older than merge-tree's --write-tree) or they are too many
// to name, so that every file the merge changed is looked at instead.
std::optional<std::vector<std::string>> ConflictedIn(const base::Context& ctx, const std::string& dir,
                                                     const Sides& sides) {
  std::vector<std::string> names;
  bool answered = false;  // its first line, the merged tree, came
  bool overflow = false;
  Lines listed{.on_line =
                   [&](std::string_view line) {
                     if (!answered) {
                       answered = IsObjectName(line);
                       return;
                     }
                     if (line.empty()) return;
                     if (names.size() == kConflictsKept) {
                       overflow = true;
                       return;
                     }
                     names.push_back(UnquotePath(line));
                   },
               .max_line = kMaxLine};
  base::Status merged = RunLines(
      ctx, dir, With({"merge-tree", "--write-tree", "--name-only", "--no-messages", sides.ours, sides.theirs}), listed);
  // It exits 1 when the merge conflicts, after listing the files; any other
  // failure may have cut the list short.
  if (!merged && !merged.error().Message().ends_with(": exit status 1")) return std::nullopt;
  if (!answered || overflow) return std::nullopt;
  return names;
}

// The path of a `diff --check` line "<path>:<line>: leftover conflict
// marker"; "" for any other line. With paths known, the one the line names.
std::string MarkedPath(std::string_view line, const std::vector<std::string>* paths) {
  if (!line.ends_with(kMarkerLine)) return "";
  const std::string_view at = line.substr(0, line.size() - kMarkerLine.size());
  const size_t colon = at.rfind(':');
  if (colon == std::string_view::npos) return "";
  const std::string_view path = at.substr(0, colon);
  if (paths == nullptr) return std::string(path);
  for (const std::string& p : *paths) {
    if (p == path) return p;
  }
  return "";
}

// One `diff --check` of the worktree against ours, over paths (every file
// when null): adds the files holding conflict markers ours lacks. A marker
// line whose path does not read back (a name holding a line break) adds the
// whole batch.
base::Status CheckMarkers(const base::Context& ctx, const std::string& dir, const std::string& ours,
                          const std::vector<std::string>* paths, Found& found) {
  Args args = With({"diff", "--check", "--no-ext-diff", "--no-textconv", ours, "--"});
  if (paths != nullptr) {
    for (const std::string& p : *paths) args.push_back(":(literal)" + p);
  }
  bool marked = false;
  bool unnamed = false;
  Lines listed{.on_line =
                   [&](std::string_view line) {
                     if (!line.ends_with(kMarkerLine)) return;
                     marked = true;
                     std::string path = MarkedPath(line, paths);
                     if (path.empty()) unnamed = true;
                     found.Add(std::move(path));
                   },
               .max_line = kMaxLine};
  base::Status checked = RunLines(ctx, dir, args, listed);
  if (unnamed) {
    if (paths != nullptr) {
      for (const std::string& p : *paths) found.Add(p);
    } else {
      found.Add(".");
    }
  }
  // It exits 2 when it found anything, white space included.
  if (!checked && !marked && !checked.error().Message().ends_with(": exit status 2")) return checked;
  return base::Ok();
}

base::Status AddMarked(const base::Context& ctx, const std::string& dir, const Sides& sides, Found& found) {
  const std::optional<std::vector<std::string>> conflicted = ConflictedIn(ctx, dir, sides);
  if (!conflicted) return CheckMarkers(ctx, dir, sides.ours, nullptr, found);
  for (size_t at = 0; at < conflicted->size(); at += kPathsPerCheck) {
    const auto from = conflicted->begin() + static_cast<ptrdiff_t>(at);
    const std::vector<std::string> batch(
        from, from + static_cast<ptrdiff_t>(std::min(kPathsPerCheck, conflicted->size() - at)));
    VORN_RETURN_IF_ERROR(CheckMarkers(ctx, dir, sides.ours, &batch, found));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::vector<std::string>> StillConflicting(const base::Context& ctx, const std::string& dir,
                                                        std::string_view remote) {
  Found found;
  VORN_RETURN_IF_ERROR(AddUnmerged(ctx, dir, found));
  for (const Sides& sides : MergesToCheck(ctx, dir, remote)) {
    VORN_RETURN_IF_ERROR(AddMarked(ctx, dir, sides, found));
  }
  return found.Take();
}

}  // namespace vorn::gitx
