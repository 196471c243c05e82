// The Cursor worker: the generic command-line runner driving the Cursor
// agent program, one turn per run, with its model choice by effort, its
// sign-in check, its model list and its plan usage.
//
// Cursor has no effort setting of its own: an effort is asked for by
// running a model whose name carries the effort word, picked from the
// program's model list.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/workers/cliworker/adapter.h"
#include "internal/workers/cliworker/worker.h"
#include "internal/workers/cursor/credentials.h"
#include "internal/workers/cursor/models.h"
#include "internal/workers/cursor/usage.h"

namespace vorn::cursor {

inline constexpr std::string_view kName = "cursor";
inline constexpr std::string_view kDefaultBinary = "cursor-agent";
// The model family preferred when neither the turn nor the owner names one.
inline constexpr std::string_view kPreferredFamily = "grok";

struct Options {
  // The program to run; "" means cursor-agent on PATH.
  std::string binary;
  // The owner's default model; "" lets the adapter choose.
  std::string model;
  // The owner switched next-message suggestions off.
  bool no_suggestions = false;
  // Scheme and host of the vendor's web site, asked for plan usage.
  std::string web_url = std::string(kDefaultWebURL);
  // Where the login is read; nullopt reads the environment at each use.
  std::optional<LoginPlaces> login;
  // The model-list cache; nullptr uses the one of the process.
  std::shared_ptr<ModelCache> models_cache;
  // The clock a login's expiry is checked against; nullptr is the system's.
  const base::Clock* clock = nullptr;
};

// The arguments of a permission mode: plan, edits, auto or bypass; any
// other mode, "" included, gets those of auto.
std::vector<std::string> ModeArgs(std::string_view mode);

// Whether an effort is asked for through the model name: low, medium, high,
// xhigh or max.
bool IsModelEffort(std::string_view effort);

// The listed model that is name with its effort word swapped for effort's
// (candidates tried in order, e.g. xhigh: xhigh, extra-high, high); name
// unchanged when it is empty, the effort picks no model, the list is empty
// or no candidate is listed.
std::string EffortModel(const std::string& name, std::string_view effort, const std::vector<std::string>& models);

// The sign-in state from the output of "status" and whether it succeeded.
cliworker::Login ParseStatus(std::string_view output, bool ok);

class Adapter final : public cliworker::Adapter,
                      public cliworker::StdinPrompter,
                      public cliworker::Interactive,
                      public cliworker::LoginChecker,
                      public cliworker::ModelLister,
                      public cliworker::UsageReader {
 public:
  explicit Adapter(Options opts) : opts_(std::move(opts)) {}

  const Options& opts() const { return opts_; }

  std::string Name() const override;
  std::string Binary() const override;
  // "": the program names the conversation on its first line.
  std::string NewSessionID() override;
  // -p, stream-json output, the worktree, the mode, the session when it
  // exists and the chosen model; the prompt goes to standard input.
  std::vector<std::string> Args(const workers::Turn& turn, const cliworker::Session& session) override;
  std::vector<cliworker::Output> Parse(std::string_view line) override;

  // The turn's prompt, with the request for a next-message suggestion
  // unless suggestions are off.
  std::string StdinPrompt(const workers::Turn& turn) override;
  // "--resume" and the id; nothing for "".
  std::vector<std::string> InteractiveArgs(const std::string& session_id) override;
  // Never an error: a program that fails counts as not signed in.
  base::Result<cliworker::Login> Login(const base::Context& ctx) override;
  // A fresh listing: the models, and the owner's model, else the newest of
  // the preferred family, else the program's marked model as default.
  workers::ModelList Models(const base::Context& ctx) override;
  // The plan usage of the signed-in user; errors only a fresh sign-in cures
  // match workers::ErrNeedsLogin.
  base::Result<workers::Usage> Usage(const base::Context& ctx) override;

  // The model argument of a turn; "" leaves the program's own default.
  std::string ChooseModel(const workers::Turn& turn);

 private:
  ModelCache& Cache() const;

  Options opts_;
};

// The Cursor worker the registry holds: the generic runner with the Cursor
// adapter made from opts (runner.adapter is replaced).
std::shared_ptr<cliworker::Worker> NewWorker(Options opts, cliworker::Options runner);

}  // namespace vorn::cursor
