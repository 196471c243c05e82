// A scripted git delivery layer and check runner for the delivery runs'
// tests. Scripts are set before the engine is built; calls are recorded as
// short lines ("merge agent/job_1", "status pending Checking on studio").
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/protocol/events.h"
#include "internal/runner/checks/checks.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/publish/interfaces.h"

namespace vorn::delivery {

class FakeGit final : public publish::Publisher,
                      public publish::Merger,
                      public publish::PRChecker,
                      public publish::ConflictResolver,
                      public publish::Readier,
                      public publish::PRStateChanger,
                      public publish::StatusPoster {
 public:
  static constexpr std::string_view kURL = "https://github.com/o/app/pull/1";

  // PRStatus answers these in turn; the last one repeats. None: an error.
  std::vector<base::Result<publish::PRStatus>> readings;
  base::Result<publish::MergeResult> merge =
      publish::MergeResult{.method = "pr", .url = std::string(kURL), .base = "main"};
  base::Result<std::vector<std::string>> conflicted = std::vector<std::string>{};
  base::Status ready, draft, close;
  base::Result<std::string> head = std::string("c0ffee");
  base::Result<publish::Result> published = publish::Result{};

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count(std::string_view prefix) const;

  base::Result<publish::Result> Publish(const base::Context& ctx, const publish::Request& req) const override;
  base::Result<publish::MergeResult> Merge(const base::Context& ctx, const publish::Request& req) const override;
  base::Result<publish::PRStatus> PRStatus(const base::Context& ctx, const publish::Request& req) const override;
  base::Result<std::vector<std::string>> MergeBase(const base::Context& ctx, const publish::Request& req,
                                                   const std::string& base) const override;
  base::Status MarkReady(const base::Context& ctx, const publish::Request& req) const override;
  base::Status ClosePR(const base::Context& ctx, const publish::Request& req) const override;
  base::Status MarkDraft(const base::Context& ctx, const publish::Request& req) const override;
  base::Status PostStatus(const base::Context& ctx, const publish::Request& req, const std::string& commit,
                          const std::string& state, const std::string& description) const override;
  base::Result<std::string> PushedHead(const base::Context& ctx, const publish::Request& req) const override;

  // Wires every interface into the options.
  void Into(executor::Options& o, const std::shared_ptr<FakeGit>& self);

 private:
  void Record(std::string call) const;
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;  // guarded by mu_
  mutable size_t reads_ = 0;                // guarded by mu_
};

// Runs nothing: each command passes unless named in failing (with output).
class FakeChecks final : public checks::Runner {
 public:
  std::map<std::string, std::string> failing;
  // A command that waits for its context instead.
  std::string hangs;
  checks::Report Run(const base::Context& ctx, const std::string& folder, const std::vector<std::string>& commands,
                     const checks::StartFn& start) override;
  std::vector<std::string> Ran() const {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ran_;  // guarded by mu_
};

// One line per event, as much as the delivery and merging tests compare;
// other kinds are their type.
inline std::string EventLine(const protocol::JobEvent& e) {
  const std::string& bytes = e.payload.bytes;
  if (e.type == protocol::EventType::kDelivery) {
    auto p = base::FromJSON<protocol::DeliveryPayload>(bytes);
    return fmt::format("delivery:{}:{}{}", p->action, p->stage, p->text.empty() ? "" : ":" + p->text);
  }
  if (e.type == protocol::EventType::kTool) {
    auto p = base::FromJSON<protocol::ToolPayload>(bytes);
    return fmt::format("tool:{}:{}", p->name, p->detail);
  }
  if (e.type == protocol::EventType::kLog) return "log:" + base::FromJSON<protocol::TextPayload>(bytes)->text;
  if (e.type == protocol::EventType::kError) return "error:" + base::FromJSON<protocol::ErrorPayload>(bytes)->message;
  if (e.type == protocol::EventType::kReminder) {
    auto p = base::FromJSON<protocol::ReminderPayload>(bytes);
    return fmt::format("reminder:{}:{}", p->kind, p->text);
  }
  if (e.type == protocol::EventType::kPR) {
    auto p = base::FromJSON<protocol::PRPayload>(bytes);
    return fmt::format("pr:{}{}{}{}", p->url, p->draft ? " draft" : "", p->ci.empty() ? "" : " ci=" + p->ci,
                       p->auto_merge ? " auto" : "");
  }
  if (e.type == protocol::EventType::kMerged) {
    auto p = base::FromJSON<protocol::MergedPayload>(bytes);
    return fmt::format("merged:{}:{}:{}", p->method, p->base, p->branch);
  }
  return std::string(e.type.text());
}

}  // namespace vorn::delivery
