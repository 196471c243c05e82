/*
 * Runs gh on behalf of a chosen account and turns its output into accounts, tokens, profiles,
 * repository lists and access levels. Work done as a login first obtains that login's token
 * through Token, then passes it to the child as GH_TOKEN; Identity, RepoList and Clone do so
 * through RunGH, RepoAccess through Env. Accounts instead asks for gh's sign-in status and shares
 * its last answer between callers under a mutex, for as long as the sign-in stamp stays equal.
 */
#include "internal/ghauth/gh.h"
#include "internal/base/strings.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/ghauth/exec.h"
#include "internal/ghauth/login.h"
#include "internal/ghauth/status.h"
#include "internal/ghauth/version.h"

namespace vorn::ghauth {
namespace {

constexpr base::Duration kStatusLimit = std::chrono::seconds(15);
constexpr base::Duration kTokenLimit = std::chrono::seconds(15);
constexpr base::Duration kAccessLimit = std::chrono::seconds(20);
constexpr base::Duration kRunLimit = std::chrono::minutes(15);

base::Error NoToken(std::string_view login) {
  return base::Errorf("gh has no token for {}; log in with: gh auth login (gh 2.40 or newer)", login);
}

detail::Command GH(const std::vector<std::string>& args, base::Duration limit) {
  detail::Command cmd;
  cmd.argv = {"gh"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.limit = limit;
  return cmd;
}

// Runs gh with args, as login when one is given (15 min limit), and returns
// its trimmed output. Failures read "gh <first two args>: <first output line>",
// or why gh stopped when it printed nothing.
base::Result<std::string> RunGH(const base::Context& ctx, const std::string& login,
                                const std::vector<std::string>& args) {
  detail::Command cmd = GH(args, kRunLimit);
  if (!login.empty()) {
    // A failed token lookup returns here, so gh does not fall back to its active account. With an
    // empty login that account is what gets used.
    VORN_ASSIGN_OR_RETURN(const std::string token, Token(ctx, login));
    cmd.extra_env = {"GH_TOKEN=" + token};
  }
  auto out = detail::Exec(ctx, cmd);
  if (out) return out;
  // Two arguments name the command without its long filters: an "api user --jq ..." run reports as
  // "gh api user: ...". The min keeps the range valid for shorter lists.
  std::vector<std::string> head(args.begin(), args.begin() + static_cast<ptrdiff_t>(std::min<size_t>(2, args.size())));
  // A gh that could not even start, or that printed nothing, is described
  // by the error itself: its start error, or why it stopped.
  std::string cause = detail::FirstLine(detail::OutputOf(out.error()));
  if (cause.empty()) cause = out.error().Message();
  return base::Failf("gh {}: {}", fmt::join(head, " "), cause);
}

// from_chars takes no plus sign, so one is removed first: "+42" gives 42, while "++42" still
// starts with a plus and is rejected. "12a" fails because parsing stops before the end of the
// text. Overflow is tested first to get its own message.
base::Result<int64_t> ParseUserID(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t id = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec == std::errc::result_out_of_range)
    return base::Failf("parse user id {}: value out of range", base::GoQuote(text));
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty() || digits.starts_with('+')) {
    return base::Failf("parse user id {}: invalid syntax", base::GoQuote(text));
  }
  return id;
}

}  // namespace

// Follows gh's own lookup order for its configuration folder. A variable set to an empty string
// counts as unset.
std::string HostsFile() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  if (const std::string dir = env("GH_CONFIG_DIR"); !dir.empty()) return dir + "/hosts.yml";
  if (const std::string xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) return xdg + "/gh/hosts.yml";
  return env("HOME") + "/.config/gh/hosts.yml";
}

// Covers both the hosts file and the gh executable found on PATH, as either can change what gh
// reports. When gh is not found, the bare name stands in for its path.
std::string SignInStamp() {
  const char* path = std::getenv("PATH");
  auto gh = base::FindExecutable("gh", path != nullptr ? path : "");
  return base::FileStamps({HostsFile(), gh ? *gh : std::string("gh")});
}

Status Accounts(const base::Context& ctx) {
  static std::mutex mu;
  static std::optional<std::pair<std::string, Status>> kept;  // guarded by mu
  // Taken before gh runs. If the hosts file changes meanwhile, the answer is kept under the older
  // stamp, and the next call sees a difference and asks again.
  const std::string stamp = SignInStamp();
  {
    // The lock is released before gh runs, so a slow gh does not block other callers. Two callers
    // may therefore both run it, and the later one to finish sets the kept answer.
    std::lock_guard lock(mu);
    if (kept && kept->first == stamp) return kept->second;
  }
  auto out = detail::Exec(ctx, GH({"auth", "status", "--hostname", std::string(kWebHost)}, kStatusLimit));
  // gh exits non-zero when an account has a problem; what it printed still counts.
  Status status = ParseStatus(out ? *out : detail::OutputOf(out.error()));
  // Kept: an answer, gh's own words, or no gh at all; not a run stopped
  // before gh said anything.
  const bool answered =
      out || !detail::OutputOf(out.error()).empty() || base::As<detail::Failure>(out.error()) == nullptr;
  // Once ctx has ended the output may be cut short, so it is returned but not kept, even if gh
  // printed something.
  if (answered && !ctx.IsDone()) {
    std::lock_guard lock(mu);
    kept = std::pair{stamp, status};
  }
  return status;
}

