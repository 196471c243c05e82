#include "internal/runner/publish/releases.h"

#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/regex.h"
#include "internal/base/strings.h"
#include "internal/gitx/gitx.h"
#include "internal/runner/publish/base_status.h"
#include "internal/runner/publish/changes.h"
#include "internal/runner/publish/github.h"
#include "internal/runner/publish/remote.h"

namespace vorn::publish {
namespace {

constexpr int kConflictAttempts = 3;
constexpr base::Duration kCIStartGrace = std::chrono::minutes(2);

// The fields of a git listing; none when git fails.
std::vector<std::string> ListTags(const base::Context& ctx, const std::string& dir, const gitx::Args& args) {
  auto out = gitx::Run(ctx, dir, args);
  return out ? base::Fields(*out) : std::vector<std::string>{};
}

bool GHInstalled() {
  const char* path = std::getenv("PATH");
  return base::FindExecutable("gh", path == nullptr ? "" : path).has_value();
}

// The release tags reachable from ref; the range of commits since the latest
// of them (or all of ref without one).
std::pair<std::vector<std::string>, std::string> SinceLatest(const base::Context& ctx, const std::string& dir,
                                                             const std::string& ref) {
  auto tags = ListTags(ctx, dir, {"tag", "--list", "v*", "--merged", ref});
  auto latest = release::Latest(tags);
  return {tags, latest ? latest->Tag() + ".." + ref : ref};
}

int64_t CountRange(const base::Context& ctx, const std::string& dir, const std::string& range) {
  auto out = gitx::Run(ctx, dir, {"rev-list", "--count", range});
  if (!out) return 0;
  char* end = nullptr;
  long long n = std::strtoll(out->c_str(), &end, 10);
  return end != out->c_str() ? n : 0;
}

int64_t UnreleasedSince(const base::Context& ctx, const std::string& dir, const std::string& ref) {
  return CountRange(ctx, dir, SinceLatest(ctx, dir, ref).second);
}

protocol::ReleaseTag ReadTag(const base::Context& ctx, const std::string& dir, const release::Version& v,
                             const Host& host) {
  protocol::ReleaseTag t;
  t.version = v.String();
  t.tag = v.Tag();
  t.url = ReleaseURL(host, t.tag);
  if (auto c = gitx::Run(ctx, dir, {"rev-parse", "--short", t.tag + "^{commit}"})) t.commit = *c;
  auto at = gitx::Run(ctx, dir, {"for-each-ref", "--format=%(creatordate:iso-strict)", "refs/tags/" + t.tag});
  if (at) {
    if (auto parsed = base::ParseRFC3339(base::TrimSpace(*at))) t.at = *parsed;
  }
  return t;
}

Host HostOf(const std::string& origin) { return ParseRemote(origin).value_or(Host{}); }

bool Failed(std::string_view conclusion) {
  for (std::string_view c : {"failure", "cancelled", "timed_out", "action_required", "startup_failure"}) {
    if (conclusion == c) return true;
  }
  return false;
}

protocol::ReleaseCI CIFrom(std::string_view state, const TagRun& run, base::Time now) {
  return {.state = std::string(state), .url = run.url, .workflow = run.workflowName, .checked_at = now};
}

}  // namespace

const base::Error& ErrAlreadyReleased() {
  static const base::Error err = base::Error::Sentinel("already released");
  return err;
}
const base::Error& ErrOwnReleases() {
  static const base::Error err = base::Error::Sentinel("the project has its own releases");
  return err;
}
const base::Error& ErrVersionTaken() {
  static const base::Error err = base::Error::Sentinel("version taken");
  return err;
}

std::string ReleasesURL(const Host& host) {
  std::string root = fmt::format("https://{}/{}", host.domain, host.slug);
  if (host.kind == kGitHub) return root + "/releases";
  if (host.kind == kGitLab) return root + "/-/tags";
  if (host.kind == kBitbucket) return root + "/downloads/?tab=tags";
  return "";
}

std::string ReleaseURL(const Host& host, const std::string& tag) {
  std::string root = fmt::format("https://{}/{}", host.domain, host.slug);
  if (host.kind == kGitHub) return root + "/releases/tag/" + tag;
  if (host.kind == kGitLab) return root + "/-/tags/" + tag;
  if (host.kind == kBitbucket) return root + "/src/" + tag;
  return "";
}

protocol::ReleaseNext NextVersions(const std::vector<std::string>& tags) {
  return {.build = release::NextVersion(tags, "build").String(),
          .minor = release::NextVersion(tags, "minor").String(),
          .major = release::NextVersion(tags, "major").String()};
}

std::string OwnReleaseScheme(const std::vector<std::string>& tags) {
  static const base::Regex kScheme =
      base::Regex::MustCompile(R"(^[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)*/v?\d+\.\d+\.\d+$)");
  std::string best_tag;
  std::optional<release::Version> best;
  for (const std::string& raw : tags) {
    std::string tag(base::TrimSpace(raw));
    if (!kScheme.FullMatch(tag)) continue;
    auto v = release::Parse(std::string_view(tag).substr(tag.rfind('/') + 1));
    if (!v) continue;
    if (!best || best->Less(*v)) best = v, best_tag = tag;
  }
  return best_tag;
}

std::string OwnReleaseSchemeOf(const base::Context& ctx, const std::string& dir) {
  auto out = gitx::Run(ctx, dir, {"tag", "--list"});
  return out ? OwnReleaseScheme(base::Fields(*out)) : "";
}

bool KeepsLatest(std::string_view current) {
  std::string_view t = base::TrimSpace(current);
  if (t.empty()) return true;
  return t.starts_with('v') && release::Parse(t) && OwnReleaseScheme({std::string(t)}).empty();
}

std::optional<protocol::ReleaseCI> TagCIOf(const std::vector<TagRun>& runs, base::Duration age, base::Time now) {
  for (const TagRun& r : runs) {
    if (r.status == "completed" && Failed(r.conclusion)) return CIFrom(protocol::kReleaseCIFailing, r, now);
  }
  for (const TagRun& r : runs) {
    if (r.status != "completed") return CIFrom(protocol::kReleaseCIPending, r, now);
  }
  if (!runs.empty()) return CIFrom(protocol::kReleaseCIPassing, runs.front(), now);
  if (age < kCIStartGrace)
    return protocol::ReleaseCI{.state = std::string(protocol::kReleaseCIPending), .checked_at = now};
  return std::nullopt;
}

protocol::ProjectRelease ProjectStatus(const base::Context& ctx, const StatusRequest& req) {
  protocol::ProjectRelease r;
  r.repo = req.Repo;
  r.checked_at = base::Now().UTC();
  const std::string& dir = req.RepoPath;
  auto trunk = Trunk(ctx, dir, req.BaseBranch);
  if (!trunk) {
    r.error = "could not tell which branch is the trunk: " + trunk.error().Message();
    return r;
  }
  r.base = *trunk;
  std::string origin = OriginURL(ctx, dir);
  if (!origin.empty() && req.Fetch) {
    (void)gitx::Run(ctx, dir, {"-c", "maintenance.auto=false", "fetch", "-q", "--tags", "origin", *trunk});
  }
  std::string ref = TrunkRef(ctx, dir, *trunk, origin);
  auto head = gitx::Run(ctx, dir, {"rev-parse", "--short", ref + "^{commit}"});
  if (!head) {
    r.error = *trunk + " has no commits yet";
    return r;
  }
  r.head = *head;
  Host host = HostOf(origin);
  auto [tags, range] = SinceLatest(ctx, dir, ref);
  if (auto latest = release::Latest(tags)) r.latest = ReadTag(ctx, dir, *latest, host);
  r.unreleased = CountRange(ctx, dir, range);
  if (auto log = gitx::Run(ctx, dir, {"log", "-n", "30", "--format=%H\x1f%s\x1f%an\x1f%cI", range})) {
    r.commits = ParseLog(*log);
  }
  r.next = NextVersions(tags);
  r.own_scheme = OwnReleaseSchemeOf(ctx, dir);
  r.releases_url = ReleasesURL(host);
  return r;
}

base::Result<ReleaseResult> Release(const base::Context& ctx, const ReleaseRequest& req) {
  const std::string& dir = req.RepoPath;
  VORN_ASSIGN_OR_RETURN(std::string trunk, Trunk(ctx, dir, req.BaseBranch));
  const std::string origin = OriginURL(ctx, dir);
  std::string ref = trunk;
  if (!origin.empty()) {
    if (auto st = gitx::Run(ctx, dir, {"fetch", "-q", "--tags", "origin", trunk}); !st) {
      return base::Fail(base::Wrap(st.error(), "could not fetch origin/{}", trunk));
    }
    ref = "origin/" + trunk;
  }
  if (std::string own = OwnReleaseSchemeOf(ctx, dir); !own.empty()) {
    return base::Fail(ErrOwnReleases().Restated(
        fmt::format("{}: it is released with tags such as {}; release it the way it is released, not from Vorn",
                    ErrOwnReleases().Message(), own)));
  }
  auto head = gitx::Run(ctx, dir, {"rev-parse", "--short", ref + "^{commit}"});
  if (!head) return base::Fail(base::Wrap(head.error(), "find {}", ref));
  const int64_t commits = UnreleasedSince(ctx, dir, ref);
  const bool explicit_version = release::Parse(req.Bump).has_value();

  std::string conflict;
  for (int attempt = 1;; ++attempt) {
    auto at_head = ListTags(ctx, dir, {"tag", "--points-at", ref, "--list", "v*"});
    if (auto tagged = release::Latest(at_head)) {
      return base::Fail(ErrAlreadyReleased().Restated(fmt::format(
          "{}: {} at {} is {}; merge new work first", ErrAlreadyReleased().Message(), trunk, *head, tagged->Tag())));
    }
    auto listed = gitx::Run(ctx, dir, {"tag", "--list", "v*"});
    if (!listed) return base::Fail(listed.error());
    VORN_ASSIGN_OR_RETURN(release::Version version, release::Resolve(base::Fields(*listed), req.Bump));
    const std::string tag = version.Tag();
    if (auto st = gitx::Run(ctx, dir, {"tag", "-a", tag, "-m", "Release " + version.String(), ref}); !st) {
      return base::Fail(base::Wrap(st.error(), "tag {}", tag));
    }
    ReleaseResult result{.Version = version, .Base = trunk, .Commit = *head, .Commits = commits, .Conflict = conflict};
    if (origin.empty()) {
      result.Note = "this repo has no origin remote, so the tag stays on this machine";
      return result;
    }
    auto pushed = gitx::Run(ctx, dir, {"push", "origin", "refs/tags/" + tag});
    if (pushed) {
      Host host = HostOf(origin);
      result.URL = ReleaseURL(host, tag);
      result.GitHub = host.kind == kGitHub;
      return result;
    }
    (void)gitx::Run(ctx, dir, {"tag", "-d", tag});
    auto remote = gitx::Run(ctx, dir, {"ls-remote", "--tags", "origin", "refs/tags/" + tag});
    if (!remote || base::Blank(*remote)) return base::Fail(base::Wrap(pushed.error(), "push {}", tag));
    if (auto st = gitx::Run(ctx, dir, {"fetch", "-q", "--tags", "origin"}); !st) {
      return base::Fail(
          base::Wrap(st.error(), "{} was released elsewhere meanwhile, and its tags could not be fetched", tag));
    }
    if (explicit_version) {
      auto again = ListTags(ctx, dir, {"tag", "--list", "v*"});
      return base::Fail(ErrVersionTaken().Restated(
          fmt::format("{}: {} was released elsewhere while this release was being made; the next free one is v{}",
                      ErrVersionTaken().Message(), tag, release::NextVersion(again, "build").String())));
    }
    if (attempt == kConflictAttempts) {
      return base::Failf("{} was released elsewhere meanwhile, {} times in a row; try again", tag, kConflictAttempts);
    }
    conflict = fmt::format("{} was released elsewhere meanwhile, so this release takes the next version.", tag);
  }
}

std::string ReleasePage(const base::Context& ctx, const std::string& dir, const release::Version& version) {
  if (!GHInstalled()) {
    return "the tag is pushed; " + ExplainGH("not installed") + " to also get a GitHub release page";
  }
  std::string current;
  if (auto view = GH(ctx, dir, {"release", "view", "--json", "tagName", "--jq", ".tagName"})) {
    current = *view;
  } else if (view.error().Message().find("release not found") == std::string::npos) {
    current = "unknown";
  }
  const std::string tag = version.Tag();
  gitx::Args args = {"release", "create", tag, "--verify-tag", "--generate-notes", "--title", tag};
  if (!KeepsLatest(current)) args.emplace_back("--latest=false");
  if (auto made = GH(ctx, dir, args); !made) {
    return "the tag is pushed, but the GitHub release page was not created: " + ExplainGH(made.error().Message());
  }
  return "";
}

std::optional<protocol::ReleaseCI> TagCI(const base::Context& ctx, const std::string& dir, const std::string& tag,
                                         base::Time tag_time) {
  if (!GHInstalled()) return std::nullopt;
  auto out =
      GH(ctx, dir, {"run", "list", "--branch", tag, "--limit", "20", "--json", "status,conclusion,url,workflowName"});
  if (!out) return std::nullopt;
  auto runs = base::FromJSON<std::vector<TagRun>>(*out);
  if (!runs) return std::nullopt;
  base::Time now = base::Now().UTC();
  return TagCIOf(*runs, now.Sub(tag_time), now);
}

}  // namespace vorn::publish
