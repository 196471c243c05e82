/*
 * Turns the output of git diff and log into records of changed files and commits. ChangesIn runs
 * git twice over one range, first for paths and line counts and then for patch text, and joins the
 * two by path; PatchCollector cuts the streamed patch into one text per file within its limits.
 * TurnChanges reads from a marker ref and then moves it to HEAD, so each call sets the starting
 * point of the next. ParseNumstat and SplitPatch apply the same line rules to text already in
 * memory.
 */
#include "internal/runner/publish/changes.h"

#include <re2/re2.h>

#include <charconv>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/gitx/gitx.h"

namespace vorn::publish {
namespace {

// The unit separator between the fields of a log line.
constexpr char kFieldSep = '\x1f';

// Non-ASCII paths as they are rather than as quoted octal escapes, so that the
// numstat and patch headers name the same path the worktree holds.
const gitx::Args kPlainPaths = {"-c", "core.quotePath=false"};

// Takes args by value, so kPlainPaths stays unchanged. The additions go at the end because git
// accepts -c only before the subcommand.
gitx::Args With(gitx::Args args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
  return args;
}

// s split at every sep, empty pieces kept.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  // Empty text gives one empty piece. sep must not be empty, or the loop would never advance.
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

// A numstat count: the whole text as a decimal number, else 0.
int64_t Count(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() ? n : 0;
}

// The path of a "--- a/" or "+++ b/" header line. Git ends the line with a tab
// when the path holds a blank; the tab is not part of the path.
std::string HeaderPath(std::string_view line) {
  // Both prefixes are six characters long, and the caller has already matched one of them.
  line.remove_prefix(6);
  if (line.ends_with('\t')) line.remove_suffix(1);
  return std::string(line);
}

// The numstat entry of one line, if it is one.
std::optional<protocol::FileChange> NumstatEntry(std::string_view line) {
  const size_t tab1 = line.find('\t');
  if (tab1 == std::string_view::npos) return std::nullopt;
  const size_t tab2 = line.find('\t', tab1 + 1);
  if (tab2 == std::string_view::npos || tab2 + 1 == line.size()) return std::nullopt;
  const std::string_view added = line.substr(0, tab1);
  const std::string_view removed = line.substr(tab1 + 1, tab2 - tab1 - 1);
  protocol::FileChange change;
  // Everything after the second tab is taken as the path.
  change.path = std::string(line.substr(tab2 + 1));
  // Git writes "-" for both counts of a binary file, which is how it is told from a text change
  // with 0 lines.
  if (added == "-" && removed == "-") {
    change.binary = true;
  } else {
    change.insertions = Count(added);
    change.deletions = Count(removed);
  }
  return change;
}

// The longest numstat line read: a path and two counts.
constexpr size_t kMaxNumstatLine = 65536;

}  // namespace

// max_file bounds each file's patch, while budget is shared by all files and shrinks as patches
// are kept.
PatchCollector::PatchCollector(size_t max_file, size_t budget) : max_file_(max_file), left_(budget) {}

void PatchCollector::Line(std::string_view line) {
  // Lines inside a hunk begin with a blank, "+", "-" or a backslash, so this text at the start of
  // a line can only open a new file.
  if (line.starts_with("diff --git ")) {
    EndFile();
    in_file_ = true;
    return;
  }
  if (!in_file_) return;
  // Header lines are recognised only before the first hunk. Inside one, a removed line with the
  // text "-- a/x" reads "--- a/x" and must be kept as content.
  if (!in_hunks_) {
    if (line.starts_with("@@")) {
      in_hunks_ = true;
    } else if (line.starts_with("+++ b/")) {
      // The new name replaces one taken from the "---" line. For a deleted file the new side is
      // /dev/null, so the old name stays.
      path_ = HeaderPath(line);
    } else if (line.starts_with("--- a/") && path_.empty()) {
      path_ = HeaderPath(line);
    }
    // The first "@@" line gets past this and becomes the first line of the patch.
    if (!in_hunks_) return;
  }
  if (over_) return;
  const size_t separator = patch_.empty() ? 0 : 1;
  // Checked before appending and with the newline counted, so patch_ never outgrows the limit.
  // With a limit of 10 and 6 bytes held, a line of 3 fits (6+1+3) and one of 4 does not.
  if (line.size() > max_file_ || patch_.size() + separator + line.size() > max_file_) {
    Dropped();
    return;
  }
  if (separator != 0) patch_ += '\n';
  patch_ += line;
}

// Gives up the current file's patch, either from Line or when the stream reader drops a line. In
// the header it changes nothing. The path is kept, so that EndFile can list the file as cut, and
// the rest of its lines are ignored.
void PatchCollector::Dropped() {
  if (!in_hunks_) return;
  over_ = true;
  patch_.clear();
  patch_.shrink_to_fit();
}

PatchCollector::Collected PatchCollector::Finish() {
  // No line marks the end of the last file, so it is closed here. The result is moved out, which
  // makes this the collector's final call.
  EndFile();
  return std::move(collected_);
}

void PatchCollector::EndFile() {
  // A file without hunks, such as a binary one or a pure mode change, gets neither a patch nor a
  // cut mark.
  if (in_hunks_ && !path_.empty()) {
    while (patch_.ends_with('\n')) patch_.pop_back();
    // A file over the remaining budget takes nothing from it, so a later, smaller one can still be
    // kept: with 100 bytes left, 120 are cut and a following 80 fit.
    if (over_ || patch_.size() > max_file_ || patch_.size() > left_) {
      collected_.cut.insert(path_);
    } else {
      left_ -= patch_.size();
      collected_.patches[path_] = std::move(patch_);
    }
  }
  path_.clear();
  // patch_ may just have been moved from, and clearing gives it a known state for the next file.
  patch_.clear();
  in_hunks_ = false;
  over_ = false;
}

std::optional<protocol::TurnDiff> TurnChanges(const base::Context& ctx, const std::string& worktree,
                                              const std::string& compare_ref) {
  // Used until a marker exists. Three dots compare HEAD with the point where it left compare_ref,
  // so newer commits on compare_ref do not show up as changes.
  std::string range = compare_ref + "...HEAD";
  if (auto marker = gitx::Run(ctx, worktree, {"rev-parse", "-q", "--verify", std::string(kTurnRef) + "^{commit}"});
      marker && !marker->empty()) {
    // The range holds the resolved commit id, not the ref's name, so moving the marker below
    // cannot alter it.
    range = *marker + "..HEAD";
  }
  auto changes = ChangesIn(ctx, worktree, range, kTurnPatchBudget);
  // The marker moves even when reading failed, so a broken turn is not counted
  // again in the next one; a marker that cannot move only widens that turn.
  (void)gitx::Run(ctx, worktree, {"update-ref", std::string(kTurnRef), "HEAD"});
  // A failed read and a turn without changes look the same to the caller.
  if (!changes || changes->empty()) return std::nullopt;
  return TurnDiffOf(std::move(*changes));
}

base::Result<std::vector<protocol::FileChange>> ChangesIn(const base::Context& ctx, const std::string& folder,
                                                          const std::string& range, size_t budget) {
  // Both outputs are read as they stream and only what can be kept is held:
  // one changed file can make git's patch text gigabytes long.
  std::vector<protocol::FileChange> changes;
  gitx::Lines numstat{.on_line =
                          [&](std::string_view line) {
                            // Past the limit lines are still consumed but no longer stored.
                            if (changes.size() >= kMaxChangedFiles) return;
                            if (auto change = NumstatEntry(line)) changes.push_back(std::move(*change));
                          },
                      .max_line = kMaxNumstatLine};
  // Without rename detection a moved file is a deletion and an addition, each with a single path,
  // so numstat and patch can be matched by path. The closing "--" makes git read range as a
  // revision, not a file name.
  VORN_RETURN_IF_ERROR(gitx::RunLines(
      ctx, folder, With(kPlainPaths, {"diff", "--numstat", "--no-renames", "--no-textconv", range, "--"}), numstat));
  PatchCollector collector(kMaxFilePatch, budget);
  gitx::Lines patch{.on_line = [&](std::string_view line) { collector.Line(line); },
                    .max_line = kMaxFilePatch + 1,
                    .on_dropped = [&] { collector.Dropped(); }};
  VORN_RETURN_IF_ERROR(gitx::RunLines(
      ctx, folder,
      With(kPlainPaths, {"diff", "--no-renames", "--no-color", "--no-ext-diff", "--no-textconv", range, "--"}), patch));
  PatchCollector::Collected collected = collector.Finish();
  AttachPatches(changes, collected.patches);
  for (auto& change : changes) {
    // AttachPatches leaves an empty patch when none was collected; this mark tells a patch that
    // was too large from one that never existed.
    if (collected.cut.contains(change.path)) change.cut = true;
  }
  LimitChangesTo(changes, kMaxChangedFiles, budget);
  return changes;
}

std::vector<protocol::FileChange> ParseNumstat(std::string_view text) {
  std::vector<protocol::FileChange> out;
  for (std::string_view line : Split(text, "\n")) {
    if (auto change = NumstatEntry(line)) out.push_back(std::move(*change));
  }
  return out;
}

std::map<std::string, std::string> SplitPatch(std::string_view text) {
  // Limits beyond the size of any text in memory, so nothing is cut.
  PatchCollector collector(SIZE_MAX - 1, SIZE_MAX);
  for (std::string_view line : Split(text, "\n")) collector.Line(line);
  return collector.Finish().patches;
}

void AttachPatches(std::vector<protocol::FileChange>& changes, const std::map<std::string, std::string>& patches) {
  for (auto& change : changes) {
    if (change.binary) continue;
    auto it = patches.find(change.path);
    change.patch = it == patches.end() ? "" : it->second;
  }
}

void LimitChangesTo(std::vector<protocol::FileChange>& changes, size_t max_files, size_t budget) {
  // Files past max_files are removed altogether, so TurnDiffOf does not count them in its totals.
  if (changes.size() > max_files) changes.resize(max_files);
  size_t left = budget;
  for (auto& change : changes) {
    const size_t size = change.patch.size();
    if (size > kMaxFilePatch || size > left) {
      // Only the patch goes; the path and line counts stay. The loop continues because a smaller
      // patch further on may still fit.
      change.patch.clear();
      change.cut = true;
      continue;
    }
    left -= size;
  }
}

protocol::TurnDiff TurnDiffOf(std::vector<protocol::FileChange> changes) {
  protocol::TurnDiff diff;
  diff.files = static_cast<int64_t>(changes.size());
  for (const auto& change : changes) {
    diff.insertions += change.insertions;
    diff.deletions += change.deletions;
  }
  diff.changes = std::move(changes);
  return diff;
}

base::Result<std::vector<protocol::Commit>> BranchCommits(const base::Context& ctx, const std::string& folder,
                                                          const std::string& base_ref) {
  // %s gives the subject on one line, so each commit fills exactly one line of four fields, as
  // ParseLog expects.
  const std::string format = std::string("--format=%H") + kFieldSep + "%s" + kFieldSep + "%an" + kFieldSep + "%cI";
  VORN_ASSIGN_OR_RETURN(std::string out, gitx::RunRaw(ctx, folder,
                                                      {"log", "--no-merges", "-n", std::to_string(kMaxBranchCommits),
                                                       format, base_ref + "..HEAD", "--"}));
  return ParseLog(out);
}

std::vector<protocol::Commit> ParseLog(std::string_view text) {
  std::vector<protocol::Commit> out;
  for (std::string_view line : Split(text, "\n")) {
    const auto fields = Split(line, std::string_view(&kFieldSep, 1));
    // Skips the empty piece after the final newline, and a line whose subject itself holds the
    // separator, since that splits into five fields.
    if (fields.size() != 4 || fields[0].empty()) continue;
    protocol::Commit commit;
    commit.sha = std::string(fields[0]);
    commit.subject = std::string(fields[1]);
    commit.author = std::string(fields[2]);
    // A commit with an unreadable date is still listed, with its time left at the default.
    if (auto at = base::ParseRFC3339(fields[3])) commit.at = *at;
    out.push_back(std::move(commit));
  }
  return out;
}

DiffStat ParseShortStat(std::string_view text) {
  static const RE2 count(R"((\d+) (file|insertion|deletion))");
  DiffStat stat;
  re2::StringPiece rest(text.data(), text.size());
  std::string number;
  std::string kind;
  // Matches the singular, which is also the start of the plural, so "1 file" and "3 files" both
  // count. For "3 files changed, 5 deletions(-)" files becomes 3, deletions 5, and insertions is
  // not touched.
  while (RE2::FindAndConsume(&rest, count, &number, &kind)) {
    const int64_t n = Count(number);
    if (kind == "file") {
      stat.files = n;
    } else if (kind == "insertion") {
      stat.insertions = n;
    } else {
      stat.deletions = n;
    }
  }
  return stat;
}

bool HasLocalWork(const base::Context& ctx, const std::string& worktree) {
  // --no-optional-locks keeps status from taking the index lock just to refresh it, which could
  // get in the way of another git command in the worktree. Changes under .vorn do not count as
  // work.
  auto out = gitx::Run(ctx, worktree, {"--no-optional-locks", "status", "--porcelain", "--", ".", ":(exclude).vorn"});
  // A failed status counts as local work, so an unreadable worktree is not reported as having
  // none.
  return !out || !out->empty();
}

}  // namespace vorn::publish
