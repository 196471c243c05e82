// Releasing a project in git: where the trunk stands against its latest
// release tag, tagging and pushing the next version, the GitHub release page
// of a pushed tag and the CI state of a release tag. Stateless: every call
// runs git and gh afresh in the project's checkout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/protocol/machine_page.h"
#include "internal/release/release.h"
#include "internal/runner/publish/records.h"

namespace vorn::publish {

struct StatusRequest {
  std::string Repo;        // the project's name in runner.json
  std::string RepoPath;    // its checkout
  std::string BaseBranch;  // "" finds the trunk
  bool Fetch = false;      // fetch the trunk and the tags from origin first
};

struct ReleaseRequest {
  std::string RepoPath;
  std::string BaseBranch;
  std::string Bump;  // "", a bump word or an explicit version
};

struct ReleaseResult {
  release::Version Version;
  std::string Base;      // the trunk, without "origin/"
  std::string Commit;    // short hash of the tagged commit
  int64_t Commits = 0;   // commits since the previous release
  std::string URL;       // the tag's page on a known host; "" when not pushed
  std::string Note;      // a sentence for the owner that is not a failure
  std::string Conflict;  // another machine took a version; this one moved on
  bool GitHub = false;   // pushed to a GitHub origin: a release page can follow
};

// One workflow run as gh run list prints it.
struct TagRun {
  std::string status;
  std::string conclusion;
  std::string url;
  std::string workflowName;
};
VORN_RECORD(TagRun, ALWAYS(status), ALWAYS(conclusion), ALWAYS(url), ALWAYS(workflowName));

// Sentinels at the front of Release's refusals.
const base::Error& ErrAlreadyReleased();
const base::Error& ErrOwnReleases();
const base::Error& ErrVersionTaken();

// Where the project stands; never fails: a problem is the record's error.
protocol::ProjectRelease ProjectStatus(const base::Context& ctx, const StatusRequest& req);
// Tags the head of origin's trunk (the local trunk without an origin) with
// the next version and pushes the tag.
base::Result<ReleaseResult> Release(const base::Context& ctx, const ReleaseRequest& req);
// Creates the GitHub release page of a pushed tag; "" when made, else a note
// saying why not.
std::string ReleasePage(const base::Context& ctx, const std::string& dir, const release::Version& version);
// The CI state of a release tag from its workflow runs; nullopt when it has
// none or it cannot be read.
std::optional<protocol::ReleaseCI> TagCI(const base::Context& ctx, const std::string& dir, const std::string& tag,
                                         base::Time tag_time);

// The CI state of runs (newest first) for a tag of that age.
std::optional<protocol::ReleaseCI> TagCIOf(const std::vector<TagRun>& runs, base::Duration age, base::Time now);
// Whether a new release page may take GitHub's "latest" mark from the
// current latest release's tag: only when there is none or it is a runner
// tag itself.
bool KeepsLatest(std::string_view current);
// The host's page of all release tags, and of one; "" for other hosts.
std::string ReleasesURL(const Host& host);
std::string ReleaseURL(const Host& host, const std::string& tag);
// The next versions for each bump word, without "v".
protocol::ReleaseNext NextVersions(const std::vector<std::string>& tags);
// The newest tag of a release scheme of the project's own ("app/v2.3.1",
// "release/1.0.0"); "" when there is none.
std::string OwnReleaseScheme(const std::vector<std::string>& tags);
// The same over the project's tags; "" when git fails.
std::string OwnReleaseSchemeOf(const base::Context& ctx, const std::string& dir);

}  // namespace vorn::publish
