// Job branches: how a job's branches are named, numbered in rounds and
// recognised among other branches. Plain functions; nothing here touches git.
//
// A job branch is "agent/<job id>" (the id branch), "agent/<slug>-<tag>" (a
// named branch), or a name from a project's pipeline convention ending in
// "-<tag>". After a merged pull request later work goes to round n >= 2 of
// the branch: the name, "-" and n.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::workspace {

// Whether id may name a job's folder or file: "^job_[a-z0-9]{1,64}$".
bool ValidJobID(std::string_view id);
// Whether text is a full commit id: 40 or 64 lower-case hex digits.
bool ValidCommit(std::string_view text);

// "agent/" and the job id.
std::string BranchFor(std::string_view job_id);
// The job id without "job_", cut to its last 8 characters when longer.
std::string BranchTag(std::string_view job_id);
// At most 48 bytes of lower-case ASCII words joined by "-"; empty when the
// text has no ASCII letter or digit.
std::string Slug(std::string_view text);
// "agent/<slug of title>-<tag>", or the id branch when the slug is empty.
std::string NamedBranch(std::string_view job_id, std::string_view title);
// The branch itself for a round of 1 or less, else "<branch>-<round>".
std::string RoundBranch(std::string_view branch, int round);

// A branch recognised as one of a job's: its round-1 name and its round.
struct BranchMatch {
  std::string own;  // the branch without its round suffix
  int round = 0;
  bool ok = false;
};

// The job's own branches under the job-branch pattern
// "^agent/[a-z0-9]+(?:-[a-z0-9]+)*$": the id branch or a name ending in
// "-<tag>", possibly followed by "-<n>" with n >= 2.
BranchMatch BranchRound(std::string_view job_id, std::string_view branch);
bool IsJobBranch(std::string_view job_id, std::string_view branch);
// BranchRound, and failing that the same test with the pattern of pipeline
// branch names "^[A-Za-z0-9]+(?:[-/._][A-Za-z0-9]+)*$".
BranchMatch PipelineBranchRound(std::string_view job_id, std::string_view branch);
// Whether the job id is not empty and PipelineBranchRound finds the branch.
bool IsPipelineJobBranch(std::string_view job_id, std::string_view branch);

// The job's newest branch among names: the highest round; at an equal round
// a named branch wins over the id branch; otherwise the earlier name stays.
// Empty when no name is the job's.
std::string LatestBranch(std::string_view job_id, const std::vector<std::string>& names);

}  // namespace vorn::workspace
