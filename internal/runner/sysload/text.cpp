/*
 * Splits and reads raw text without copying it: the pieces returned are views into the caller's
 * buffer, which must outlive them. The path helpers work on the characters alone and never touch
 * the disk.
 */
#include "internal/runner/sysload/text.h"

#include <charconv>

namespace vorn::sysload {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// "a\n\nb" gives three lines, the middle one empty, while a newline at the end adds no further
// line.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  }
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  // std::from_chars accepts a minus sign but not a plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow sets ec, and text left after the digits leaves end short, so "12x" gives nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  path = TrimTrailingSlashes(path);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  // "/usr//git" is cut to "/usr/" and then trimmed to "/usr".
  return TrimTrailingSlashes(path.substr(0, slash));
}

bool MayBeCut(std::string_view name) { return name.size() == 15; }

// A name of exactly 15 bytes can also be complete, so whole must be longer.
bool CutOf(std::string_view name, std::string_view whole) {
  return MayBeCut(name) && whole.size() > name.size() && whole.starts_with(name);
}

}  // namespace vorn::sysload
