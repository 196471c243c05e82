#include "internal/gitx/leftovers.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "internal/gitx/gitstream.h"
#include "internal/gitx/markers.h"

namespace vorn::gitx {
namespace {

// Bytes of marker lines kept from the worktree's conflicted files, all
// together; a file whose lines would pass it counts as left over.
constexpr size_t kMarkerBytesKept = 16 << 20;
// The largest marker size taken from the attributes; a larger one could
// only mark lines longer than are read.
constexpr size_t kLargestMarker = kScanLine;

bool IsObjectId(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// An index entry "<mode> <object> <stage>\t<path>".
struct Entry {
  std::string_view mode;
  std::string_view object;
  char stage = 0;
  std::string_view path;
};

std::optional<Entry> ParseEntry(std::string_view field) {
  const size_t tab = field.find('\t');
  const size_t first = field.find(' ');
  const size_t second = first == std::string_view::npos ? first : field.find(' ', first + 1);
  if (tab == std::string_view::npos || second == std::string_view::npos || second + 2 != tab) return std::nullopt;
  return Entry{.mode = field.substr(0, first),
               .object = field.substr(first + 1, second - first - 1),
               .stage = field[second + 1],
               .path = field.substr(tab + 1)};
}

// Adds an entry's object to its path's sides when it is a version of stage 2
// or 3 that can hold lines (a submodule's commit cannot).
void AddSide(ConflictedPath& path, const Entry& entry) {
  if ((entry.stage == '2' || entry.stage == '3') && entry.mode != "160000" && IsObjectId(entry.object)) {
    path.sides.emplace_back(entry.object);
  }
}

bool Exists(const std::string& dir, const std::string& path) {
  struct stat st {};
  return ::lstat((std::filesystem::path(dir) / path).c_str(), &st) == 0;
}

// Where the index of dir is kept, absolute.
base::Result<std::string> IndexFile(const base::Context& ctx, const std::string& dir) {
  VORN_ASSIGN_OR_RETURN(std::string path, Run(ctx, dir, {"rev-parse", "--git-path", "index"}));
  const std::filesystem::path index(path);
  return index.is_absolute() ? path : (std::filesystem::path(dir) / index).string();
}

// The new names, as git's rename detection finds them between source and
// the worktree (untracked files too), of the paths in gone that moved.
// The worktree's files are listed in a copy of the index, never in its own.
base::Result<std::map<std::string, std::string>> Renamed(const base::Context& ctx, const std::string& dir,
                                                         const std::string& source, const std::set<std::string>& gone) {
  VORN_ASSIGN_OR_RETURN(const std::string index, IndexFile(ctx, dir));
  const std::string copy = index + ".vorn-renames";
  std::error_code ec;
  std::filesystem::copy_file(index, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return base::Failf("copy the index of {}: {}", dir, ec.message());
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      std::filesystem::remove(path + ".lock", ignored);
    }
  } remove{copy};
  const std::vector<std::string> env = {"GIT_INDEX_FILE=" + copy};
  VORN_RETURN_IF_ERROR(RunEnv(ctx, dir, env, {"add", "--intent-to-add", "--all", "--", "."}));
  std::map<std::string, std::string> out;
  std::vector<std::string> entry;  // a status and its paths
  VORN_RETURN_IF_ERROR(EachField(
      ctx, dir, {"diff", "-M", "--name-status", "-z", "--no-ext-diff", "--no-textconv", source, "--"},
      [&](std::string_view field) {
        entry.emplace_back(field);
        const bool pair = entry.front().starts_with('R') || entry.front().starts_with('C');
        if (entry.size() < (pair ? 3u : 2u)) return;
        if (entry.front().starts_with('R') && gone.contains(entry[1])) out.emplace(entry[1], entry[2]);
        entry.clear();
      },
      std::nullopt, env));
  return out;
}

// The marker sizes the attributes give each of paths (git's own, 7, when
// they give none).
base::Result<std::map<std::string, size_t>> MarkerSizes(const base::Context& ctx, const std::string& dir,
                                                        const std::set<std::string>& paths) {
  std::map<std::string, size_t> out;
  std::string input;
  for (const std::string& path : paths) {
    out[path] = kDefaultMarkerSize;
    input += path + '\0';
  }
  std::vector<std::string> answer;  // path, attribute, value
  VORN_RETURN_IF_ERROR(EachField(
      ctx, dir, {"check-attr", "--stdin", "-z", "conflict-marker-size"},
      [&](std::string_view field) {
        answer.emplace_back(field);
        if (answer.size() < 3) return;
        size_t size = 0;
        const std::string& value = answer[2];
        const char* end = value.data() + value.size();
        if (std::from_chars(value.data(), end, size).ptr == end && size > 0 && size <= kLargestMarker) {
          out[answer[0]] = size;
        }
        answer.clear();
      },
      std::move(input)));
  return out;
}

// A conflicted file as the worktree holds it now.
struct Target {
  std::set<std::string> names;  // what the conflicts called it
  std::set<std::string> sides;
  // Its marker lines that no side has been seen to hold.
  std::set<std::string, std::less<>> pending;
  bool left_over = false;  // known without the sides
};

class Judge {
 public:
  Judge(const base::Context& ctx, const std::string& dir) : ctx_(ctx), dir_(dir) {}

