#include "internal/runner/delivery/delivery_fakes_test.h"

#include <fmt/format.h>

#include "internal/runner/delivery/bodies.h"
#include "internal/runner/executor/harness_test.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

// Every harness of these tests runs the delivery pipeline's bodies unless
// the test chooses others.
const bool kHarnessDelivers = [] {
  DefaultBodies() = [] { return std::make_shared<Bodies>(); };
  return true;
}();

size_t FakeGit::Count(std::string_view prefix) const {
  size_t n = 0;
  for (const std::string& call : Calls()) n += call.starts_with(prefix);
  return n;
}

void FakeGit::Record(std::string call) const {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

base::Result<publish::Result> FakeGit::Publish(const base::Context&, const publish::Request& req) const {
  Record(fmt::format("publish {} push={}", req.branch, req.push));
  return published;
}

base::Result<publish::MergeResult> FakeGit::Merge(const base::Context&, const publish::Request& req) const {
  Record("merge " + req.branch);
  return merge;
}

base::Result<publish::PRStatus> FakeGit::PRStatus(const base::Context&, const publish::Request& req) const {
  Record("pr-status " + req.branch);
  std::lock_guard lock(mu_);
  if (readings.empty()) return base::Fail(publish::ErrNoPullRequest());
  return readings[std::min(reads_++, readings.size() - 1)];
}

base::Result<std::vector<std::string>> FakeGit::MergeBase(const base::Context&, const publish::Request& req,
                                                          const std::string& base) const {
  Record(fmt::format("merge-base {} {}", req.branch, base));
  return conflicted;
}

base::Status FakeGit::MarkReady(const base::Context&, const publish::Request& req) const {
  Record("ready " + req.branch);
  return ready;
}

base::Status FakeGit::ClosePR(const base::Context&, const publish::Request& req) const {
  Record("close " + req.branch);
  return close;
}

base::Status FakeGit::MarkDraft(const base::Context&, const publish::Request& req) const {
  Record("draft " + req.branch);
  return draft;
}

base::Status FakeGit::PostStatus(const base::Context&, const publish::Request&, const std::string& commit,
                                 const std::string& state, const std::string& description) const {
  Record(fmt::format("status {} {} {}", commit, state, description));
  return base::Ok();
}

base::Result<std::string> FakeGit::PushedHead(const base::Context&, const publish::Request&) const {
  Record("pushed-head");
  return head;
}

void FakeGit::Into(Options& o, const std::shared_ptr<FakeGit>& self) {
  o.publisher = self;
  o.merger = self;
  o.prs = self;
  o.conflicts = self;
  o.ready = self;
}

checks::Report FakeChecks::Run(const base::Context& ctx, const std::string&, const std::vector<std::string>& commands,
                               const checks::StartFn& start) {
  checks::Report report;
  for (const std::string& command : commands) {
    if (start) start(command);
    {
      std::lock_guard lock(mu_);
      ran_.push_back(command);
    }
    if (command == hangs) ctx.Done().Wait();
    if (ctx.IsDone()) {
      report.results.push_back({command, false, ""});
      return report;
    }
    auto fail = failing.find(command);
    report.results.push_back({command, fail == failing.end(), fail == failing.end() ? "" : fail->second});
    if (fail != failing.end()) return report;
  }
  return report;
}

}  // namespace vorn::delivery
