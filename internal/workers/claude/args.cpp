// The command lines, prompt and environment of Claude Code turns.
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/platform.h"
#include "internal/workers/claude/accounts.h"
#include "internal/workers/claude/adapter.h"
#include "internal/workers/notes.h"
#include "internal/workers/versions.h"

namespace vorn::claude {
namespace {

const std::map<std::string, std::vector<std::string>, std::less<>>& PermissionModes() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> modes = {
      {"plan", {"--permission-mode", "plan"}},
      {"edits", {"--permission-mode", "acceptEdits", "--disallowedTools", "Bash"}},
      {"auto", {"--permission-mode", "auto"}},
      {"bypass", {"--permission-mode", "bypassPermissions"}},
  };
  return modes;
}

const std::vector<std::string>& EffortLevels() {
  static const std::vector<std::string> levels = {"low", "medium", "high", "xhigh", "max"};
  return levels;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A failing secure source is as good as never seen; should it happen, the
// kernel's source is asked before the bytes are used as they are.
void FillRandom(std::array<unsigned char, 16>& buf) {
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) == 1) return;
  (void)base::SystemRandom(buf.data(), buf.size());
}

}  // namespace

const std::string_view kCompactInstruction =
    "/compact Keep what the user asked for and every decision or constraint they gave; what is done, with the "
    "files changed; what is still to do and the next step; errors hit and approaches ruled out; and the branch "
    "and pull request state.";

std::vector<std::string> PermissionArgs(std::string_view mode, std::string_view model) {
  const auto& modes = PermissionModes();
  std::string_view chosen = modes.contains(mode) ? mode : "auto";
  if (chosen == "auto" && Lower(model).find("haiku") != std::string::npos) chosen = "edits";
  return modes.find(chosen)->second;
}

std::vector<std::string> GuardSettings(const std::string& command) {
  if (command.empty()) return {};
  // Keys in sorted order at every level.
  base::JsonWriter w;
  w.BeginObject();
  w.Key("hooks");
  w.BeginObject();
  w.Key("PreToolUse");
  w.BeginArray();
  w.BeginObject();
  w.Key("hooks");
  w.BeginArray();
  w.BeginObject();
  w.Key("command");
  w.String(command);
  w.Key("timeout");
  w.Int(10);
  w.Key("type");
  w.String("command");
  w.EndObject();
  w.EndArray();
  w.Key("matcher");
  w.String("Bash");
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndObject();
  auto text = w.Take();
  if (!text) return {};  // only strings and a number: cannot fail
  return {"--settings", *text};
}

std::string ClaudeEffort(std::string_view effort) {
  const auto& levels = EffortLevels();
  if (std::find(levels.begin(), levels.end(), effort) == levels.end()) return "";
  return workers::FitEffort(effort, levels);
}

std::string Adapter::Name() const { return "claude"; }

std::string Adapter::Binary() const { return opts_.binary.empty() ? "claude" : opts_.binary; }

std::string Adapter::NewSessionID() {
  std::array<unsigned char, 16> b{};
  FillRandom(b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string id;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += fmt::format("{:02x}", b[i]);
  }
  return id;
}

std::string Adapter::ModelOf(const workers::Turn& turn) const {
  if (!turn.model.empty()) return turn.model;
  if (!opts_.model.empty()) return opts_.model;
  return "opus";
}

std::vector<std::string> Adapter::PermissionArgsOf(const workers::Turn& turn) const {
  if (PermissionModes().contains(turn.permission_mode) || opts_.permission_mode.empty()) {
    return PermissionArgs(turn.permission_mode, ModelOf(turn));
  }
  return {"--permission-mode", opts_.permission_mode};
}

bool Adapter::RunsCommands(const workers::Turn& turn) const {
  const std::vector<std::string> args = PermissionArgsOf(turn);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--disallowedTools" && args[i + 1] == "Bash") return false;
  }
  return true;
}

std::vector<std::string> Adapter::Args(const workers::Turn& turn, const cliworker::Session& session) {
  std::vector<std::string> args = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages"};
  auto add = [&](const std::vector<std::string>& more) { args.insert(args.end(), more.begin(), more.end()); };
  add(PermissionArgsOf(turn));
  if (std::string effort = ClaudeEffort(turn.effort); !effort.empty()) add({"--effort", effort});
  if (session.existing) {
    add({"--resume", session.id});
  } else if (!session.id.empty()) {
    add({"--session-id", session.id});
  }
  if (turn.chrome && !opts_.no_chrome) add({"--chrome"});
  add({"--model", ModelOf(turn)});
  if (opts_.prompt_suggestions) add({"--prompt-suggestions", "true"});
  add(GuardSettings(opts_.guard));
  return args;
}

std::string Adapter::StdinPrompt(const workers::Turn& turn) { return workers::FirstTurnPrompt(turn); }

std::vector<std::string> Adapter::Env(const workers::Turn& turn) {
  std::vector<std::string> env;
  if (!turn.account.empty()) env = AccountEnv(turn.account);
  env.emplace_back("CLAUDE_CODE_DISABLE_BACKGROUND_TASKS=1");
  if (opts_.prompt_suggestions) env.emplace_back("CLAUDE_CODE_ENABLE_PROMPT_SUGGESTION=1");
  return env;
}

std::vector<std::string> Adapter::CompactArgs(const workers::Turn& turn, const cliworker::Session& session) {
  std::vector<std::string> args = {"-p", std::string(kCompactInstruction), "--output-format", "stream-json",
                                   "--verbose"};
  for (auto& a : PermissionArgsOf(turn)) args.push_back(std::move(a));
  for (auto& a : std::vector<std::string>{"--resume", session.id, "--model", ModelOf(turn)}) {
    args.push_back(std::move(a));
  }
  return args;
}

std::vector<std::string> Adapter::InteractiveArgs(const std::string& session_id) {
  if (session_id.empty()) return {};
  return {"--resume", session_id};
}

}  // namespace vorn::claude