  base::Result<std::vector<std::string>> Run(const std::vector<ConflictedPath>& conflicted) {
    VORN_RETURN_IF_ERROR(Place(conflicted));
    VORN_RETURN_IF_ERROR(ReadWorktree());
    VORN_RETURN_IF_ERROR(ReadSides());
    std::vector<std::string> out;
    for (const auto& [path, target] : targets_) {
      if (target.left_over || !target.pending.empty()) out.push_back(path);
    }
    return out;
  }

 private:
  // Finds each conflicted path in the worktree, following renames.
  base::Status Place(const std::vector<ConflictedPath>& conflicted) {
    std::map<std::string, std::set<std::string>> gone;  // by source
    for (const ConflictedPath& c : conflicted) {
      if (Exists(dir_, c.path)) {
        Add(c.path, c);
      } else if (!c.source.empty()) {
        gone[c.source].insert(c.path);
      }
    }
    for (const auto& [source, paths] : gone) {
      if (ctx_.IsDone()) return ctx_.Err();
      VORN_ASSIGN_OR_RETURN(const auto renamed, Renamed(ctx_, dir_, source, paths));
      for (const ConflictedPath& c : conflicted) {
        if (c.source != source) continue;
        if (auto to = renamed.find(c.path); to != renamed.end()) Add(to->second, c);
      }
    }
    return base::Ok();
  }

  void Add(const std::string& path, const ConflictedPath& c) {
    Target& target = targets_[path];
    target.names.insert(c.path);
    target.sides.insert(c.sides.begin(), c.sides.end());
  }

  // Keeps the marker lines of each conflicted file, of the sizes its
  // attributes give it now or gave it under the name it conflicted with.
  base::Status ReadWorktree() {
    std::set<std::string> named;
    for (const auto& [path, target] : targets_) {
      named.insert(path);
      named.insert(target.names.begin(), target.names.end());
    }
    if (named.empty()) return base::Ok();
    VORN_ASSIGN_OR_RETURN(const auto sizes, MarkerSizes(ctx_, dir_, named));
    size_t kept = 0;
    for (auto& [path, target] : targets_) {
      if (ctx_.IsDone()) return ctx_.Err();
      std::set<size_t> marker_sizes = {kDefaultMarkerSize, sizes.at(path)};
      for (const std::string& name : target.names) marker_sizes.insert(sizes.at(name));
      const FileRead read = EachFileLine(dir_, path, [&](std::string_view line) {
        if (target.left_over || !marker_sizes.contains(MarkerRun(line))) return;
        if (kept + line.size() > kMarkerBytesKept) {
          target.left_over = true;
          return;
        }
        if (target.pending.emplace(line).second) kept += line.size();
      });
      if (read == FileRead::kCut) target.left_over = true;
    }
    return base::Ok();
  }

