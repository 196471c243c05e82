#include "internal/gitx/embedded.h"

#include <algorithm>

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

}  // namespace vorn::gitx
