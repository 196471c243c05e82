// Gathering the facts the checks are made of. Nothing here fails: every
// problem becomes a fact (an empty version, a login "unknown", a project
// probed only up to where it stopped).
#include <re2/re2.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/strings.h"
#include "internal/ghauth/bind.h"
#include "internal/ghauth/login.h"
#include "internal/ghauth/status.h"
#include "internal/gitx/gitx.h"
#include "internal/gitx/repofiles.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/publish/base_status.h"
#include "internal/runner/publish/remote.h"
#include "internal/runner/readiness/checks.h"
#include "internal/workers/cliworker/probes.h"

namespace vorn::readiness {
namespace {

namespace fs = std::filesystem;

GHFacts ProbeGH(const base::Context& ctx) {
  GHFacts gh;
  gh.Version = cliworker::Version(ctx, "gh");
  gh.Installed = !gh.Version.empty();
  if (!gh.Installed) return gh;
  const cliworker::ProbeResult status =
      cliworker::RunProbe(ctx, "gh", {"auth", "status", "--hostname", std::string(ghauth::kWebHost)});
  const ghauth::Status parsed = ghauth::ParseStatus(status.output);
  gh.Accounts = parsed.accounts;
  gh.Active = parsed.active;
  gh.LoggedIn = status.ok || !parsed.accounts.empty();
  gh.Scopes = ParseGHScopes(status.output);
  return gh;
}

Agent ProbeAgent(const base::Context& ctx, const AgentProbe& probe) {
  Agent a{.Name = probe.Name, .Label = probe.Label, .UsageOff = probe.UsageOff, .LoginFix = probe.LoginFix};
  if (probe.Missing) {
    a.Login = kLoginMissing;
    return a;
  }
  a.Version = cliworker::Version(ctx, probe.Binary);
  a.Login = kLoginUnknown;
  if (probe.Login) {
    if (auto login = probe.Login(ctx)) {
      a.Login = login->logged_in ? kLoginYes : kLoginNo;
      if (login->logged_in) a.Method = login->method;
    }
  }
  return a;
}

bool IsFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// path with its links resolved as far as it exists, without a trailing
// separator; empty for an empty path.
fs::path Resolved(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) p = fs::path(path).lexically_normal();
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  return p;
}

// Whether dir is folder or lies inside it.
bool Within(const fs::path& dir, const fs::path& folder) {
  if (folder.empty()) return false;
  const fs::path rel = dir.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

// The root, the home folder, the temporary folders, vorn's own folder, the
// configuration folder, and whatever lies in a hidden folder or Library of
// the home: folders of the system or of settings, never a project's.
bool NeverAProject(const std::string& path) {
  const fs::path dir = Resolved(path);
  if (dir.empty() || dir == dir.root_path()) return true;
  const char* tmpdir = std::getenv("TMPDIR");
  for (const std::string temp : {"/tmp", "/var/tmp", tmpdir != nullptr ? tmpdir : ""}) {
    if (!temp.empty() && dir == Resolved(temp)) return true;
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (Within(dir, Resolved(paths::Home())) || Within(dir, Resolved(xdg != nullptr ? xdg : ""))) return true;
  const auto home = paths::UserHome();
  if (!home) return false;
  const fs::path user = Resolved(*home);
  if (dir == user) return true;
  if (!Within(dir, user)) return false;
  const std::string first = dir.lexically_relative(user).begin()->string();
  return first.starts_with('.') || first == "Library";
}

Repo ProbeRepo(const base::Context& ctx, const localconfig::Config& config, const std::string& name) {
  Repo r{.Name = name};
  if (auto it = config.repos.find(name); it != config.repos.end()) r.Path = it->second;
  auto resolved = config.ResolveRepo(name);
  if (!resolved) return r;
  const std::string dir = *resolved;
  r = FolderFacts(ctx, name, dir);
  if (!r.IsGit) return r;
  r.Account = ghauth::RepoAccount(ctx, dir);
  r.Base = config.SettingsFor(name).base_branch;
  if (r.Base.empty()) {
    auto head = gitx::HeadBranch(dir);
    r.Base = head ? *head : gitx::Run(ctx, dir, {"rev-parse", "--abbrev-ref", "HEAD"}).value_or("");
  }
  const std::string url = gitx::CachedRemoteURL(ctx, dir, "origin");
  if (url.empty()) return r;
  r.HasRemote = true;
  r.Host = publish::ParseRemote(url).value_or(publish::Host{});
  if (auto unpushed = publish::UnpushedBase(ctx, dir, r.Base)) {
    r.Unpushed = unpushed->count;
  } else {
    r.FetchError = std::string(base::FirstLine(unpushed.error().Message()));
  }
  return r;
}

// The space free to the owner on the file system of folder, or of its
// nearest existing ancestor.
void FreeSpace(const std::string& folder, Facts& f) {
  fs::path path(folder);
  std::error_code ec;
  while (!path.empty() && path != "/" && !fs::exists(path, ec)) path = path.parent_path();
  if (path.empty()) return;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return;
  f.FreeBytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  f.FreeKnown = true;
}

int64_t CountWorktrees(const std::string& folder) {
  int64_t n = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->path().filename().string().starts_with("job_") && it->is_directory(type_ec)) ++n;
  }
  return n;
}

}  // namespace

