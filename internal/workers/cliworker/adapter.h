// What the generic command-line runner needs to know of one agent program:
// how to build its command line and how to read one line of its output,
// plus optional abilities the runner asks for at run time (dynamic_cast).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/snapshots.h"
#include "internal/workers/failure.h"
#include "internal/workers/turn.h"
#include "internal/workers/worker.h"

namespace vorn::cliworker {

// The conversation a turn runs in.
struct Session {
  // May be empty for a new conversation when the program names its own.
  std::string id;
  // True when id was stored and is resumed; false for a new conversation.
  bool existing = false;
  bool operator==(const Session&) const = default;
};

enum class OutputKind : int64_t {
  kAssistant = 1,     // a complete reply; text may end with a suggestion tag
  kTool = 2,          // name, text (detail), background
  kLog = 3,           // a status line: text
  kSession = 4,       // the program's id of the conversation: text
  kResult = 5,        // the turn finished; text is the final reply
  kFailure = 6,       // the turn failed: text, failure (optional)
  kContext = 7,       // context use: tokens, window
  kCompacted = 8,     // the program compacted: before, tokens (after)
  kPlan = 9,          // the agent's current plan
  kDelta = 10,        // the next piece of the streaming reply: text
  kFailureKind = 11,  // a failure kind without a message: failure
  kSuggestion = 12,   // the agent's guess of the owner's next message: text
  kToolDone = 13,     // a tool finished (its result arrived): id
};

// One event read from the program's output.
struct Output {
  OutputKind kind = OutputKind::kLog;
  std::string name;
  std::string text;
  int64_t tokens = 0;
  int64_t window = 0;
  int64_t before = 0;
  bool background = false;
  std::vector<workers::PlanStep> plan;
  workers::FailureKind failure = workers::FailureKind::kNone;
  // The program's id of the tool call, on kTool and kToolDone; "" when the
  // program gives none (each kToolDone then ends the oldest such tool).
  std::string id;
  bool operator==(const Output&) const = default;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  // The program's arguments (without the program). turn.resume is already
  // the session's existing flag and turn.prompt carries any carried
  // summary. Resume session.id when existing; otherwise start a new
  // conversation, named session.id when that is not empty.
  virtual std::vector<std::string> Args(const workers::Turn& turn, const Session& session) = 0;
  // The program: a name looked up on PATH, or a path.
  virtual std::string Binary() const = 0;
  // The agent's name: the worker's name and its folder in the session store.
  virtual std::string Name() const = 0;
  // The id for a new conversation; "" when the program reports its own as
  // an OutputKind::kSession.
  virtual std::string NewSessionID() = 0;
  // The events of one non-empty output line (without its line end). Called
  // in order, on one task; an empty list ignores the line. A foreground
  // kTool counts as running for the silence watch until a kToolDone of the
  // same id (or the turn's result), so every tool that the program reports
  // as finished must be followed by one.
  virtual std::vector<Output> Parse(std::string_view line) = 0;
};

// Lines that the silence watch does not count as output: the program only
// reports that it is waiting (for the network, say), which is no progress.
// Asked of every line of both streams, on their reading tasks.
class IdleLines {
 public:
  virtual ~IdleLines() = default;
  virtual bool IsIdle(std::string_view line) = 0;
};

// Optional abilities of an adapter. AccountChecker, FailureClassifier and
// NewerModelReporter are the interfaces of the same names in workers.

// The text written to the program's standard input.
class StdinPrompter {
 public:
  virtual ~StdinPrompter() = default;
  virtual std::string StdinPrompt(const workers::Turn& turn) = 0;
};

// Extra NAME=value entries for the program's environment.
class Enver {
 public:
  virtual ~Enver() = default;
  virtual std::vector<std::string> Env(const workers::Turn& turn) = 0;
};

// Copies a conversation; returns the copy's id.
class SessionForker {
 public:
  virtual ~SessionForker() = default;
  virtual base::Result<std::string> ForkSession(const base::Context& ctx, const workers::Turn& turn,
                                                const std::string& session_id) = 0;
};

// A stored conversation's context use, when the adapter can find it.
class ContextReader {
 public:
  virtual ~ContextReader() = default;
  virtual std::optional<workers::ContextUsage> ContextUsage(const std::string& session_id) = 0;
};

// Arguments that make the program compact the conversation itself.
class NativeCompactor {
 public:
  virtual ~NativeCompactor() = default;
  virtual std::vector<std::string> CompactArgs(const workers::Turn& turn, const Session& session) = 0;
};

// The program's own title of a conversation, or "".
class SessionTitler {
 public:
  virtual ~SessionTitler() = default;
  virtual std::string SessionTitle(const std::string& session_id) = 0;
};

class ModelLister {
 public:
  virtual ~ModelLister() = default;
  virtual workers::ModelList Models(const base::Context& ctx) = 0;
};

class AccountLister {
 public:
  virtual ~AccountLister() = default;
  virtual std::vector<protocol::AgentAccount> Accounts(const base::Context& ctx) = 0;
};

// Plan usage of the default login.
class UsageReader {
 public:
  virtual ~UsageReader() = default;
  virtual base::Result<workers::Usage> Usage(const base::Context& ctx) = 0;
};

// Plan usage of a named account.
class AccountUsageReader {
 public:
  virtual ~AccountUsageReader() = default;
  virtual base::Result<workers::Usage> AccountUsage(const base::Context& ctx, const std::string& account) = 0;
};

// The arguments that update the program (default: "update").
class Updater {
 public:
  virtual ~Updater() = default;
  virtual std::vector<std::string> UpdateArgs() = 0;
};

// Whether the program is signed in, and how.
struct Login {
  bool logged_in = false;
  std::string method;
  bool operator==(const Login&) const = default;
};

class LoginChecker {
 public:
  virtual ~LoginChecker() = default;
  virtual base::Result<cliworker::Login> Login(const base::Context& ctx) = 0;
};

// The arguments that reopen a conversation in a terminal.
class Interactive {
 public:
  virtual ~Interactive() = default;
  virtual std::vector<std::string> InteractiveArgs(const std::string& session_id) = 0;
};

}  // namespace vorn::cliworker
