#include "internal/gitx/conflicts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/gitx/embedded.h"
#include "internal/gitx/gitx.h"
#include "internal/gitx/leftovers.h"
#include "internal/gitx/markers.h"

namespace vorn::gitx {
namespace {

// Paths as they are, apart from the characters git always quotes.
const Args kPlainPaths = {"-c", "core.quotePath=false"};

// Longest line kept from a listing: a path git prints is bounded by the
// file system's, far below this.
constexpr size_t kMaxLine = 64 * 1024;

// The record of the runner's last merge, in the worktree's own git folder.
constexpr std::string_view kRecordName = "vorn-merge";
constexpr std::string_view kRecordHeader = "vorn-merge 1";
// Largest record read: kConflictsKept paths of any length git allows.
constexpr size_t kRecordLimit = 8 << 20;
// Bytes of a sequencer's list read to learn what it is doing.
constexpr size_t kTodoRead = 4096;
// Bytes of MERGE_HEAD read: an octopus of many heads.
constexpr size_t kMergeHeadRead = 64 * 1024;

// The files found so far, each once, at most kConflictsKept.
class Found {
 public:
  void Add(const std::string& path) {
    if (path.empty() || list_.size() >= kConflictsKept || !seen_.insert(path).second) return;
    list_.push_back(path);
  }
  bool Has(const std::string& path) const { return seen_.contains(path); }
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

// Runs git over the lines of its output.
base::Status EachLine(const base::Context& ctx, const std::string& dir, const Args& args,
                      const std::function<void(std::string_view)>& on_line) {
  return RunLines(ctx, dir, args, Lines{.on_line = on_line, .max_line = kMaxLine});
}

// The paths a listing names, one a line, as git quotes them.
base::Result<std::set<std::string>> Listed(const base::Context& ctx, const std::string& dir, const Args& args) {
  std::set<std::string> out;
  VORN_RETURN_IF_ERROR(EachLine(ctx, dir, args, [&](std::string_view line) {
    if (!line.empty()) out.insert(UnquotePath(line));
  }));
  return out;
}

// The paths the index holds unmerged, in its order, each once. `ls-files -u`
// lines are "<mode> <object> <stage>\t<path>", a line per stage.
base::Result<std::vector<std::string>> Unmerged(const base::Context& ctx, const std::string& dir) {
  std::vector<std::string> out;
  VORN_RETURN_IF_ERROR(EachLine(ctx, dir, With({"ls-files", "-u"}), [&](std::string_view line) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return;
    std::string path = UnquotePath(line.substr(tab + 1));
    if (out.empty() || out.back() != path) out.push_back(std::move(path));
  }));
  return out;
}

// A hash of every entry of the index with its stage and object: changes
// when anything is staged, never with a file's stat.
base::Result<std::string> IndexPrint(const base::Context& ctx, const std::string& dir) {
  uint64_t hash = kFnvStart;
  VORN_RETURN_IF_ERROR(
      EachLine(ctx, dir, With({"ls-files", "-s"}), [&](std::string_view line) { hash = Fnv(Fnv(hash, line), "\n"); }));
  return fmt::format("{:016x}", hash);
}

std::string Commit(const base::Context& ctx, const std::string& dir, const std::string& rev) {
  auto out = Run(ctx, dir, {"rev-parse", "-q", "--verify", rev + "^{commit}"});
  return out ? *out : "";
}

// Where the worktree's own git folder keeps each of names, in their order;
// "" for each when git cannot say.
std::vector<std::string> GitPaths(const base::Context& ctx, const std::string& dir,
                                  const std::vector<std::string_view>& names) {
  Args args = {"rev-parse"};
  for (std::string_view name : names) {
    args.push_back("--git-path");
    args.push_back(std::string(name));
  }
  std::vector<std::string> out;
  if (auto listed = Run(ctx, dir, args)) {
    std::string_view rest = *listed;
    while (!rest.empty() && out.size() < names.size()) {
      const size_t nl = rest.find('\n');
      const std::filesystem::path path(std::string(rest.substr(0, nl)));
      out.push_back(path.is_absolute() ? path.string() : (std::filesystem::path(dir) / path).string());
      rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    }
  }
  out.resize(names.size());
  return out;
}

std::string GitPath(const base::Context& ctx, const std::string& dir, std::string_view name) {
  return GitPaths(ctx, dir, {name}).front();
}

// The first bytes of the file at path, at most limit of them; nothing when
// it cannot be read.
std::optional<std::string> ReadHead(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof(buf), limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The operation git has stopped in the middle of, as git's own status
// tells it; "" for none (a merge is told by MERGE_HEAD instead).
std::string OperationInProgress(const base::Context& ctx, const std::string& dir) {
  const std::vector<std::string> paths = GitPaths(
      ctx, dir,
      {"rebase-merge", "rebase-apply", "rebase-apply/applying", "CHERRY_PICK_HEAD", "REVERT_HEAD", "sequencer/todo"});
  std::error_code ec;
  const auto there = [&](size_t i) { return !paths[i].empty() && std::filesystem::exists(paths[i], ec); };
  if (there(0)) return "rebase";
  if (there(1)) return there(2) ? "am" : "rebase";
  if (there(3)) return "cherry-pick";
  if (there(4)) return "revert";
  // A sequence of picks or reverts stopped between two of them.
  auto text = paths[5].empty() ? std::nullopt : ReadHead(paths[5], kTodoRead);
  if (!text) return "";
  std::string_view first = *text;
  first = first.substr(0, first.find_first_of(" \t\n"));
  if (first == "revert" || first == "r") return "revert";
  if (first == "pick" || first == "p") return "cherry-pick";
  return "";
}

// What the runner's last merge left (RecordMergeLeft).
struct Record {
  std::string ours;
  std::string theirs;
  std::string index;
  std::map<std::string, std::string> states;  // by path
};

std::optional<Record> ReadRecord(const base::Context& ctx, const std::string& dir) {
  const std::string path = GitPath(ctx, dir, kRecordName);
  auto text = path.empty() ? std::nullopt : ReadHead(path, kRecordLimit + 1);
  if (!text || text->size() > kRecordLimit) return std::nullopt;
  std::string_view rest = *text;
  std::string_view lines[4];
  for (std::string_view& line : lines) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
  }
  if (lines[0] != kRecordHeader) return std::nullopt;
  Record record{.ours = std::string(lines[1]), .theirs = std::string(lines[2]), .index = std::string(lines[3])};
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    const size_t tab = entry.find('\t');
    if (tab != std::string_view::npos) record.states[std::string(entry.substr(tab + 1))] = entry.substr(0, tab);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return record;
}

// Whether path is no longer as the recorded merge left it.
bool ChangedSince(const Record& record, const std::string& dir, const std::string& path) {
  const auto left = record.states.find(path);
  return left != record.states.end() && PathState(dir, path) != left->second;
}

// The commits MERGE_HEAD names (more than one for an octopus); none when
// no merge is in progress.
std::vector<std::string> MergeHeads(const base::Context& ctx, const std::string& dir) {
  std::vector<std::string> out;
  const std::string path = GitPath(ctx, dir, "MERGE_HEAD");
  auto text = path.empty() ? std::nullopt : ReadHead(path, kMergeHeadRead);
  std::string_view rest = text ? std::string_view(*text) : std::string_view();
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string commit(base::TrimSpace(rest.substr(0, nl)));
    if (!commit.empty()) out.push_back(std::move(commit));
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
  }
  return out;
}

// Each merge commit HEAD holds that no remote-tracking ref of remote holds,
// with its parents. A remote without tracking refs (none configured, never
// fetched) has nothing to measure against.
base::Result<std::vector<Parents>> UnpushedMerges(const base::Context& ctx, const std::string& dir,
                                                  const std::string& head, std::string_view remote) {
  std::vector<Parents> out;
  if (head.empty() || remote.empty()) return out;  // unborn: nothing merged yet
  const std::string refs = "refs/remotes/" + std::string(remote) + "/";
  auto tracked = Run(ctx, dir, {"for-each-ref", "--count=1", "--format=%(refname)", refs});
  if (!tracked || tracked->empty()) return out;
  VORN_RETURN_IF_ERROR(
      EachLine(ctx, dir, {"rev-list", "--merges", "--parents", head, "--not", "--remotes=" + std::string(remote)},
               [&](std::string_view line) {
                 Parents parents;
                 for (std::string_view rest = line; !rest.empty();) {
                   const size_t space = rest.find(' ');
                   parents.emplace_back(rest.substr(0, space));
                   rest = space == std::string_view::npos ? "" : rest.substr(space + 1);
                 }
                 if (parents.size() > 2) {
                   parents.erase(parents.begin());  // the merge itself
                   out.push_back(std::move(parents));
                 }
               }));
  return out;
}

}  // namespace