base::Result<std::string> Token(const base::Context& ctx, const std::string& login) {
  if (!ValidLogin(login)) return base::Failf("invalid GitHub login {}", base::GoQuote(login));
  // An older gh has no --user and would only say so.
  VORN_RETURN_IF_ERROR(CheckVersion(ctx));
  detail::Command cmd = GH({"auth", "token", "--hostname", std::string(kWebHost), "--user", login}, kTokenLimit);
  // Standard output alone, so that a notice gh prints on standard error cannot become part of the
  // token.
  cmd.combined = false;
  auto out = detail::Exec(ctx, cmd);
  // A success that printed nothing is treated like a failure; otherwise callers would pass on an
  // empty GH_TOKEN.
  if (!out || out->empty()) return base::Fail(NoToken(login));
  return out;
}

std::vector<std::string> Env(const base::Context& ctx, const std::string& login) {
  if (login.empty()) return {};
  auto token = Token(ctx, login);
  // The reason is dropped here; call Token directly where it must be reported.
  if (!token) return {};
  return {"GH_TOKEN=" + *token};
}

base::Result<Profile> Identity(const base::Context& ctx, const std::string& login) {
  // The filter prints id, login and name on one line, and a null name becomes empty. "7 octo Mona
  // Cat" splits into four fields: id 7, account octo, and the rest joined as "Mona Cat". Runs of
  // spaces inside a name shrink to one.
  auto out = RunGH(ctx, login, {"api", "user", "--jq", R"jq("\(.id) \(.login) \(.name // "")")jq"});
  if (!out) return base::Fail(out.error());
  std::vector<std::string> fields = base::Fields(*out);
  if (fields.size() < 2) return base::Failf("unexpected gh api user output");
  auto id = ParseUserID(fields[0]);
  if (!id) return base::Fail(id.error());
  // Taken from GitHub's reply, so the address and fallback name carry the account's own letter
  // case, whatever case the argument had.
  const std::string& account = fields[1];
  Profile p;
  p.name = fields.size() > 2 ? fmt::format("{}", fmt::join(fields.begin() + 2, fields.end(), " ")) : account;
  p.email = NoreplyEmail(*id, account);
  return p;
}

base::Result<std::vector<std::string>> RepoList(const base::Context& ctx, const std::string& login) {
  auto out = RunGH(ctx, login,
                   {"api", "user/repos?per_page=40&sort=pushed&affiliation=owner,collaborator,organization_member",
                    "--jq", ".[] | select(.archived | not) | .full_name"});
  if (!out) return base::Fail(out.error());
  // gh prints one name per line and names hold no spaces, so splitting on whitespace is enough. No
  // output gives an empty list, not an error.
  return base::Fields(*out);
}

Access RepoAccess(const base::Context& ctx, const std::string& login, const std::string& repository) {
  static const RE2 pattern(R"([A-Za-z0-9-]+/[A-Za-z0-9._-]+)");
  // The name becomes part of the API path, so the whole text must match: "a/b" passes, "a/b/c" and
  // "a/b?x" do not.
  if (!RE2::FullMatch(repository, pattern)) return Access::kUnknown;
  std::vector<std::string> env = Env(ctx, login);
  // Without this stop gh would answer for its active account, and that access would be reported as
  // login's.
  if (env.empty()) return Access::kUnknown;
  detail::Command cmd = GH({"api", "repos/" + repository, "--jq", ".permissions.push"}, kAccessLimit);
  cmd.extra_env = std::move(env);
  auto out = detail::Exec(ctx, cmd);
  if (!out) {
    // Relies on GH leaving combined on: gh writes the HTTP status to standard error, which must be
    // in the output to be found.
    return detail::OutputOf(out.error()).find("HTTP 404") != std::string::npos ? Access::kNone : Access::kUnknown;
  }
  if (*out == "true") return Access::kWrite;
  if (*out == "false") return Access::kRead;
  return Access::kUnknown;
}

base::Status Clone(const std::string& login, const std::string& repository, const std::string& destination) {
  // The background context means a caller cannot cancel a clone; RunGH's limit is what ends a
  // stuck one.
  auto out = RunGH(base::Background(), login, {"repo", "clone", repository, destination});
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

}  // namespace vorn::ghauth
