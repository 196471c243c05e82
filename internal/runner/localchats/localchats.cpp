/*
 * Turns working folders into Claude Code's project folder names and renames those folders when a
 * root moves. MoveClaudeProjects builds an old and a new name prefix with ClaudeProjectDir and
 * swaps one for the other; a failed rename is collected and the loop goes on.
 */
#include "internal/runner/localchats/localchats.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "internal/base/quote.h"
#include "internal/runner/localchats/pathutil.h"

namespace vorn::localchats {
namespace {

bool IsASCIIAlnum(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
}

using pathutil::Clean;

}  // namespace

std::string ClaudeProjectDir(const std::string& folder) {
  std::string out;
  std::string_view rest = folder;
  while (!rest.empty()) {
    // Stepping by decoded character rather than by byte gives one dash for the two bytes of "é".
    auto [rune, size] = base::DecodeRune(rest);
    out += IsASCIIAlnum(rune) ? static_cast<char>(rune) : '-';
    rest.remove_prefix(size);
  }
  return out;
}

std::string ClaudeProjects() {
  const char* config = std::getenv("CLAUDE_CONFIG_DIR");
  if (config != nullptr && *config != '\0') return Clean(std::string(config) + "/projects");
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return Clean(std::string(home) + "/.claude/projects");
}

MoveResult MoveClaudeProjects(const std::string& projects_dir, const std::string& old_root,
                              const std::string& new_root) {
  MoveResult result;
  std::error_code ec;
  std::filesystem::directory_iterator it(projects_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return result;
    result.status = base::Fail(base::ErrnoError(ec.value(), "open", projects_dir));
    return result;
  }
  // Cleaning drops a trailing slash, which would otherwise add a "-" to the prefix and match
  // nothing.
  const std::string old_name = ClaudeProjectDir(Clean(old_root));
  const std::string new_name = ClaudeProjectDir(Clean(new_root));
  std::vector<std::string> failures;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only the folders of folders inside the old root: "<old>-...".
    if (name.size() <= old_name.size() || name.compare(0, old_name.size(), old_name) != 0 ||
        name[old_name.size()] != '-') {
      continue;
    }
    if (!it->is_directory(ec)) continue;
    const std::string from = projects_dir + "/" + name;
    // With roots /a/w and /b/w, "-a-w-job-1" keeps "-job-1" and becomes "-b-w-job-1".
    const std::string to = projects_dir + "/" + new_name + name.substr(old_name.size());
    struct stat st;
    // rename can replace an empty target folder without an error, so a taken name is passed over
    // first; lstat also notices a dangling link.
    if (::lstat(to.c_str(), &st) == 0) continue;
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      failures.push_back(base::ErrnoError(errno, "rename " + from, to).Message());
      continue;
    }
    ++result.moved;
  }
  // A failed increment makes the iterator equal to the end, so a listing error leaves the loop and
  // is reported here, after any renames already done.
  if (ec) failures.push_back(base::ErrnoError(ec.value(), "read", projects_dir).Message());
  if (!failures.empty()) {
    std::string joined;
    for (const std::string& f : failures) joined += (joined.empty() ? "" : "\n") + f;
    result.status = base::Fail(base::Error(joined));
  }
  return result;
}

}  // namespace vorn::localchats