base::Result<Unfinished> FindUnfinished(const base::Context& ctx, const std::string& dir, std::string_view remote) {
  Found found;
  VORN_ASSIGN_OR_RETURN(const std::vector<ConflictedPath> unmerged,
                        IndexConflicts(ctx, dir, With({"ls-files", "-u", "-z"})));
  // An operation in progress commits nothing whatever its files say: the
  // runner's commit would land on its detached HEAD, or in its middle.
  if (std::string operation = OperationInProgress(ctx, dir); !operation.empty()) {
    for (const ConflictedPath& path : unmerged) found.Add(path.path);
    return Unfinished{.operation = std::move(operation), .files = found.Take()};
  }
  const std::string head = Commit(ctx, dir, "HEAD");
  const std::vector<std::string> merging = MergeHeads(ctx, dir);
  const std::optional<Record> record = ReadRecord(ctx, dir);
  const bool own = record && merging.size() == 1 && record->theirs == merging[0] && record->ours == head;

  // Git merging again what was merged says which paths conflicted: the
  // merge in progress (first, so that its paths are followed from its
  // result), the runner's own merge however it ended, and every merge
  // commit not yet pushed.
  std::vector<Parents> merges;
  if (!head.empty() && !merging.empty()) {
    merges.push_back({head});
    merges.back().insert(merges.back().end(), merging.begin(), merging.end());
  }
  if (record && !own && Commit(ctx, dir, record->ours) == record->ours &&
      Commit(ctx, dir, record->theirs) == record->theirs) {
    merges.push_back({record->ours, record->theirs});
  }
  VORN_ASSIGN_OR_RETURN(std::vector<Parents> unpushed, UnpushedMerges(ctx, dir, head, remote));
  std::move(unpushed.begin(), unpushed.end(), std::back_inserter(merges));
  VORN_ASSIGN_OR_RETURN(std::vector<ConflictedPath> conflicted, Remerge(ctx, dir, merges));
  std::map<std::string, std::string> sources;  // the first re-merge that conflicted each path
  for (const ConflictedPath& path : conflicted) sources.emplace(path.path, path.source);
  const auto source_of = [&](const std::string& path) {
    const auto found = sources.find(path);
    return found != sources.end() ? found->second : std::string(head.empty() ? "" : "HEAD");
  };

  // An unmerged path of the runner's merge that the agent has changed since
  // is its resolution, judged by its content; any other still conflicts, as
  // git's commit would say.
  std::set<std::string> open;
  for (ConflictedPath path : unmerged) {
    open.insert(path.path);
    if (own && ChangedSince(*record, dir, path.path)) {
      path.source = source_of(path.path);
      conflicted.push_back(std::move(path));
    } else {
      found.Add(path.path);
    }
  }
  // What `git add` settled, and the commit of a cherry-pick, revert, squash
  // or stash application after it, the index still remembers.
  VORN_ASSIGN_OR_RETURN(const std::vector<ConflictedPath> settled,
                        IndexConflicts(ctx, dir, With({"ls-files", "--resolve-undo", "-z"})));
  for (ConflictedPath path : settled) {
    if (open.contains(path.path)) continue;
    path.source = source_of(path.path);
    conflicted.push_back(std::move(path));
  }
  VORN_ASSIGN_OR_RETURN(const std::vector<std::string> left, Leftovers(ctx, dir, conflicted));
  for (const std::string& path : left) found.Add(path);
  std::vector<std::string> files = found.Take();
  if (files.empty()) return Unfinished{};
  std::ranges::sort(files);
  return Unfinished{.operation = "merge", .files = std::move(files)};
}

