#include "internal/runner/publish/github.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/base/regex.h"
#include "internal/base/strings.h"
#include "internal/ghauth/bind.h"
#include "internal/runner/machinesetup/advice.h"

namespace vorn::publish {
namespace {

// gh pr <sub> <selector> <extra...> [--repo <repo>] in the target's folder.
// A selector gh would read as a number is refused: it would address another
// pull request than the branch's.
base::Result<std::string> GHPR(const base::Context& ctx, const std::string& sub, const gitx::Args& extra,
                               const Target& t) {
  std::string selector = t.Selector();
  if (NumericSelector(selector)) {
    return base::Failf(
        "refusing to address the pull request of the branch {}: gh would read that name as a "
        "pull request number",
        base::GoQuote(selector));
  }
  gitx::Args args = {"pr", sub, selector};
  args.insert(args.end(), extra.begin(), extra.end());
  for (auto& a : t.RepoArgs()) args.push_back(std::move(a));
  return GH(ctx, t.dir, args);
}

struct PRView {
  std::string state;
  std::string url;
  std::string baseRefName;
  bool isDraft = false;
  std::string mergeable;
  std::string mergeStateStatus;
  std::vector<Check> statusCheckRollup;
};
VORN_RECORD(PRView, ALWAYS(state), ALWAYS(url), ALWAYS(baseRefName), ALWAYS(isDraft), ALWAYS(mergeable),
            ALWAYS(mergeStateStatus), ALWAYS(statusCheckRollup));

std::string Label(const Check& c) {
  std::string name = !c.name.empty() ? c.name : c.context;
  if (!c.workflowName.empty() && c.workflowName != name) return c.workflowName + " / " + name;
  return name;
}

std::string ActionsRunID(const std::string& details_url) {
  static const base::Regex kRun = base::Regex::MustCompile(R"(/actions/runs/(\d+))");
  auto m = kRun.FindFirst(details_url);
  return m ? (*m)[1] : "";
}

const char* MergeFlag(const std::string& style) {
  if (style == "merge") return "--merge";
  if (style == "rebase") return "--rebase";
  return "--squash";
}

}  // namespace

base::Result<std::string> GH(const base::Context& ctx, const std::string& dir, const gitx::Args& args,
                             base::Duration limit) {
  base::ProcessSpec spec;
  spec.argv = {"gh"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = base::MergeEnv(base::CurrentEnviron(), ghauth::EnvForDir(ctx, dir));
  spec.dir = dir;
  spec.merge_stderr = true;
  spec.timeout = limit;
  spec.kill_grace = base::Duration::zero();

  std::vector<std::string> head(args.begin(), args.begin() + static_cast<ptrdiff_t>(std::min<size_t>(2, args.size())));
  std::string what = fmt::format("gh {}", fmt::join(head, " "));
  auto res = base::RunProcess(ctx, spec);
  if (!res) return base::Fail(base::Wrap(res.error(), "{}", what));
  std::string output(base::TrimSpace(res->stdout_data));
  if (res->Success()) return output;
  if (res->timed_out) {
    return base::Fail(
        base::DeadlineExceeded().Restated(fmt::format("{}: timed out after {}", what, base::FormatDuration(limit))));
  }
  if (res->canceled) {
    auto cause = ctx.Err();
    base::Error err = cause ? base::Canceled() : cause.error();
    return base::Fail(err.Restated(fmt::format("{}: {}", what, err.Message())));
  }
  return base::Failf("{}: {}", what, base::FirstLine(output));
}

std::string ExplainGH(std::string_view text) {
  std::string t = base::AsciiLower(text);
  if (base::ContainsAny(t, {"not installed", "executable file not found"})) {
    return machinesetup::GHMissingSentence(machinesetup::ThisMachinesPackages(base::Background()));
  }
  if (base::ContainsAny(t, {"gh auth login", "not logged", "authentication"})) {
    return "the GitHub CLI is not logged in on this machine; run gh auth login there";
  }
  if (base::ContainsAny(t, {"could not resolve to a repository", "not found"})) {
    return "GitHub could not find this repository with the machine's gh login; check its access to the repo";
  }
  if (base::ContainsAny(t, {"pull request create failed", "permission"})) {
    return "GitHub refused to open the pull request: " + std::string(text);
  }
  return std::string(text);
}

std::string StatusDescription(std::string_view text) {
  std::vector<char32_t> runes;
  bool space = false;
  while (!text.empty()) {
    auto [r, n] = base::DecodeRune(text);
    text.remove_prefix(n);
    if (base::IsSpaceRune(r)) {
      space = true;
      continue;
    }
    if (space && !runes.empty()) runes.push_back(U' ');
    space = false;
    runes.push_back(r);
  }
  if (runes.size() > 140) {
    runes.resize(139);
    runes.push_back(U'…');
  }
  std::string out;
  for (char32_t r : runes) base::AppendRune(out, r);
  return out;
}

std::string TailBytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string_view tail = text.substr(text.size() - limit);
  if (size_t nl = tail.find('\n'); nl != std::string_view::npos) tail.remove_prefix(nl + 1);
  return "[… earlier output cut …]\n" + std::string(tail);
}

base::Status NoPR(base::Status status) {
  if (!status && status.error().Message().find("no pull requests found") != std::string::npos) {
    return base::Fail(ErrNoPullRequest());
  }
  return status;
}

std::pair<std::string, std::vector<FailedCheck>> CIOf(const std::vector<Check>& checks) {
  static const std::set<std::string> kFailing = {"FAILURE", "TIMED_OUT", "ACTION_REQUIRED", "STARTUP_FAILURE", "ERROR"};
  std::vector<FailedCheck> failed;
  bool pending = false, passing = false;
  for (const Check& c : checks) {
    const std::string& word = !c.state.empty() ? c.state : c.conclusion;
    if (kFailing.contains(word)) {
      failed.push_back({Label(c), !c.detailsUrl.empty() ? c.detailsUrl : c.targetUrl, ActionsRunID(c.detailsUrl)});
    } else if (c.state == "PENDING" || c.state == "EXPECTED" ||
               (c.state.empty() && !c.status.empty() && c.status != "COMPLETED")) {
      pending = true;
    } else if (word == "SUCCESS" || word == "NEUTRAL") {
      passing = true;
    }
  }
  if (!failed.empty()) return {"failing", std::move(failed)};
  if (pending) return {"pending", {}};
  if (passing) return {"passing", {}};
  return {"", {}};
}

base::Result<PRStatus> ParsePRView(std::string_view text) {
  auto view = base::FromJSON<PRView>(text);
  if (!view || !view->url.starts_with("https://") || view->state.empty()) return base::Fail(ErrBadPRView());
  PRStatus s;
  s.state = view->state;
  s.url = view->url;
  s.base = view->baseRefName;
  s.mergeable = view->mergeable;
  s.merge_state = view->mergeStateStatus;
  s.draft = view->isDraft && s.state == "OPEN";
  s.conflicting = view->mergeable == "CONFLICTING" && s.state == "OPEN";
  auto [ci, failed] = CIOf(view->statusCheckRollup);
  s.ci = std::move(ci);
  s.failed = std::move(failed);
  s.unrun = s.ci.empty() && !view->statusCheckRollup.empty();
  return s;
}

bool IsRequestURL(std::string_view text, const Host& host) {
  constexpr std::string_view kScheme = "https://";
  if (!base::AsciiLower(text.substr(0, kScheme.size())).starts_with(kScheme)) return false;
  std::string_view rest = text.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 >= rest.size()) return false;
  for (unsigned char c : rest) {
    if (c <= ' ' || c == '<' || c == '>' || c == '"' || c == '\\' || c >= 0x7f) return false;
  }
  return !host.domain.empty() && base::AsciiLower(rest.substr(0, slash)) == host.domain;
}

