#include "internal/gitx/embedded.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <set>

namespace vorn::gitx {
namespace {

// Paths as they are, apart from the characters git always quotes.
const Args kPlainPaths = {"-c", "core.quotePath=false"};

// Longest line kept from a listing: a path git prints is bounded by the
// file system's, far below this.
constexpr size_t kMaxLine = 64 * 1024;

Args With(const Args& head, std::initializer_list<std::string> tail) {
  Args out = head;
  out.insert(out.end(), tail);
  return out;
}

char Escaped(char c) {
  switch (c) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return c;
  }
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// A gitlink's path in a listing line "160000 <...>\t<path>"; "" for any other line.
std::string GitlinkPath(std::string_view line) {
  const size_t tab = line.find('\t');
  if (!line.starts_with("160000 ") || tab == std::string_view::npos) return "";
  return UnquotePath(line.substr(tab + 1));
}

Args Literal(Args head, const std::vector<std::string>& paths, std::string_view magic) {
  for (const std::string& path : paths) head.push_back(std::string(magic) + path);
  return head;
}

// Sorts the index's gitlinks into those HEAD records as gitlinks too (the
// project's submodules) and the others.
base::Status SortGitlinks(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& gitlinks,
                          Embedded& found) {
  if (gitlinks.empty()) return base::Ok();
  std::vector<std::string> in_head;
  Lines listed{.on_line =
                   [&](std::string_view line) {
                     if (std::string path = GitlinkPath(line); !path.empty()) in_head.push_back(std::move(path));
                   },
               .max_line = kMaxLine};
  // An unborn HEAD records nothing.
  (void)RunLines(ctx, dir, Literal(With(kPlainPaths, {"ls-tree", "--full-tree", "HEAD", "--"}), gitlinks, ""), listed);
  for (const std::string& path : gitlinks) {
    if (std::find(in_head.begin(), in_head.end(), path) != in_head.end()) {
      found.submodules.push_back(path);
    } else {
      found.nested.push_back(path);
      found.staged.push_back(path);
    }
  }
  return base::Ok();
}

// The largest .gitmodules read; a project's, with hundreds of entries, is
// far below this.
constexpr off_t kMaxModules = 1 << 20;
const std::string kModules = ".gitmodules";

// A .gitmodules as its sections ("submodule\n<name>", or the section's name
// alone) holding their sorted "key\nvalue" items.
using Sections = std::map<std::string, std::vector<std::string>>;

// Sections of `config --null --list` output: items "section.sub.key\nvalue"
// (or "section.key" alone for a bare boolean), each ended by a NUL. The
// subsection is everything between the first and the last dot.
Sections ParseModules(std::string_view listed) {
  Sections out;
  while (!listed.empty()) {
    const size_t end = std::min(listed.find('\0'), listed.size());
    const std::string_view item = listed.substr(0, end);
    listed.remove_prefix(std::min(end + 1, listed.size()));
    const std::string_view key = item.substr(0, item.find('\n'));
    const size_t first = key.find('.');
    const size_t last = key.rfind('.');
    std::string section(key.substr(0, first));
    if (first != last) section += "\n" + std::string(key.substr(first + 1, last - first - 1));
    out[section].push_back(std::string(last == std::string_view::npos ? item : item.substr(last + 1)));
  }
  for (auto& [name, items] : out) std::sort(items.begin(), items.end());
  return out;
}

// git's boolean spellings in a config value: a bare key (true), an empty
// value (false), true/yes/on/false/no/off in any case, or an integer. git
// reads an integer with C's base detection and an optional k/m/g unit, so
// "010" is octal, "0x1f" hex and "08" no number at all: git dies on the
// last. Only a plain decimal is taken here, an optional sign and then "0" or
// digits without a leading zero, short enough to fit git's int; anything
// else only keeps HEAD's file.
bool IsGitBool(const std::optional<std::string_view>& value) {
  if (!value || value->empty()) return true;
  std::string lower(*value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view word : {"true", "yes", "on", "false", "no", "off"}) {
    if (lower == word) return true;
  }
  std::string_view digits = *value;
  if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits == "0") return true;
  // Nine digits always fit git's int.
  return !digits.empty() && digits.size() <= 9 && digits.front() != '0' &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether git reads value (nullopt for a bare key) for a submodule's key
// without failing or warning, and no update runs a command. git's own words
// are compared exactly, as git compares them. url, path and branch take any
// text; the caller holds path to HEAD's.
bool GitAccepts(std::string_view key, const std::optional<std::string_view>& value) {
  if (key == "shallow") return IsGitBool(value);
  if (key == "fetchrecursesubmodules") return IsGitBool(value) || value == "on-demand";
  if (!value) return false;  // the other keys have no boolean form
  if (key == "update") return value == "checkout" || value == "rebase" || value == "merge" || value == "none";
  if (key == "ignore") return value == "all" || value == "dirty" || value == "untracked" || value == "none";
  return key == "branch" || key == "url" || key == "path";
}

// Whether an entry's items ("key\nvalue", or "key" alone when bare) give each
// key git reads from a submodule's entry at most once, each with a value git
// accepts. git takes the last of a repeated key, so a repeat is never judged
// by its first value.
bool ReadableEntry(const std::vector<std::string>& items) {
  std::set<std::string_view> seen;
  for (const std::string& item : items) {
    const size_t nl = item.find('\n');
    const std::string_view key = std::string_view(item).substr(0, nl);
    if (!seen.insert(key).second) return false;
    const std::optional<std::string_view> value =
        nl == std::string::npos ? std::nullopt : std::optional(std::string_view(item).substr(nl + 1));
    if (!GitAccepts(key, value)) return false;
  }
  return true;
}

// The value of key in a section's items; nullopt when absent or given twice.
std::optional<std::string> Single(const std::vector<std::string>& items, std::string_view key) {
  std::optional<std::string> found;
  for (const std::string& item : items) {
    if (!item.starts_with(std::string(key) + "\n")) continue;
    if (found) return std::nullopt;
    found = item.substr(key.size() + 1);
  }
  return found;
}

// Whether the change from was to now takes the submodule from the owner
// although git reads it without complaint: an address set that git will
// not fetch from (none or empty, the "ext" transport, whose address is a
// command line, or one that reads as an option), so that a fresh clone's
// `git submodule update --init` leaves it out; or ignore = all or
// update = none added, which hide it from the owner's status and updates.
// A value HEAD already holds is the project's and is not judged.
bool DropsSubmodule(const std::vector<std::string>& was, const std::vector<std::string>& now) {
  const std::optional<std::string> url = Single(now, "url");
  if (url != Single(was, "url") && (!url || url->empty() || url->starts_with("ext::") || url->starts_with('-'))) {
    return true;
  }
  for (const auto& [key, value] : {std::pair{"ignore", "all"}, std::pair{"update", "none"}}) {
    if (Single(now, key) == value && Single(was, key) != value) return true;
  }
  return false;
}

// Whether the change of a section from was to now keeps to a submodule of
// the project: the same name and path, a gitlink HEAD records, and only
// git's own settings, each once with a value git reads, no update that
// runs a command, and nothing that drops the submodule (DropsSubmodule).
bool KeepsToSubmodule(const std::string& section, const std::vector<std::string>& was,
                      const std::vector<std::string>& now, const std::vector<std::string>& submodules) {
  if (!section.starts_with("submodule\n")) return false;
  const std::optional<std::string> path = Single(was, "path");
  if (!path || Single(now, "path") != path) return false;
  if (std::find(submodules.begin(), submodules.end(), *path) == submodules.end()) return false;
  return ReadableEntry(now) && !DropsSubmodule(was, now);
}

// The worktree's .gitmodules listed, or nullopt when it must be left out
// unread; "" for none.
std::optional<std::string> WorktreeModules(const base::Context& ctx, const std::string& dir) {
  struct stat st {};
  if (lstat((dir + "/" + kModules).c_str(), &st) != 0) {
    if (errno == ENOENT) return "";
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxModules) return std::nullopt;
  auto listed = RunRaw(ctx, dir, {"config", "--no-includes", "--null", "--list", "--file", kModules});
  if (!listed) return std::nullopt;
  return std::move(*listed);
}

// HEAD's .gitmodules listed; "" for none, nullopt when it cannot be read.
std::optional<std::string> HeadModules(const base::Context& ctx, const std::string& dir) {
  const std::string blob = "HEAD:" + kModules;
  auto size = Run(ctx, dir, {"cat-file", "-s", blob});
  if (!size) return "";
  off_t bytes = 0;
  const auto [end, err] = std::from_chars(size->data(), size->data() + size->size(), bytes);
  if (err != std::errc() || end != size->data() + size->size() || bytes > kMaxModules) return std::nullopt;
  auto listed = RunRaw(ctx, dir, {"config", "--no-includes", "--null", "--list", "--blob", blob});
  if (!listed) return std::nullopt;
  return std::move(*listed);
}

}  // namespace

std::string UnquotePath(std::string_view printed) {
  if (printed.size() < 2 || printed.front() != '"' || printed.back() != '"') return std::string(printed);
  std::string_view s = printed.substr(1, printed.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    if (i + 3 < s.size() && IsOctal(s[i + 1]) && IsOctal(s[i + 2]) && IsOctal(s[i + 3])) {
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(Escaped(s[++i]));
  }
  return out;
}

base::Result<Embedded> FindEmbedded(const base::Context& ctx, const std::string& dir) {
  Embedded found;
  std::vector<std::string> gitlinks;
  Lines staged{.on_line =
                   [&](std::string_view line) {
                     std::string path = GitlinkPath(line);
                     if (!path.empty() && (gitlinks.empty() || gitlinks.back() != path)) {
                       gitlinks.push_back(std::move(path));
                     }
                   },
               .max_line = kMaxLine};
  VORN_RETURN_IF_ERROR(RunLines(ctx, dir, With(kPlainPaths, {"ls-files", "--stage"}), staged));
  VORN_RETURN_IF_ERROR(SortGitlinks(ctx, dir, gitlinks, found));
  // git lists an untracked repository as its folder, "<path>/", where it
  // lists the files of a plain folder.
  Lines untracked{.on_line =
                      [&](std::string_view line) {
                        std::string path = UnquotePath(line);
                        if (path.size() > 1 && path.back() == '/') {
                          path.pop_back();
                          found.nested.push_back(std::move(path));
                        }
                      },
                  .max_line = kMaxLine};
  VORN_RETURN_IF_ERROR(
      RunLines(ctx, dir, With(kPlainPaths, {"ls-files", "--others", "--exclude-standard"}), untracked));
  return found;
}

Args AddAllExcept(const Embedded& embedded) {
  Args args = Literal({"add", "-A", "--", "."}, embedded.submodules, ":(exclude,literal)");
  return Literal(std::move(args), embedded.nested, ":(exclude,literal)");
}

Args UnstageNested(const Embedded& embedded) { return Literal({"reset", "-q", "--"}, embedded.staged, ":(literal)"); }

bool LeaveModulesOut(const base::Context& ctx, const std::string& dir, const Embedded& embedded) {
  const std::optional<std::string> now = WorktreeModules(ctx, dir);
  if (!now) return true;
  const std::optional<std::string> was = HeadModules(ctx, dir);
  if (!was) return true;
  if (*now == *was) return false;
  const Sections head = ParseModules(*was);
  const Sections work = ParseModules(*now);
  if (head.size() != work.size()) return true;  // an entry added or removed
  for (const auto& [section, items] : work) {
    auto in_head = head.find(section);
    if (in_head == head.end()) return true;
    if (in_head->second != items && !KeepsToSubmodule(section, in_head->second, items, embedded.submodules)) {
      return true;
    }
  }
  return false;
}

Args UnstageModules() { return {"reset", "-q", "--", ":(literal)" + kModules}; }

}  // namespace vorn::gitx
