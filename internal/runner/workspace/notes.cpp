/*
 * Keeps agent notes and linked dependency folders out of git, merges the legacy notes folder into
 * the current one, and judges which ignored paths can be rebuilt. IgnoreNotes and LinkDependencies
 * both end in an append to the repository's shared exclude file, after reading it to see which
 * lines are already there. MoveLegacyNotes runs a recursive merge that collects conflicts, and
 * deletes the legacy folder only when there were none. Entries are examined with Lstat, so a
 * symbolic link counts as an entry of its own and is not followed as a folder. Apart from constant
 * tables no state is kept between calls, and repeated calls find earlier work on disk.
 */
#include "internal/runner/workspace/notes.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/runner/workspace/branches.h"
#include "internal/runner/workspace/folders.h"
#include "internal/runner/workspace/git.h"
#include "internal/runner/workspace/worktrees.h"

namespace vorn::workspace {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotesHeader = "# Vorn: the agent's notes in session worktrees";
// The leading slash ties the pattern to the top of each worktree, and the trailing one limits it
// to real folders.
constexpr std::string_view kNotesLine = "/.vorn/";
// Also serves as a marker: ExcludeDependencies looks for this exact line to decide whether the
// header must be written.
constexpr std::string_view kDependencyHeader = "# vorn: dependencies linked into job worktrees";
constexpr size_t kMaxExcludeLine = 64 * 1024;
// A dependency folder deeper than this many path components is not looked for.
constexpr size_t kMaxSearchDepth = 4;

constexpr std::array<std::string_view, 2> kDependencyNames = {"node_modules", ".venv"};
// Matched by name at every depth of the search. The dependency names are tested first, so these
// only stop the descent.
constexpr std::array<std::string_view, 8> kNeverEntered = {".git",  ".vorn", ".quorvane", "dist",
                                                           "build", ".next", "target",    "vendor"};
// Compared with single path components, exactly and case-sensitively. Adding a name here makes
// everything below a folder of that name count as rebuildable.
constexpr std::array<std::string_view, 36> kRegenerableNames = {
    "node_modules", ".pnpm-store", ".yarn", ".next", ".nuxt", ".svelte-kit", ".astro", ".expo", ".vercel",
    ".output", "dist", "build", "out", "target", "coverage", ".nyc_output", ".turbo", ".cache",
    ".parcel-cache", ".vite", ".eslintcache", "test-results", "playwright-report", ".playwright-mcp", ".venv", "venv",
    "__pycache__",
    ".pytest_cache", ".mypy_cache", ".ruff_cache", ".tox", ".gradle", "DerivedData", ".build", ".dart_tool", "Pods"};

template <size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Asks for the common git folder because a linked worktree has a private one of its own, while the
// exclude file is shared by the checkout and its worktrees.
base::Result<std::string> ExcludeFile(const std::string& checkout) {
  auto common = Git(checkout, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common) return base::Fail(common.error());
  return (fs::path(*common) / "info" / "exclude").string();
}

// Splits without copying, so the views are valid only as long as the text behind s. A final
// newline adds no empty line: "a\nb\n" and "a\nb" both give a and b.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// The info folder may be missing from a repository, so it is created before the append.
base::Status AppendExclude(const std::string& exclude, std::string_view bytes) {
  if (auto st = base::MkdirAll(fs::path(exclude).parent_path(), 0755); !st) return st;
  return base::AppendFile(exclude, bytes, 0644);
}

// --- Dependencies ----------------------------------------------------------

// The names in dir in byte order (so the search order is stable); none when
// it cannot be read.
std::vector<std::string> SortedNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Depth-first search that adds paths relative to checkout. A dependency folder is recorded but not
// entered, so packages nested inside it are not listed separately.
void FindDependencies(const fs::path& checkout, const fs::path& rel, std::vector<std::string>& found) {
  for (const auto& name : SortedNames(checkout / rel)) {
    fs::path child = rel / name;
    auto st = Lstat((checkout / child).string());
    // Skipping links keeps the search inside the checkout and out of link cycles.
    if (!st || !IsRealDir(*st)) continue;
    if (OneOf(name, kDependencyNames)) {
      found.push_back(child.string());
      continue;
    }
    if (OneOf(name, kNeverEntered)) continue;
    // Counts the components of child. a/b/c has 3 and is entered, so a/b/c/node_modules is found;
    // a/b/c/d has 4 and is not, so nothing below it is seen.
    if (static_cast<size_t>(std::distance(child.begin(), child.end())) >= kMaxSearchDepth) continue;
    FindDependencies(checkout, child, found);
  }
}

// Excludes "/<path>" for every found path that the exclude file lacks, under
// the dependency header, in one append.
base::Status ExcludeDependencies(const std::string& checkout, const std::vector<std::string>& found) {
  auto exclude = ExcludeFile(checkout);
  if (!exclude) return base::Fail(exclude.error());
  std::set<std::string, std::less<>> present;
  if (auto bytes = base::ReadFile(*exclude)) {
    for (auto line : Lines(*bytes)) {
      if (line.size() > kMaxExcludeLine) break;
      present.emplace(base::TrimSpace(line));
    }
  }
  std::vector<std::string> add;
  if (!present.contains(kDependencyHeader)) add.emplace_back(kDependencyHeader);
  // Is 1 when the header is about to be written and 0 when the file already has it. If add has not
  // grown past this, there is no new path, and a header is not appended alone.
  const size_t header_only = add.size();
  for (const auto& p : found) {
    // No trailing slash here: git would then match folders only, and the entry made in a job
    // folder is a symbolic link.
    std::string line = "/" + p;
    if (!present.contains(line) && std::find(add.begin(), add.end(), line) == add.end()) add.push_back(line);
  }
  if (add.size() == header_only) return base::Ok();
  // The leading newline ends an unfinished last line, or leaves a blank line before the block.
  return AppendExclude(*exclude, fmt::format("\n{}\n", fmt::join(add, "\n")));
}

// --- Legacy notes ------------------------------------------------------------

bool NewerThan(const struct stat& a, const struct stat& b) { return base::ModTime(b).Before(base::ModTime(a)); }

base::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::ErrnoError(errno, "rename", from + " " + to));
  }
  return base::Ok();
}

