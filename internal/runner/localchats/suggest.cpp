/*
 * Turns folders and repositories into a short, ranked list of project suggestions whose names
 * clash with no allowed project. Chat uses are grouped by cleaned folder, joined by the further
 * folders, ranked and cut, and what remains is named in rank order. Remotes are appended to such a
 * list afterwards, with the names and folders already in it reserved. Within one call a set of
 * taken names, which grows with each name given out, keeps the names apart.
 */
#include "internal/runner/localchats/suggest.h"

#include <algorithm>
#include <map>

#include "internal/base/quote.h"
#include "internal/base/regex.h"
#include "internal/runner/localchats/pathutil.h"

namespace vorn::localchats {
namespace {

bool SafeChar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '.' ||
         r == '_';
}

struct Candidate {
  std::string folder;
  int64_t chats = 0;
  std::optional<base::Time> last;
};

}  // namespace

// Works by code point, so "café" becomes "caf-" and, once trimmed, "caf"; "..." has nothing left
// after trimming and becomes "repo".
std::string SafeRepoName(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    auto [rune, size] = base::DecodeRune(name);
    out += SafeChar(rune) ? std::string(name.substr(0, size)) : "-";
    name.remove_prefix(size);
  }
  size_t begin = out.find_first_not_of("-.");
  if (begin == std::string::npos) return "repo";
  size_t end = out.find_last_not_of("-.");
  return out.substr(begin, end - begin + 1);
}

std::string UniqueName(const std::string& name, std::set<std::string>& taken) {
  std::string chosen = name;
  // The number is added to name and not to the last try, which gives "api-2", then "api-3", and
  // not "api-2-3".
  for (int n = 2; taken.contains(chosen); ++n) chosen = name + "-" + std::to_string(n);
  taken.insert(chosen);
  return chosen;
}

std::string ProjectName(std::string_view folder_name, std::set<std::string>& taken) {
  return UniqueName(SafeRepoName(folder_name), taken);
}

std::string ShowPath(const std::string& folder, const std::string& home) {
  if (home.empty()) return folder;
  const std::string h = pathutil::Clean(home);
  if (folder == h) return "~";
  // The slash after the home part keeps "/Users/xy" from being shown as "~y" when home is
  // "/Users/x".
  if (folder.size() > h.size() && folder.compare(0, h.size(), h) == 0 && folder[h.size()] == '/') {
    return "~" + folder.substr(h.size());
  }
  return folder;
}

std::vector<Suggestion> Suggest(const std::vector<RepoUse>& uses, const std::vector<std::string>& folders,
                                const std::vector<Repo>& repos, const std::string& worktree_root,
                                const std::string& home) {
  std::set<std::string> allowed, taken;
  for (const Repo& r : repos) {
    allowed.insert(pathutil::Clean(r.path));
    taken.insert(r.name);
  }
  const std::string root = worktree_root.empty() ? "" : pathutil::Clean(worktree_root);
  auto eligible = [&](const std::string& c) {
    return c != "." && c != "/" && !allowed.contains(c) && (root.empty() || !c.starts_with(root));
  };
  std::map<std::string, Candidate> by_folder;
  for (const RepoUse& use : uses) {
    const std::string c = pathutil::Clean(use.root);
    if (!eligible(c)) continue;
    Candidate& cand = by_folder[c];
    cand.folder = c;
    ++cand.chats;
    if (!cand.last || use.updated.After(*cand.last)) cand.last = use.updated;
  }
  for (const std::string& folder : folders) {
    const std::string c = pathutil::Clean(folder);
    // A folder known from chats keeps its count and last use. A new one enters with 0 chats and so
    // ranks below every folder that has some.
    if (eligible(c) && !by_folder.contains(c)) by_folder[c].folder = c;
  }
  std::vector<Candidate> ranked;
  for (auto& [_, c] : by_folder) ranked.push_back(std::move(c));
  // Folders are unique map keys, so the last comparison settles every remaining tie and the order
  // does not depend on the sort.
  std::sort(ranked.begin(), ranked.end(), [](const Candidate& a, const Candidate& b) {
    if (a.chats != b.chats) return a.chats > b.chats;
    const base::Time ta = a.last.value_or(base::Time{}), tb = b.last.value_or(base::Time{});
    if (!ta.Equal(tb)) return ta.After(tb);
    return a.folder < b.folder;
  });
  // Cut before naming, so that dropped folders use up no names.
  if (ranked.size() > kMaxLocalSuggestions) ranked.resize(kMaxLocalSuggestions);
  std::vector<Suggestion> out;
  for (const Candidate& c : ranked) {
    Suggestion s;
    s.name = ProjectName(pathutil::Base(c.folder), taken);
    s.path = ShowPath(c.folder, home);
    s.chats = c.chats;
    s.last_used = c.last;
    s.full_path = c.folder;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Suggestion> AddRemote(std::vector<Suggestion> suggestions, const std::vector<Remote>& remotes,
                                  const std::vector<Repo>& repos, const std::string& clone_dir,
                                  const std::string& home, const std::function<bool(const std::string&)>& exists) {
  static const base::Regex kOwnerName = base::Regex::MustCompile(R"(^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$)");
  std::set<std::string> taken, folders;
  for (const Repo& r : repos) {
    taken.insert(r.name);
    // Raw folder names, kept apart from the project names in taken: this set guards the clone
    // target, the other the name shown.
    folders.insert(pathutil::Base(r.path));
  }
  for (const Suggestion& s : suggestions) {
    taken.insert(s.name);
    folders.insert(pathutil::Base(s.full_path));
  }
  size_t added = 0;
  for (const Remote& remote : remotes) {
    if (added >= kMaxRemoteSuggestions) break;
    if (!kOwnerName.FullMatch(remote.repo)) continue;
    const std::string folder = remote.repo.substr(remote.repo.find('/') + 1);
    // The pattern lets dots through, so "acme/.." gets this far; joined to clone_dir it would lead
    // to the parent folder.
    if (folder == "." || folder == ".." || folders.contains(folder)) continue;
    const std::string target = pathutil::Join(clone_dir, folder);
    if (exists && exists(target)) continue;
    // A later remote with the same folder name, from another owner or account, is skipped: the
    // first one wins.
    folders.insert(folder);
    Suggestion s;
    s.name = ProjectName(folder, taken);
    s.path = ShowPath(target, home);
    s.remote = remote.repo;
    s.account = remote.account;
    s.full_path = target;
    suggestions.push_back(std::move(s));
    ++added;
  }
  return suggestions;
}

}  // namespace vorn::localchats