std::string UnfinishedText(const Unfinished& unfinished, size_t named) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"merge", "a merge"},   {"rebase", "a rebase"}, {"cherry-pick", "a cherry-pick"},
      {"revert", "a revert"}, {"am", "a git am"},
  };
  const auto name = kNames.find(unfinished.operation);
  std::string text = fmt::format("{} is not finished", name != kNames.end() ? name->second : unfinished.operation);
  const std::vector<std::string>& files = unfinished.files;
  if (files.empty()) return text;
  std::string names;
  for (size_t i = 0; i < files.size() && i < named; i++) names += (i == 0 ? "" : ", ") + base::GoQuote(files[i]);
  if (files.size() > named) names += fmt::format(" and {} more", files.size() - named);
  return fmt::format("{}: {} still {}", text, names, files.size() == 1 ? "conflicts" : "conflict");
}

base::Status RecordMergeLeft(const base::Context& ctx, const std::string& dir) {
  VORN_ASSIGN_OR_RETURN(const std::string head, Run(ctx, dir, {"rev-parse", "-q", "--verify", "HEAD"}));
  const std::string merging = Commit(ctx, dir, "MERGE_HEAD");
  if (merging.empty()) return base::Failf("no merge is in progress in {}", dir);
  VORN_ASSIGN_OR_RETURN(const std::string index, IndexPrint(ctx, dir));
  VORN_ASSIGN_OR_RETURN(const std::vector<std::string> unmerged, Unmerged(ctx, dir));
  std::string text = fmt::format("{}\n{}\n{}\n{}\n", kRecordHeader, head, merging, index);
  for (size_t i = 0; i < unmerged.size() && i < kConflictsKept; ++i) {
    text += PathState(dir, unmerged[i]) + "\t" + unmerged[i] + '\0';
  }
  const std::string path = GitPath(ctx, dir, kRecordName);
  if (path.empty()) return base::Failf("cannot find the git folder of {}", dir);
  return base::WriteFileAtomic(path, text);
}

