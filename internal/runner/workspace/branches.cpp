/*
 * Builds the branch names of a job and recognises them again, working on text alone. Names are
 * composed from a slug of the title and a tag cut from the job id. Recognition runs the other way:
 * MatchWith tries the whole name as round 1, then splits off a trailing number and tries the rest.
 * The public matchers differ only in the pattern they pass to it, and LatestBranch ranks the names
 * that BranchRound accepts.
 */
#include "internal/runner/workspace/branches.h"

#include "internal/base/regex.h"
#include "internal/runner/journal/journal.h"

namespace vorn::workspace {
namespace {

constexpr size_t kSlugMax = 48;
constexpr size_t kTagMax = 8;
constexpr std::string_view kBranchPrefix = "agent/";

const base::Regex& JobBranchPattern() {
  static const base::Regex re = base::Regex::MustCompile("^agent/[a-z0-9]+(?:-[a-z0-9]+)*$");
  return re;
}

const base::Regex& GenericBranchPattern() {
  static const base::Regex re = base::Regex::MustCompile("^[A-Za-z0-9]+(?:[-/._][A-Za-z0-9]+)*$");
  return re;
}

bool IsWordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A round suffix: decimal digits only, above 1. Nine digits at most keeps the
// value inside an int.
int ParseRound(std::string_view s) {
  if (s.empty() || s.size() > 9) return 0;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  // Zero means "not a round". Round 1 has no suffix, so "-1" and "-0" are not accepted as one.
  return n > 1 ? n : 0;
}

// One of the two tests a name may pass to be the job's round-1 branch.
struct OwnTest {
  std::string_view job_id;
  const base::Regex* pattern = nullptr;  // null: the id-branch test

  bool operator()(std::string_view name) const {
    // The id branch needs a test of its own because the underscore in "job_" does not fit the
    // job-branch pattern.
    if (pattern == nullptr) return name == BranchFor(job_id);
    std::string suffix = "-" + BranchTag(job_id);
    return pattern->FullMatch(name) && name.ends_with(suffix);
  }
};

BranchMatch MatchWith(std::string_view job_id, std::string_view branch, const base::Regex& pattern) {
  for (OwnTest test : {OwnTest{job_id, nullptr}, OwnTest{job_id, &pattern}}) {
    // The whole name goes first because a tag may be all digits: for tag "12345678",
    // "agent/fix-12345678" is round 1 and not a late round of "agent/fix".
    if (test(branch)) return {std::string(branch), 1, true};
    auto dash = branch.rfind('-');
    if (dash == std::string_view::npos || dash == 0) continue;
    std::string_view before = branch.substr(0, dash);
    int round = ParseRound(branch.substr(dash + 1));
    // For "agent/fix-login-ab12cd34-3" the whole name fails, then "agent/fix-login-ab12cd34"
    // passes with round 3.
    if (round > 1 && test(before)) return {std::string(before), round, true};
  }
  return {};
}

}  // namespace

bool ValidJobID(std::string_view id) { return journal::ValidJobID(id); }

bool ValidCommit(std::string_view text) {
  static const base::Regex re = base::Regex::MustCompile("^(?:[a-f0-9]{40}|[a-f0-9]{64})$");
  return re.FullMatch(text);
}

std::string BranchFor(std::string_view job_id) { return std::string(kBranchPrefix) + std::string(job_id); }

std::string BranchTag(std::string_view job_id) {
  std::string_view tag = job_id;
  if (tag.starts_with("job_")) tag.remove_prefix(4);
  if (tag.size() > kTagMax) tag = tag.substr(tag.size() - kTagMax);
  return std::string(tag);
}

// Bytes outside ASCII letters and digits end a word, so "Ünïcode" gives "n-code".
std::string Slug(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    c = LowerASCII(c);
    if (IsWordByte(c)) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is emptied before the next word.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));

  std::string out;
  size_t total = 0;
  for (auto& w : words) {
    // Stops at the first word that does not fit and skips none, so the slug stays a prefix of the
    // title. The first word is exempt and is cut to 48 bytes instead. total counts a dash for each
    // word: after four words of 10 it is 44, and 44 + 10 + 1 = 55 ends the loop.
    if (!out.empty() && total + w.size() + 1 > kSlugMax) break;
    if (w.size() > kSlugMax) w.resize(kSlugMax);
    if (!out.empty()) out.push_back('-');
    out += w;
    total += w.size() + 1;
  }
  return out;
}

std::string NamedBranch(std::string_view job_id, std::string_view title) {
  std::string slug = Slug(title);
  if (slug.empty()) return BranchFor(job_id);
  return std::string(kBranchPrefix) + slug + "-" + BranchTag(job_id);
}

std::string RoundBranch(std::string_view branch, int round) {
  if (round <= 1) return std::string(branch);
  return std::string(branch) + "-" + std::to_string(round);
}

BranchMatch BranchRound(std::string_view job_id, std::string_view branch) {
  return MatchWith(job_id, branch, JobBranchPattern());
}

bool IsJobBranch(std::string_view job_id, std::string_view branch) { return BranchRound(job_id, branch).ok; }

BranchMatch PipelineBranchRound(std::string_view job_id, std::string_view branch) {
  if (auto m = BranchRound(job_id, branch); m.ok) return m;
  return MatchWith(job_id, branch, GenericBranchPattern());
}

bool IsPipelineJobBranch(std::string_view job_id, std::string_view branch) {
  // An empty id is refused up front, since its id branch would be the bare prefix "agent/".
  return !job_id.empty() && PipelineBranchRound(job_id, branch).ok;
}

std::string LatestBranch(std::string_view job_id, const std::vector<std::string>& names) {
  const std::string id_branch = BranchFor(job_id);
  std::string best;
  int best_round = 0;
  bool best_named = false;
  for (const auto& name : names) {
    BranchMatch m = BranchRound(job_id, name);
    if (!m.ok) continue;
    // own has no round suffix, so every round of the id branch compares equal here.
    bool named = m.own != id_branch;
    // Both comparisons are strict, so between two named branches of one round the earlier in the
    // list stays.
    if (best.empty() || m.round > best_round || (m.round == best_round && named && !best_named)) {
      best = name;
      best_round = m.round;
      best_named = named;
    }
  }
  return best;
}

}  // namespace vorn::workspace