std::vector<std::string> ParseGHScopes(std::string_view output) {
  static const RE2 pattern(R"(Token scopes:\s*(.*))");
  std::string captured;
  if (!RE2::PartialMatch(output, pattern, &captured)) return {};
  std::vector<std::string> scopes;
  std::string_view rest = captured;
  while (true) {
    const size_t comma = rest.find(',');
    std::string_view piece = base::TrimSpace(rest.substr(0, comma));
    while (!piece.empty() && (piece.front() == '\'' || piece.front() == '"')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '\'' || piece.back() == '"')) piece.remove_suffix(1);
    if (!piece.empty()) scopes.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return scopes;
}

Repo FolderFacts(const base::Context& ctx, const std::string& name, const std::string& dir) {
  Repo r{.Name = name, .Path = Tildify(dir), .NeverAProject = NeverAProject(dir)};
  if (!IsFolder(dir)) return r;
  r.Exists = true;
  r.IsGit = gitx::Run(ctx, dir, {"rev-parse", "--verify", "HEAD"}).has_value();
  return r;
}

std::string Tildify(const std::string& path) {
  const char* env = std::getenv("HOME");
  const std::string home = env != nullptr ? env : "";
  if (home.empty()) return path;
  if (path == home) return "~";
  if (path.starts_with(home + "/")) return "~" + path.substr(home.size());
  return path;
}

Facts Probe(const base::Context& ctx, const localconfig::Config& config, const std::vector<AgentProbe>& agents,
            const std::string& worktrees_dir) {
  Facts f;
  f.Git.Version = cliworker::Version(ctx, "git");
  f.Git.Installed = !f.Git.Version.empty();
  f.GitHub = ProbeGH(ctx);
  // Only the advice for a missing or outdated gh needs the package manager
  // (asking apt takes a while on some machines).
  const std::string gh_version = ghauth::ParseVersion(f.GitHub.Version);
  if (!f.GitHub.Installed || (!gh_version.empty() && ghauth::Older(gh_version, kGHMinimum))) {
    f.Packages = machinesetup::ThisMachinesPackages(ctx);
  }
  for (const AgentProbe& probe : agents) f.Agents.push_back(ProbeAgent(ctx, probe));
  f.DefaultAgent = config.default_cli;
  for (const std::string& name : config.RepoNames()) f.Repos.push_back(ProbeRepo(ctx, config, name));
  f.WorktreesDir = worktrees_dir;
  FreeSpace(worktrees_dir, f);
  f.Worktrees = CountWorktrees(worktrees_dir);
  return f;
}

}  // namespace vorn::readiness