bool NumericSelector(std::string_view selector) {
  if (selector.starts_with('#')) selector.remove_prefix(1);
  if (selector.starts_with('+') || selector.starts_with('-')) selector.remove_prefix(1);
  return !selector.empty() &&
         std::all_of(selector.begin(), selector.end(), [](unsigned char c) { return std::isdigit(c); });
}

base::Status GitHub::Usable() const {
  const char* path = std::getenv("PATH");
  if (!base::FindExecutable("gh", path == nullptr ? "" : path))
    return base::Fail(base::Error(ExplainGH("not installed")));
  return base::Ok();
}

base::Result<PRStatus> GitHub::Status(const base::Context& ctx, const Target& t) const {
  auto out =
      GHPR(ctx, "view", {"--json", "url,state,baseRefName,isDraft,mergeable,mergeStateStatus,statusCheckRollup"}, t);
  if (!out) return base::Fail(NoPR(base::Fail(out.error())).error());
  return ParsePRView(*out);
}

base::Status GitHub::SetDraft(const base::Context& ctx, const Target& t, bool draft) const {
  gitx::Args extra;
  if (draft) extra.push_back("--undo");
  auto out = GHPR(ctx, "ready", extra, t);
  if (!out) return NoPR(base::Fail(out.error()));
  return base::Ok();
}

