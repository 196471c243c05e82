// The delivery interfaces the job engine and the delivery pipeline reach the
// git layer through, and the forge interface of a host's pull-request
// service. Every operation takes a cancellation context first. A missing
// collaborator makes its action fail with a sentence; optional abilities are
// found by asking a value for a smaller interface (dynamic_cast).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/runner/publish/records.h"

namespace vorn::publish {

class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual base::Result<Result> Publish(const base::Context& ctx, const Request& req) const = 0;
};

class Merger {
 public:
  virtual ~Merger() = default;
  virtual base::Result<MergeResult> Merge(const base::Context& ctx, const Request& req) const = 0;
};

class PRChecker {
 public:
  virtual ~PRChecker() = default;
  virtual base::Result<publish::PRStatus> PRStatus(const base::Context& ctx, const Request& req) const = 0;
};

class ConflictResolver {
 public:
  virtual ~ConflictResolver() = default;
  // The conflicted paths; empty when the merge went through.
  virtual base::Result<std::vector<std::string>> MergeBase(const base::Context& ctx, const Request& req,
                                                           const std::string& base) const = 0;
};

class CILogReader {
 public:
  virtual ~CILogReader() = default;
  virtual base::Result<std::string> FailedLogs(const base::Context& ctx, const Request& req,
                                               const std::vector<FailedCheck>& failed) const = 0;
};

class Readier {
 public:
  virtual ~Readier() = default;
  virtual base::Status MarkReady(const base::Context& ctx, const Request& req) const = 0;
};

class Brancher {
 public:
  virtual ~Brancher() = default;
  // The branch in use afterwards: wanted (with the round) or the old one.
  virtual std::string NameBranch(const base::Context& ctx, const Request& req, const std::string& wanted) const = 0;
  virtual base::Result<std::string> StartNextBranch(const base::Context& ctx, const Request& req) const = 0;
};

class PRStateChanger {
 public:
  virtual ~PRStateChanger() = default;
  virtual base::Status ClosePR(const base::Context& ctx, const Request& req) const = 0;
  virtual base::Status MarkDraft(const base::Context& ctx, const Request& req) const = 0;
};

class StatusPoster {
 public:
  virtual ~StatusPoster() = default;
  virtual base::Status PostStatus(const base::Context& ctx, const Request& req, const std::string& commit,
                                  const std::string& state, const std::string& description) const = 0;
  // The worktree's HEAD when the push remote's job branch holds exactly it,
  // else "".
  virtual base::Result<std::string> PushedHead(const base::Context& ctx, const Request& req) const = 0;
};

// A git host's pull-request service. The target names the folder its
// commands run in and the request's branch.
class Forge {
 public:
  virtual ~Forge() = default;
  virtual base::Status Close(const base::Context& ctx, const Target& t) const = 0;
  // The owner-facing sentence for a failure's text.
  virtual std::string Explain(const std::string& text) const = 0;
  // Never fails: a log that cannot be read becomes a section saying so.
  virtual base::Result<std::string> FailedLogs(const base::Context& ctx, const Target& t,
                                               const std::vector<FailedCheck>& failed) const = 0;
  virtual base::Status Merge(const base::Context& ctx, const Target& t, const std::string& style) const = 0;
  virtual base::Result<OpenedRequest> OpenRequest(const base::Context& ctx, const Target& t, const std::string& base,
                                                  const std::string& title, const std::string& body) const = 0;
  virtual base::Status PostStatus(const base::Context& ctx, const Target& t, const std::string& commit,
                                  const std::string& state, const std::string& context,
                                  const std::string& description) const = 0;
  // draft true converts to a draft, false marks ready for review.
  virtual base::Status SetDraft(const base::Context& ctx, const Target& t, bool draft) const = 0;
  virtual base::Result<publish::PRStatus> Status(const base::Context& ctx, const Target& t) const = 0;
  // An error when the forge cannot work on this machine.
  virtual base::Status Usable() const = 0;
};

}  // namespace vorn::publish
