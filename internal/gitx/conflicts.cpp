#include "internal/gitx/conflicts.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/quote.h"
#include "internal/gitx/embedded.h"
#include "internal/gitx/gitx.h"
#include "internal/gitx/markers.h"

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

// The record of the runner's last merge, in the worktree's own git folder.
constexpr std::string_view kRecordName = "vorn-merge";
constexpr std::string_view kRecordHeader = "vorn-merge 1";
// Largest record read: kConflictsKept paths of any length git allows.
constexpr size_t kRecordLimit = 8 << 20;
// Bytes of a sequencer's list read to learn what it is doing.
constexpr size_t kTodoRead = 4096;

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

// The two sides of a merge: its first parent and the commit merged in.
struct Sides {
  std::string ours;
  std::string theirs;
  bool operator==(const Sides&) const = default;
};

// The newest merge commits the remote lacks. A remote without tracking refs
// (none configured, never fetched) has nothing to measure against.
std::vector<Sides> UnpushedMerges(const base::Context& ctx, const std::string& dir, std::string_view remote) {
  std::vector<Sides> out;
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

// The marker blocks of rev's copy of path; none when it has no such file.
MarkerBlocks BlocksAt(const base::Context& ctx, const std::string& dir, const std::string& rev,
                      const std::string& path) {
  MarkerBlocks blocks;
  (void)RunLines(ctx, dir, {"cat-file", "blob", rev + ":" + path},
                 Lines{.on_line = [&](std::string_view line) { blocks.Line(line); },
                       .max_line = kScanLine,
                       .on_dropped = [&] { blocks.LongLine(); }});
  return blocks;
}

// Looks for leftover conflicts in the worktree's files, merge by merge.
// What it keeps is bounded: the names of one listing up to kNamesKept, and
// the files holding marker blocks up to kMarkedKept (one more is taken as a
// leftover conflict, unread against the sides).
class Scan {
 public:
  Scan(const base::Context& ctx, const std::string& dir, Found& found) : ctx_(ctx), dir_(dir), found_(found) {}

  // The files the worktree holds differently from both sides (and the
  // untracked ones, and extra), whose marker blocks neither side holds.
  base::Status Merge(const Sides& sides, const std::vector<std::string>& extra) {
    VORN_ASSIGN_OR_RETURN(const std::optional<std::set<std::string>> from_ours, Changed(sides.ours));
    std::vector<std::string> marked;
    for (const std::string& path : extra) Mark(path, marked);
    VORN_RETURN_IF_ERROR(EachLine(ctx_, dir_, DiffNames(sides.theirs), [&](std::string_view line) {
      std::string path = UnquotePath(line);
      if (!from_ours || from_ours->contains(path)) Mark(path, marked);
    }));
    VORN_ASSIGN_OR_RETURN(const std::vector<std::string>* untracked, MarkedUntracked());
    marked.insert(marked.end(), untracked->begin(), untracked->end());
    for (const std::string& path : marked) {
      if (ctx_.IsDone()) return ctx_.Err();
      if (!found_.Has(path) && Leftover(marked_.at(path), sides, path)) found_.Add(path);
    }
    return base::Ok();
  }

 private:
  static constexpr size_t kNamesKept = 100000;
  static constexpr size_t kMarkedKept = 2000;

  static Args DiffNames(const std::string& rev) {
    return With({"diff", "--name-only", "--no-renames", "--no-ext-diff", "--no-textconv", rev, "--"});
  }
  // The paths the worktree holds differently from rev; nothing when there
  // are too many to keep, and every path is then looked at.
  base::Result<std::optional<std::set<std::string>>> Changed(const std::string& rev) {
    std::set<std::string> out;
    bool overflow = false;
    VORN_RETURN_IF_ERROR(EachLine(ctx_, dir_, DiffNames(rev), [&](std::string_view line) {
      if (overflow || line.empty()) return;
      out.insert(UnquotePath(line));
      overflow = out.size() > kNamesKept;
    }));
    if (overflow) return std::nullopt;
    return out;
  }

  // The untracked files git would add holding marker blocks, outside the
  // notes folder; a folder holding a repository of its own is never added.
  base::Result<const std::vector<std::string>*> MarkedUntracked() {
    if (!untracked_) {
      std::vector<std::string> out;
      VORN_RETURN_IF_ERROR(
          EachLine(ctx_, dir_, With({"ls-files", "-o", "--exclude-standard"}), [&](std::string_view line) {
            const std::string path = UnquotePath(line);
            if (!path.empty() && !path.ends_with('/') && !path.starts_with(".vorn/")) Mark(path, out);
          }));
      untracked_ = std::move(out);
    }
    return &*untracked_;
  }

  // Adds path to marked when its worktree copy holds marker blocks, reading
  // it once.
  void Mark(const std::string& path, std::vector<std::string>& marked) {
    if (found_.Has(path)) return;
    if (marked_.contains(path)) {
      marked.push_back(path);
      return;
    }
    MarkerBlocks blocks;
    if (!ScanFile(dir_, path, blocks) || blocks.blocks().empty()) return;
    if (marked_.size() >= kMarkedKept) {
      found_.Add(path);
      return;
    }
    marked_.emplace(path, std::move(blocks));
    marked.push_back(path);
  }

  bool Leftover(const MarkerBlocks& blocks, const Sides& sides, const std::string& path) {
    if (blocks.overflow()) return true;
    const MarkerBlocks ours = BlocksAt(ctx_, dir_, sides.ours, path);
    const MarkerBlocks theirs = BlocksAt(ctx_, dir_, sides.theirs, path);
    for (uint64_t block : blocks.blocks()) {
      if (!ours.blocks().contains(block) && !theirs.blocks().contains(block)) return true;
    }
    return false;
  }

  const base::Context& ctx_;
  const std::string& dir_;
  Found& found_;
  std::optional<std::vector<std::string>> untracked_;
  std::map<std::string, MarkerBlocks> marked_;  // the files read that hold blocks
};

}  // namespace