base::Status GitHub::Close(const base::Context& ctx, const Target& t) const {
  auto out = GHPR(ctx, "close", {}, t);
  if (!out) return NoPR(base::Fail(out.error()));
  return base::Ok();
}

base::Status GitHub::Merge(const base::Context& ctx, const Target& t, const std::string& style) const {
  auto out = GHPR(ctx, "merge", {MergeFlag(style)}, t);
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

base::Status GitHub::PostStatus(const base::Context& ctx, const Target& t, const std::string& commit,
                                const std::string& state, const std::string& context,
                                const std::string& description) const {
  auto out = GH(ctx, t.dir,
                {"api", "-X", "POST", fmt::format("repos/{}/statuses/{}", t.host.slug, commit), "-f", "state=" + state,
                 "-f", "context=" + context, "-f", "description=" + StatusDescription(description)});
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

base::Result<OpenedRequest> GitHub::OpenRequest(const base::Context& ctx, const Target& t, const std::string& base,
                                                const std::string& title, const std::string& body) const {
  std::string filter = R"(.[0] | .url + " " + (.isDraft|tostring))";
  if (!t.head_owner.empty()) {
    filter = R"([.[] | select(.headRepositoryOwner.login == ")" + t.head_owner +
             R"(")][0] | .url + " " + (.isDraft|tostring))";
  }
  gitx::Args list = {"pr",   "list", "--head", t.branch, "--state", "open", "--json", "url,isDraft,headRepositoryOwner",
                     "--jq", filter};
  for (auto& a : t.RepoArgs()) list.push_back(std::move(a));
  if (auto found = GH(ctx, t.dir, list)) {
    auto fields = base::Fields(*found);
    if (fields.size() == 2 && IsRequestURL(fields[0], t.host))
      return OpenedRequest{fields[0], fields[1] == "true", false};
  }

  std::string head = !t.repo.empty() && !t.head_owner.empty() ? t.head_owner + ":" + t.branch : t.branch;
  gitx::Args create = {"pr", "create", "--draft", "--head", head, "--base", base, "--title", title, "--body", body};
  for (auto& a : t.RepoArgs()) create.push_back(std::move(a));
  VORN_ASSIGN_OR_RETURN(std::string out, GH(ctx, t.dir, create));
  std::string_view last = out;
  if (size_t nl = last.rfind('\n'); nl != std::string_view::npos) last.remove_prefix(nl + 1);
  last = base::TrimSpace(last);
  // gh prints the new request's address last; anything else (an error page
  // a proxy answered with, say) means no request is known to exist.
  if (!IsRequestURL(last, t.host)) return base::Failf("gh pr create: {}", base::FirstLine(out));
  return OpenedRequest{std::string(last), true, true};
}

base::Result<std::string> GitHub::FailedLogs(const base::Context& ctx, const Target& t,
                                             const std::vector<FailedCheck>& failed) const {
  std::set<std::string> read;
  std::string text;
  for (const FailedCheck& c : failed) {
    if (c.run_id.empty() || read.contains(c.run_id)) continue;
    if (read.size() >= 3) break;
    read.insert(c.run_id);
    gitx::Args args = {"run", "view", c.run_id, "--log-failed"};
    for (auto& a : t.RepoArgs()) args.push_back(std::move(a));
    auto out = GH(ctx, t.dir, args);
    if (out) {
      text += fmt::format("\n## {} (run {})\n```\n{}\n```\n", c.name, c.run_id, TailBytes(*out, 12288));
    } else {
      text += fmt::format("\n## {} (run {})\nCould not read its log: {}\n", c.name, c.run_id, out.error().Message());
    }
  }
  return std::string(base::TrimSpace(text));
}

}  // namespace vorn::publish
