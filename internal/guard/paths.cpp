/*
 * Decides whether a word names something outside the allowed folders by rewriting it step by step
 * and comparing text, with no look at the disk. Escapes expands a leading home reference, makes
 * the word absolute, trims its end, cleans it with CleanPath and compares it with the folders,
 * cleaned the same way. A word it cannot resolve counts as outside. The order matters, because the
 * comparisons mean something only for rooted, cleaned paths.
 */
#include "internal/guard/paths.h"

#include <array>
#include <optional>

#include "internal/base/regex.h"

namespace vorn::guard {
namespace {

const base::Regex& HomePrefix() {
  // The second group demands a slash or the end, so "~bob" and "$HOMES" do not match.
  static const base::Regex re = base::Regex::MustCompile(R"(^(~|\$HOME|\$\{HOME\})(/|$))");
  return re;
}

bool HasExpansion(std::string_view s) { return s.find_first_of("$`") != std::string_view::npos; }

// The home folder followed by what comes after a leading home reference;
// nullopt when there is no home folder, no such reference, or the rest would
// still need the shell.
std::optional<std::string> ExpandHome(std::string_view word, std::string_view home) {
  if (home.empty()) return std::nullopt;
  auto m = HomePrefix().FindFirst(word);
  if (!m) return std::nullopt;
  // Only the first group is cut, so the slash stays: "~/a" with home "/h" leaves "/a" and gives
  // "/h/a".
  std::string_view rest = word.substr((*m)[1].size());
  if (HasExpansion(rest)) return std::nullopt;
  return std::string(home) + std::string(rest);
}

// path equals folder or lies below it.
bool Within(std::string_view path, std::string_view folder) {
  // The slash test keeps "/a/bc" from counting as below "/a/b".
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

bool StrictlyBelow(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out = rooted ? "/" : "";
  // out[0, floor) may not be removed by "..": the root, or leading "..".
  size_t floor = out.size();
  size_t i = 0;
  while (i < path.size()) {
    const size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.size() > floor) {
        const size_t cut = out.rfind('/');
        // "/a/b/.." is cut at 2 and leaves "/a"; "/a/.." finds its slash at 0, under the floor of
        // 1, so the root stays.
        out.resize(cut == std::string::npos || cut < floor ? floor : cut);
      } else if (!rooted) {
        out += out.empty() ? ".." : "/..";
        // Raising the floor protects the ".." just kept: "../a/../.." gives "../..", not "".
        floor = out.size();
      }
      continue;
    }
    // A rooted out starts as "/", which already separates the first part.
    if (out.size() > (rooted ? 1u : 0u)) out += '/';
    out += part;
  }
  if (out.empty()) return ".";
  return out;
}

bool Escapes(std::string_view word, const Folders& folders) {
  if (word.empty()) return false;
  std::string p(word);
  if (HasExpansion(p)) {
    auto expanded = ExpandHome(p, folders.home);
    if (!expanded) return true;
    p = *expanded;
  }
  // A plain "~/x" has no "$" or backquote and so arrives here unexpanded; "~bob/x" finds no match
  // and counts as outside.
  if (p.starts_with('~')) {
    auto expanded = ExpandHome(p, folders.home);
    if (!expanded) return true;
    p = *expanded;
  }
  if (!p.starts_with('/')) {
    if (folders.cwd.empty()) return true;
    p = std::string(folders.cwd) + "/" + p;
  }
  if (p.ends_with('*')) p.pop_back();
  while (p.ends_with('/')) p.pop_back();
  if (p.empty()) return true;  // nothing but slashes: the root
  p = CleanPath(p);
  if (p == "/") return true;
  if (!folders.cwd.empty() && Within(p, CleanPath(folders.cwd))) return false;
  const std::array<std::string_view, 4> roots = {folders.tmp, "/tmp", "/private/tmp", "/var/folders"};
  for (std::string_view root : roots) {
    // An empty root is skipped, since CleanPath would turn it into ".".
    if (!root.empty() && StrictlyBelow(p, CleanPath(root))) return false;
  }
  return true;
}

}  // namespace vorn::guard