base::Result<Unfinished> FindUnfinished(const base::Context& ctx, const std::string& dir, std::string_view remote) {
  Found found;
  VORN_ASSIGN_OR_RETURN(const std::vector<std::string> unmerged, Unmerged(ctx, dir));
  // An operation in progress commits nothing whatever its files say: the
  // runner's commit would land on its detached HEAD, or in its middle.
  if (std::string operation = OperationInProgress(ctx, dir); !operation.empty()) {
    for (const std::string& path : unmerged) found.Add(path);
    return Unfinished{.operation = std::move(operation), .files = found.Take()};
  }
  const std::string head = Commit(ctx, dir, "HEAD");
  const std::string merging = Commit(ctx, dir, "MERGE_HEAD");
  const std::optional<Record> record = ReadRecord(ctx, dir);
  const bool own = record && !merging.empty() && record->theirs == merging && record->ours == head;
  // An unmerged path of the runner's merge that the agent has changed since
  // is its resolution, judged by its content below; any other still
  // conflicts, as git's commit would say.
  std::vector<std::string> resolved;
  for (const std::string& path : unmerged) {
    if (own && ChangedSince(*record, dir, path)) {
      resolved.push_back(path);
    } else {
      found.Add(path);
    }
  }
  std::vector<Sides> merges;
  if (!merging.empty()) merges.push_back({head, merging});
  if (record && !own) merges.push_back({record->ours, record->theirs});
  for (Sides& sides : UnpushedMerges(ctx, dir, remote)) merges.push_back(std::move(sides));
  Scan scan(ctx, dir, found);
  for (size_t i = 0; i < merges.size(); ++i) {
    VORN_RETURN_IF_ERROR(scan.Merge(merges[i], i == 0 && !merging.empty() ? resolved : std::vector<std::string>{}));
  }
  std::vector<std::string> files = found.Take();
  if (files.empty()) return Unfinished{};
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
