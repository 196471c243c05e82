// The pull-request watcher of the machine page: for every allowlisted
// project, the open pull requests of its GitHub repositories with their
// review state, labels, check roll-up and check runs (with the expected
// duration of running ones), read through gh in the project's folder so gh
// acts as the account bound to the project.
//
// Passes may overlap (the periodic loop and a kick after new settings): each
// works on its own copy of the settings and its own result; mu_ is held
// only to copy the settings and to swap the lists, and the pass that ends
// last leaves its lists.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/base/wakeup.h"
#include "internal/protocol/machine_page.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/pullrequests/durations.h"

namespace vorn::pullrequests {

// Runs gh in a folder; the standard output.
using GH = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& dir,
                                                   const std::vector<std::string>& args)>;
// The URL of a remote; "" on any failure.
using Remote = std::function<std::string(const base::Context& ctx, const std::string& dir, const std::string& name)>;

inline constexpr base::Duration kFirstPass = std::chrono::seconds(10);
inline constexpr base::Duration kEvery = std::chrono::minutes(2);
// Every child process of one project shares this limit.
inline constexpr base::Duration kProjectLimit = std::chrono::seconds(30);
inline constexpr size_t kMaxSuggestions = 30;
inline constexpr std::string_view kNoRepository =
    "no GitHub repository: the project has no GitHub remote and none is linked";
// The fields of the listing.
inline constexpr std::string_view kListFields =
    "number,title,url,author,headRefName,baseRefName,isDraft,reviewDecision,statusCheckRollup,comments,labels,"
    "createdAt,updatedAt,autoMergeRequest";

// gh with the runner's environment plus the folder's account (GH_TOKEN of the
// bound login wins over an inherited one). A failure reads
// "gh <arg1> <arg2>: <first line of gh's standard error, or the error>";
// while gh is older than the runner's minimum nothing runs and the failure
// is ghauth::OutdatedSentence.
base::Result<std::string> RunGH(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args);
// `git -C dir remote get-url name`, trimmed; "" on any failure (read from
// the checkout's files behind their stamps: gitx::CachedRemoteURL).
std::string GitRemote(const base::Context& ctx, const std::string& dir, const std::string& name);

// Repositories of sibling checkouts of folder (folders holding ".git") whose
// origin is on GitHub under one of the owners of own, not in all (ignoring
// case), in name order, at most kMaxSuggestions.
std::vector<std::string> SuggestedRepositories(const base::Context& ctx, const Remote& remote,
                                               const std::string& folder, const std::vector<std::string>& own,
                                               const std::vector<std::string>& all);

class Service {
 public:
  // A missing notify does nothing.
  Service(GH gh, Remote remote, std::function<void()> notify, localconfig::Config config);

  // New settings: used from the next pass, and one pass is asked for now
  // (several changes while one is pending ask once).
  void SetConfig(const localconfig::Config& config);
  // The first pass after kFirstPass, then kEvery after each pass ends, and a
  // pass on every kick; returns no error when ctx ends.
  base::Status Run(const base::Context& ctx);
  // One full pass over every project.
  void Refresh(const base::Context& ctx);
  // The latest lists; empty before the first pass ends.
  std::vector<protocol::ProjectPullRequests> Snapshot();

 private:
  protocol::ProjectPullRequests ReadProject(const base::Context& ctx, const std::string& name,
                                            const std::string& folder, const std::vector<std::string>& linked);
  std::vector<protocol::PullRequestInfo> ListRepository(const base::Context& ctx, const std::string& folder,
                                                        const std::string& repository, std::string& error);
  void LearnRecentRuns(const base::Context& ctx, const std::string& folder, const std::string& repository);
  // The login gh acts as in folder: asked of GitHub once per account the
  // folder is bound to (or gh's active one), until gh's sign-ins change.
  std::string Me(const base::Context& ctx, const std::string& folder);

  GH gh_;
  Remote remote_;
  std::function<void()> notify_;
  base::Wakeup kick_;
  Durations durations_;

  std::mutex mu_;
  localconfig::Config cfg_;                           // guarded by mu_
  std::vector<protocol::ProjectPullRequests> lists_;  // guarded by mu_
  std::string logins_stamp_;                          // guarded by mu_
  std::map<std::string, std::string> logins_;         // by bound login; guarded by mu_
};

}  // namespace vorn::pullrequests