void ForgetMergeLeft(const base::Context& ctx, const std::string& dir) {
  const std::string path = GitPath(ctx, dir, kRecordName);
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove(path, ec);
}

void ForgetSettled(const base::Context& ctx, const std::string& dir) {
  (void)Run(ctx, dir, {"update-index", "--clear-resolve-undo"});
}

bool MergeLeftUntouched(const base::Context& ctx, const std::string& dir) {
  const std::optional<Record> record = ReadRecord(ctx, dir);
  if (!record) return false;
  auto head = Run(ctx, dir, {"rev-parse", "-q", "--verify", "HEAD"});
  if (!head || *head != record->ours || Commit(ctx, dir, "MERGE_HEAD") != record->theirs) return false;
  auto index = IndexPrint(ctx, dir);
  if (!index || *index != record->index) return false;
  for (const auto& entry : record->states) {
    if (ChangedSince(*record, dir, entry.first)) return false;
  }
  // Nothing else the merge staged was changed in the worktree either.
  auto changed = Listed(ctx, dir, With({"diff", "--name-only", "--no-renames", "--no-ext-diff", "--no-textconv"}));
  if (!changed) return false;
  for (const std::string& path : *changed) {
    if (!record->states.contains(path)) return false;
  }
  return true;
}

}  // namespace vorn::gitx