// Merges folder src into dst (both real directories, or dst missing). Pairs
// whose kinds differ (a folder against anything else) are left on both
// sides and added to conflicts.
base::Status Merge(const std::string& src, const std::string& dst, std::vector<std::string>& conflicts) {
  auto dst_st = Lstat(dst);
  if (!dst_st) {
    // With nothing at dst the whole tree moves in one rename, without visiting its entries.
    if (base::IsNotExist(dst_st.error())) return Rename(src, dst);
    return base::Fail(dst_st.error());
  }
  if (!IsRealDir(*dst_st)) {
    conflicts.push_back(dst);
    return base::Ok();
  }
  std::error_code ec;
  // Names are gathered before anything moves, because renaming entries out of a folder while
  // iterating over it may or may not affect what the iterator returns.
  std::vector<std::string> names;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Fail(base::ErrnoError(ec.value(), "open", src));
  for (const auto& name : names) {
    const std::string from = (fs::path(src) / name).string();
    const std::string to = (fs::path(dst) / name).string();
    auto from_st = Lstat(from);
    if (!from_st) return base::Fail(from_st.error());
    auto to_st = Lstat(to);
    if (!to_st) {
      if (!base::IsNotExist(to_st.error())) return base::Fail(to_st.error());
      if (auto st = Rename(from, to); !st) return st;
      continue;
    }
    // Everything that is not a real folder, links included, falls into one kind and may replace
    // another of that kind.
    const bool from_dir = IsRealDir(*from_st);
    const bool to_dir = IsRealDir(*to_st);
    if (from_dir && to_dir) {
      if (auto st = Merge(from, to, conflicts); !st) return st;
    } else if (!from_dir && !to_dir) {
      // One entry for another: rename replaces the older one in one step.
      if (NewerThan(*from_st, *to_st)) {
        if (auto st = Rename(from, to); !st) return st;
      }
    } else {
      // The loop goes on after a conflict, so the remaining entries are still merged.
      conflicts.push_back(to);
    }
  }
  return base::Ok();
}

}  // namespace

base::Status IgnoreNotes(const std::string& checkout) {
  auto exclude = ExcludeFile(checkout);
  if (!exclude) return base::Fail(exclude.error());
  std::string content;
  if (auto bytes = base::ReadFile(*exclude)) {
    content = std::move(*bytes);
  } else if (!base::IsNotExist(bytes.error())) {
    return base::Fail(bytes.error());
  }
  for (auto line : Lines(content)) {
    auto t = base::TrimSpace(line);
    // All four spellings cover a .vorn folder at the top of the worktree, so an entry written by
    // hand is respected.
    if (t == "/.vorn/" || t == ".vorn" || t == ".vorn/" || t == "/.vorn") return base::Ok();
  }
  // Without this newline a file ending in "*.o" would have the header glued to that pattern,
  // changing what it matches.
  std::string block = (!content.empty() && content.back() != '\n') ? "\n" : "";
  block += fmt::format("{}\n{}\n", kNotesHeader, kNotesLine);
  return AppendExclude(*exclude, block);
}

