// The Claude Code adapter: the agent-specific half of the command-line
// runner for the `claude` program. The runner owns the process, the
// conversation store and the turn state; the adapter answers its questions:
// the command line of a turn or a compaction, the prompt on standard input,
// the extra environment, the id of a new conversation and how one line of
// the program's stream-json output reads. Beside those it reads the
// program's accounts, models, titles, sign-in state and plan usage.
//
// An Adapter is a value built once from Options and never changed, so all
// operations may run from any number of tasks at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/workers/claude/usage.h"
#include "internal/workers/cliworker/adapter.h"

namespace vorn::claude {

// The vendor's API address that plan usage is read from.
inline constexpr std::string_view kUsageHost = "https://api.anthropic.com";

struct Options {
  // The program; empty means `claude` on PATH.
  std::string binary;
  // The machine's default model; empty means none.
  std::string model;
  // The machine's permission mode, any Claude Code mode name, passed on
  // unchanged when a job names no known mode.
  std::string permission_mode;
  // A job's request for the Chrome integration is ignored.
  bool no_chrome = false;
  // The shell command of the guard hook installed before every shell tool
  // call of a turn; empty installs none.
  std::string guard;
  // The installed program takes --prompt-suggestions and they are wanted.
  bool prompt_suggestions = false;
  // Where plan usage is asked: scheme, host and optional port.
  std::string usage_host = std::string(kUsageHost);
  // The program that reads a login kept in the macOS Keychain; where it is
  // missing there is no Keychain, and a login without a file is not found.
  std::string keychain_program = "/usr/bin/security";
  // The program version named in usage requests; nullptr uses the one
  // probed once per process.
  std::shared_ptr<ProgramVersion> version;
};

// The four job permission modes with their flags; any other mode counts as
// auto, and auto with a haiku model becomes edits (Bash disallowed).
std::vector<std::string> PermissionArgs(std::string_view mode, std::string_view model);

// "--settings" and the compact JSON that installs command as the hook run
// before every Bash tool call (10 s limit); nothing for an empty command.
std::vector<std::string> GuardSettings(const std::string& command);

// The value of --effort for a requested effort: low, medium, high, xhigh
// and max pass; anything else, "" included, leaves the flag out ("").
std::string ClaudeEffort(std::string_view effort);

// The instruction of a native compaction.
extern const std::string_view kCompactInstruction;

class Adapter final : public cliworker::Adapter,
                      public cliworker::StdinPrompter,
                      public cliworker::Enver,
                      public cliworker::NativeCompactor,
                      public cliworker::Interactive,
                      public cliworker::ModelLister,
                      public cliworker::AccountLister,
                      public cliworker::SessionTitler,
                      public cliworker::LoginChecker,
                      public cliworker::UsageReader,
                      public cliworker::AccountUsageReader,
                      public workers::AccountChecker,
                      public workers::FailureClassifier,
                      public workers::CommandGate {
 public:
  explicit Adapter(Options opts) : opts_(std::move(opts)) {}

  const Options& opts() const { return opts_; }

  // Command lines (args.cpp).
  std::string Name() const override;  // "claude"
  std::string Binary() const override;
  // A random version 4 UUID in lower-case hexadecimal.
  std::string NewSessionID() override;
  std::vector<std::string> Args(const workers::Turn& turn, const cliworker::Session& session) override;
  // The whole turn prompt: it never goes on the command line.
  std::string StdinPrompt(const workers::Turn& turn) override;
  std::vector<std::string> Env(const workers::Turn& turn) override;
  std::vector<std::string> CompactArgs(const workers::Turn& turn, const cliworker::Session& session) override;
  std::vector<std::string> InteractiveArgs(const std::string& session_id) override;
  // The turn's model, else the machine's, else "opus".
  std::string ModelOf(const workers::Turn& turn) const;
  // The permission flags of a turn: the job's mode when it is one of the
  // four (or the machine has none), else the machine's mode as it is.
  std::vector<std::string> PermissionArgsOf(const workers::Turn& turn) const;
  // False when the turn's flags take the Bash tool away (edits mode).
  bool RunsCommands(const workers::Turn& turn) const override;

  // The stream parser (parse.cpp). Never fails: a line that does not read
  // as a stream line becomes a log line.
  std::vector<cliworker::Output> Parse(std::string_view line) override;
  workers::FailureKind ClassifyFailure(std::string_view text) override;

  // Accounts, models, titles and sign-in (accounts.cpp, models.cpp,
  // titles.cpp).
  base::Status CheckAccount(const std::string& account) override;
  std::vector<protocol::AgentAccount> Accounts(const base::Context& ctx) override;
  workers::ModelList Models(const base::Context& ctx) override;
  std::string SessionTitle(const std::string& session_id) override;
  base::Result<cliworker::Login> Login(const base::Context& ctx) override;

  // Plan usage (usage.cpp).
  base::Result<workers::Usage> Usage(const base::Context& ctx) override;
  base::Result<workers::Usage> AccountUsage(const base::Context& ctx, const std::string& account) override;

 private:
  Options opts_;
};

}  // namespace vorn::claude
