// The Codex worker: an adapter that lets the generic command-line runner
// drive the program `codex` one turn at a time ("exec --json", the prompt on
// standard input), read its event stream, list its models from the files in
// its home folder, measure a conversation's context use from its rollout
// file, and copy conversations and read plan limits through its app-server
// mode.
//
// The adapter keeps no state of its own: every operation reads the Codex
// files afresh. The one thing shared by all adapters is the per-version
// record of model lists (catalog.h), guarded there. All operations may run
// at once from several turns and from the agent catalog.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/workers/cliworker/adapter.h"
#include "internal/workers/cliworker/process_records.h"
#include "internal/workers/cliworker/sessions.h"
#include "internal/workers/worker.h"

namespace vorn::codex {

// The worker's name: the registry key, the folder of its stored
// conversation ids and the `cli` value of jobs that run on Codex.
inline constexpr std::string_view kName = "codex";

struct Options {
  // The program to run; empty means "codex" on PATH.
  std::string binary;
  // The owner's default model; empty lets the model catalog choose.
  std::string model;
  // A Codex sandbox mode, used only when a turn's permission mode is none of
  // the four profiles.
  std::string sandbox;
  // The owner switched next-message suggestions off.
  bool no_suggestions = false;
};

class Adapter final : public cliworker::Adapter,
                      public cliworker::StdinPrompter,
                      public cliworker::IdleLines,
                      public cliworker::Interactive,
                      public cliworker::LoginChecker,
                      public cliworker::ModelLister,
                      public workers::NewerModelReporter,
                      public cliworker::SessionTitler,
                      public cliworker::ContextReader,
                      public cliworker::SessionForker,
                      public cliworker::UsageReader,
                      public workers::CommandGate {
 public:
  explicit Adapter(Options opts) : opts_(std::move(opts)) {}

  const Options& opts() const { return opts_; }

  // "codex".
  std::string Name() const override;
  // opts.binary, or "codex".
  std::string Binary() const override;
  // "": Codex names a new conversation itself (its thread id).
  std::string NewSessionID() override;
  // exec -C <worktree> [resume] --json <permissions> [--model M]
  // [-c model_reasoning_effort="E"] [<session id>] -
  std::vector<std::string> Args(const workers::Turn& turn, const cliworker::Session& session) override;
  // False when the turn's profile turns the shell tool off (edits mode).
  bool RunsCommands(const workers::Turn& turn) const override;
  // One line of the event stream (events.h).
  std::vector<cliworker::Output> Parse(std::string_view line) override;
  // Reconnection notices (IsReconnecting, events.h).
  bool IsIdle(std::string_view line) override;

  // The turn's prompt, with the request for a next-message suggestion
  // unless suggestions are off or the prompt is blank.
  std::string StdinPrompt(const workers::Turn& turn) override;
  // "resume", id; nothing for an empty id.
  std::vector<std::string> InteractiveArgs(const std::string& session_id) override;
  // "codex login status"; never an error: a program that cannot run, times
  // out or is not signed in reads as not logged in.
  base::Result<cliworker::Login> Login(const base::Context& ctx) override;

  // Model catalog (catalog.h).
  workers::ModelList Models(const base::Context& ctx) override;
  workers::NewerModels NewerModels(const base::Context& ctx) override;
  std::string SessionTitle(const std::string& session_id) override;

  // Context use from the conversation's rollout file (rollout.h).
  std::optional<workers::ContextUsage> ContextUsage(const std::string& session_id) override;
  // Copies a conversation through the app-server mode (app_server.h).
  base::Result<std::string> ForkSession(const base::Context& ctx, const workers::Turn& turn,
                                        const std::string& session_id) override;
  // Plan type and rate-limit windows through the app-server mode.
  base::Result<workers::Usage> Usage(const base::Context& ctx) override;

  // The model a turn runs with: its own, else the catalog's preference
  // (possibly none, when Codex then uses its own default).
  std::string ChooseModel(const base::Context& ctx, const workers::Turn& turn);
  // The reasoning effort argument's value for the turn and the chosen
  // model, or "" for no effort argument.
  std::string ChooseEffort(const workers::Turn& turn, const std::string& model);

 private:
  Options opts_;
};

// The arguments of a permission mode: one of the profiles plan, edits, auto
// and bypass; otherwise the sandbox option when set; otherwise auto.
std::vector<std::string> PermissionArgs(std::string_view mode, std::string_view sandbox);

// The outcome of "codex login status": the first line beginning "Logged in
// using " names the method; logged in only when the command also succeeded.
cliworker::Login ParseLoginStatus(std::string_view output, bool ok);

// The Codex worker: the adapter wrapped in the generic runner, with the
// conversation store and the process records of the runner's home. The one
// factory the worker registry is built from.
std::shared_ptr<workers::Worker> NewWorker(Options opts, std::shared_ptr<cliworker::SessionStore> sessions,
                                           std::optional<cliworker::ProcessRecords> processes);

}  // namespace vorn::codex