const base::Error& ErrLegacyNotesLeft() {
  static const base::Error err = base::Error::Sentinel("legacy notes left for review");
  return err;
}

// Can be run repeatedly: once the legacy folder is gone it succeeds at once, and after a failure
// it merges what is still there.
base::Status MoveLegacyNotes(const std::string& folder) {
  const std::string legacy = (fs::path(folder) / kLegacyNotesDir).string();
  auto st = Lstat(legacy);
  if (!st) return base::IsNotExist(st.error()) ? base::Ok() : base::Fail(st.error());
  if (!IsRealDir(*st)) return base::Failf("legacy notes {} are not a real directory; review them locally", legacy);

  std::vector<std::string> conflicts;
  if (auto merged = Merge(legacy, (fs::path(folder) / kNotesDir).string(), conflicts); !merged) return merged;
  if (!conflicts.empty()) {
    // Restated changes the message but keeps the sentinel in the chain, so base::Is still
    // recognises it. Only the first conflict is named.
    return base::Fail(ErrLegacyNotesLeft().Restated(fmt::format(
        "legacy notes left in {}: {} is a folder on one side only; review both locally", legacy, conflicts.front())));
  }
  std::error_code ec;
  // Reached only without conflicts, so what remains are files that lost to an entry at least as
  // new, and emptied folders.
  fs::remove_all(legacy, ec);
  if (ec) return base::Fail(base::ErrnoError(ec.value(), "remove", legacy));
  return base::Ok();
}

LinkedDependencies LinkDependencies(const std::string& checkout, const std::string& job_folder) {
  LinkedDependencies out;
  std::vector<std::string> found;
  FindDependencies(checkout, "", found);
  for (const auto& p : found) {
    const std::string target = (fs::path(checkout) / p).string();
    const std::string link = (fs::path(job_folder) / p).string();
    // Lstat also sees a dangling link, so anything at that place is left alone, as is a place that
    // cannot be examined. This is what makes a second run link nothing.
    if (auto st = Lstat(link); st || !base::IsNotExist(st.error())) continue;
    auto parent = Lstat(fs::path(link).parent_path().string());
    // Missing parents are not created, and a parent that is itself a link is not written through.
    if (!parent || !IsRealDir(*parent)) continue;
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      out.status = base::Fail(base::ErrnoError(errno, "symlink", target + " " + link));
      return out;
    }
    out.linked.push_back(p);
  }
  // Passes found and not linked, so a folder that was skipped above is excluded too. The checkout
  // itself holds every one of them and shares the exclude file.
  if (!found.empty()) out.status = ExcludeDependencies(checkout, found);
  return out;
}

bool Regenerable(std::string_view path) {
  // Git prints an ignored folder as "node_modules/". Without the cut, the last component would be
  // empty.
  if (path.ends_with('/')) path.remove_suffix(1);
  // The name table is compared one component at a time, so this two-part path needs its own test.
  // Other files in .husky do not qualify.
  if (path == ".husky/_" || path.starts_with(".husky/_/") || path.find("/.husky/_/") != std::string_view::npos) {
    return true;
  }
  std::string_view rest = path;
  std::string_view base = ".";
  while (true) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (OneOf(part, kRegenerableNames)) return true;
    // After the loop this holds the last component: "web/app.log" passes web and app.log through
    // the table, then matches by its .log ending.
    base = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (base.empty()) base = ".";
  if (base == ".DS_Store" || base == "next-env.d.ts" || base == ".eslintcache") return true;
  for (std::string_view ext : {".pyc", ".pyo", ".tsbuildinfo", ".log"}) {
    if (base.ends_with(ext)) return true;
  }
  return false;
}

// Works through every valid job folder directly under root. A root that cannot be opened sets ec,
// and the loop body does not run.
void GitWorktrees::MoveAllLegacyNotes() const {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto st = Lstat(it->path().string());
    // The Lstat result keeps a link with a job's name from leading the move to a folder elsewhere.
    if (!ValidJobID(name) || !st || !IsRealDir(*st)) continue;
    (void)MoveLegacyNotes(it->path().string());  // the next preparation of the job tries again
  }
}

}  // namespace vorn::workspace
