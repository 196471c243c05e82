/*
 * Stores one saved secret on GitHub by running gh, with Publish as the driver and the other
 * functions building its paths, arguments and child environment. Publish moves from local checks
 * (target, allowlist, origin) to the account's token, then to reads from GitHub, then to the saved
 * value, and ends in one PUT. A failing step returns at once, so the steps after it do not run.
 * Both the key read and the PUT take their path from SecretPath, which keeps the key and the
 * stored secret in the same scope. Hooks set on Publisher take the place of the process-running
 * helpers.
 */
#include "internal/runner/githubsecrets/githubsecrets.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/ghauth/gh.h"
#include "internal/projectsecrets/validate.h"
#include "internal/runner/publish/remote.h"

namespace vorn::githubsecrets {
namespace p = protocol;
namespace {

// Publish answers with these fixed sentences and drops the underlying error, so text from gh, git
// or the settings parser does not travel with the failure.
constexpr std::string_view kUnavailable = "GitHub secret publishing is unavailable";
constexpr std::string_view kNoAllowlist = "could not read the machine's project allowlist";
constexpr std::string_view kNotAllowed = "project is no longer in the machine's allowlist";
constexpr std::string_view kWrongOrigin =
    "destination does not match this project's current GitHub origin; check owner/repository";
constexpr std::string_view kNotSignedIn = "GitHub account is not signed in on this machine; sign in and retry";
constexpr std::string_view kNoEnvironment =
    "GitHub environment could not be accessed; create it in GitHub and check this account's permissions";
constexpr std::string_view kNoKey =
    "GitHub secret encryption key could not be read; check gh installation, sign-in and access to this secret scope";
constexpr std::string_view kNoValue =
    "could not retrieve the saved secret; the request may have expired or the console restarted, retry publishing";
constexpr std::string_view kMismatch = "secret publication did not match the requested destination";
constexpr std::string_view kRefused =
    "GitHub refused the secret; check the machine's gh installation, sign-in and write access to this secret "
    "scope, then retry";

// Variables a gh child of another account must not inherit: the runner's
// relay settings, and whatever would make gh act as someone else, talk to
// another host, print its traffic or ask a question.
constexpr std::array<std::string_view, 5> kDroppedNames = {"GH_TOKEN", "GITHUB_TOKEN", "GH_HOST", "GH_DEBUG",
                                                           "GH_PROMPT_DISABLED"};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "api", "--method", method, path, "--header", the API version.
std::vector<std::string> APIArguments(std::string_view method, std::string path) {
  return {"api", "--method", std::string(method), std::move(path), "--header", std::string(kAPIVersionHeader)};
}

// The repository keeps its slash, as owner and name are two path segments. The environment name
// must stay one segment, so it is escaped.
std::string EnvironmentPath(const p::GitHubSecretPublication& pub) {
  return "repos/" + pub.target.repository + "/environments/" + EscapeSegment(pub.target.environment);
}

// git ends its answer with a newline, which has to be trimmed before the address can be parsed.
base::Result<std::string> ReadOrigin(const base::Context& ctx, const std::string& dir) {
  auto r = base::RunProcess(ctx, {.argv = {"git", "-C", dir, "remote", "get-url", "origin"}});
  if (!r) return base::Fail(r.error());
  if (!r->Success()) return base::Failf("git remote get-url origin: {}", r->StatusText());
  return std::string(base::TrimSpace(r->stdout_data));
}

// Shared by RunGH and ReadGH, which differ in whether gh's output is kept. A process that could
// not be run and one that ended unsuccessfully both become errors; the latter carries the status
// text and not the output.
base::Result<std::string> Exec(const base::Context& ctx, const Command& cmd, bool keep_output) {
  base::ProcessSpec spec{.argv = {"gh"}, .env = cmd.Env, .dir = cmd.Dir, .keep_output = keep_output};
  spec.argv.insert(spec.argv.end(), cmd.Args.begin(), cmd.Args.end());
  if (!cmd.Stdin.empty()) spec.stdin_data = cmd.Stdin;
  auto r = base::RunProcess(ctx, spec);
  if (!r) return base::Fail(r.error());
  if (!r->Success()) return base::Failf("gh: {}", r->StatusText());
  return std::move(r->stdout_data);
}

base::Status RunGH(const base::Context& ctx, const Command& cmd) {
  auto r = Exec(ctx, cmd, false);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::string> ReadGH(const base::Context& ctx, const Command& cmd) { return Exec(ctx, cmd, true); }

}  // namespace

// Works byte by byte: a space, 0x20, gives the digits 2 and 0 and so "%20"; a slash, 0x2F, gives
// "%2F". Unsigned bytes keep c >> 4 within the sixteen digits for non-ASCII text, so each byte of
// a UTF-8 letter gets its own escape.
std::string EscapeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string SecretPath(const p::GitHubSecretPublication& pub) {
  // The environment scope ignores the application, which has a place only in the repository form.
  if (pub.target.scope == p::kSecretScopeEnvironment) return EnvironmentPath(pub) + "/secrets";
  return "repos/" + pub.target.repository + "/" + pub.target.application + "/secrets";
}

std::vector<std::string> Arguments(const p::GitHubSecretPublication& pub) {
  // The name is appended without escaping; Publish passes it through ValidateGitHubTarget before
  // it gets here.
  std::vector<std::string> args = APIArguments("PUT", SecretPath(pub) + "/" + pub.name);
  args.insert(args.end(), {"--input", "-", "--silent"});
  return args;
}

std::vector<std::string> GitHubEnvironment(const std::vector<std::string>& env, std::string_view token) {
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    // An entry without "=" counts as a name in full, since substr accepts npos. Listed names must
    // match exactly, so GH_TOKENISH stays, while RELAY_ is matched as a prefix.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name.starts_with("RELAY_") || std::ranges::find(kDroppedNames, name) != kDroppedNames.end()) continue;
    out.push_back(entry);
  }
  // The inherited entries of these names were dropped above, so each appears once and the child
  // cannot pick up the older value.
  out.push_back("GH_TOKEN=" + std::string(token));
  out.push_back("GH_HOST=" + std::string(publish::kGitHubDomain));
  out.push_back("GH_PROMPT_DISABLED=1");
  return out;
}

bool MatchesOrigin(std::string_view origin, std::string_view repository) {
  const auto host = publish::ParseRemote(origin);
  // The kind is compared as well as the slug, because another host can carry the same owner and
  // name. An origin that does not parse counts as no match.
  return host && host->kind == publish::kGitHub && Lower(host->slug) == Lower(repository);
}

base::Status Publisher::Publish(const base::Context& ctx, const p::GitHubSecretPublication& pub) const {
  const p::GitHubSecretTarget& t = pub.target;
  if (auto st = projectsecrets::ValidateGitHubTarget(pub.name, t.repository, t.scope, t.environment, t.application,
                                                     t.account);
      !st) {
    return st;
  }
  if (!Config || !Resolve) return base::Failf("{}", kUnavailable);
  auto config = Config();
  if (!config) return base::Failf("{}", kNoAllowlist);
  auto dir = config->ResolveRepo(pub.repo);
  if (!dir) return base::Failf("{}", kNotAllowed);

  auto origin = Origin ? Origin(ctx, *dir) : ReadOrigin(ctx, *dir);
  // An unreadable origin and one of another repository get the same answer, and both stop before a
  // token is fetched.
  if (!origin || !MatchesOrigin(*origin, t.repository)) return base::Failf("{}", kWrongOrigin);
  auto token = Token ? Token(ctx, t.account) : ghauth::Token(ctx, t.account);
  // An empty token must stop here: gh treats an empty GH_TOKEN as unset and would fall back to
  // whichever account it has stored.
  if (!token || token->empty()) return base::Failf("{}", kNotSignedIn);
  const std::vector<std::string> env = GitHubEnvironment(base::CurrentEnviron(), *token);
  const auto run = Run ? Run : RunGH;
  const auto read = Read ? Read : ReadGH;

  // Asked separately so that a missing environment gets its own sentence instead of the one about
  // an unreadable key.
  if (t.scope == p::kSecretScopeEnvironment) {
    std::vector<std::string> args = APIArguments("GET", EnvironmentPath(pub));
    args.emplace_back("--silent");
    if (!run(ctx, Command{.Dir = *dir, .Args = std::move(args), .Env = env})) return base::Failf("{}", kNoEnvironment);
  }
  auto key = read(ctx, Command{.Dir = *dir, .Args = APIArguments("GET", SecretPath(pub) + "/public-key"), .Env = env});
  if (!key) return base::Failf("{}", kNoKey);

  // Only now: an unreachable GitHub must not use up the relay's saved value.
  auto value = Resolve(ctx, pub.task_id);
  if (!value) return base::Failf("{}", kNoValue);
  // The publication that came with the value must equal the request, so a value saved for another
  // name or account is not stored under this one. The value is validated again before it is
  // sealed.
  if (!(value->publication == pub) || !projectsecrets::ValidateValue(value->value)) {
    return base::Failf("{}", kMismatch);
  }
  auto body = EncryptedBody(value->value, *key);
  if (!body) return base::Fail(body.error());
  if (!run(ctx, Command{.Dir = *dir, .Args = Arguments(pub), .Env = env, .Stdin = std::move(*body)})) {
    return base::Failf("{}", kRefused);
  }
  return {};
}

}  // namespace vorn::githubsecrets