  // Drops each marker line a side holds, reading every side's version in
  // one batch.
  base::Status ReadSides() {
    std::string input;
    std::vector<Target*> owners;  // by the number of the name asked for
    for (auto& [path, target] : targets_) {
      if (target.left_over || target.pending.empty()) continue;
      for (const std::string& side : target.sides) {
        if (side.find('\n') != std::string::npos) continue;
        input += side + '\n';
        owners.push_back(&target);
      }
    }
    if (owners.empty()) return base::Ok();
    BatchReader reader([&](size_t object, std::string_view line) {
      if (object >= owners.size() || MarkerRun(line) == 0) return;
      auto& pending = owners[object]->pending;
      if (auto found = pending.find(line); found != pending.end()) pending.erase(found);
    });
    return RunLines(ctx_, dir_, {"cat-file", "--batch"},
                    Lines{.on_data = [&](std::string_view bytes) { reader.Feed(bytes); }, .input = std::move(input)});
  }

  const base::Context& ctx_;
  const std::string& dir_;
  std::map<std::string, Target> targets_;  // by the name in the worktree
};

}  // namespace

base::Result<std::vector<ConflictedPath>> IndexConflicts(const base::Context& ctx, const std::string& dir,
                                                         const std::vector<std::string>& args) {
  std::vector<ConflictedPath> out;
  VORN_RETURN_IF_ERROR(EachField(ctx, dir, args, [&](std::string_view field) {
    const auto entry = ParseEntry(field);
    if (!entry) return;
    if (out.empty() || out.back().path != entry->path) out.push_back({.path = std::string(entry->path)});
    AddSide(out.back(), *entry);
  }));
  return out;
}

base::Result<std::vector<ConflictedPath>> Remerge(const base::Context& ctx, const std::string& dir,
                                                  const std::vector<Parents>& merges) {
  std::string input;
  std::vector<const Parents*> asked;  // the merge each line of input belongs to
  for (const Parents& parents : merges) {
    if (parents.size() < 2 || !std::ranges::all_of(parents, IsObjectId)) continue;
    for (size_t i = 0; i < parents.size(); ++i) {
      for (size_t j = i + 1; j < parents.size(); ++j) {
        input += parents[i] + " " + parents[j] + "\n";
        asked.push_back(&parents);
      }
    }
  }
  std::vector<ConflictedPath> out;
  if (asked.empty()) return out;
  // Each answer: its status, its tree, the conflicted entries, an empty field.
  size_t answer = 0;
  size_t field_of_answer = 0;
  std::string tree;
  VORN_RETURN_IF_ERROR(EachField(
      ctx, dir, {"merge-tree", "--write-tree", "-z", "--no-messages", "--allow-unrelated-histories", "--stdin"},
      [&](std::string_view field) {
        if (answer >= asked.size()) return;
        const size_t n = field_of_answer++;
        if (n == 1) tree = field;
        if (n < 2) return;
        if (field.empty()) {
          ++answer;
          field_of_answer = 0;
          return;
        }
        const auto entry = ParseEntry(field);
        if (!entry) return;
        if (out.empty() || out.back().path != entry->path || out.back().source != tree) {
          out.push_back({.path = std::string(entry->path), .source = tree});
          const Parents& parents = *asked[answer];
          if (parents.size() > 2) {
            for (const std::string& parent : parents) out.back().sides.push_back(parent + ":" + out.back().path);
          }
        }
        AddSide(out.back(), *entry);
      },
      std::move(input)));
  return out;
}

base::Result<std::vector<std::string>> Leftovers(const base::Context& ctx, const std::string& dir,
                                                 const std::vector<ConflictedPath>& conflicted) {
  return Judge(ctx, dir).Run(conflicted);
}

}  // namespace vorn::gitx
