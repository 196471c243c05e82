// Test doubles for the command-line runner's tests: an adapter that runs
// tests/fakes/fake-agent with the steps a test gives, and an emitter that
// records what it receives.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/event.h"
#include "internal/base/files.h"
#include "internal/testutil/build_paths.h"
#include "internal/workers/cliworker/adapter.h"
#include "internal/workers/emitter.h"

namespace vorn::cliworker::testing {

inline std::string FakeAgent() { return std::string(testutil::kFakesDir) + "/fake-agent"; }

// The text of a program that stands in for a real agent program: it
// answers "--version" with version and, called any other way, ignores its
// arguments and carries out the fake-agent steps (recorded output lines
// with pauses between them, say).
inline std::string AgentScript(const std::vector<std::string>& steps, const std::string& version = "1.0.0") {
  const auto quote = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string script =
      "#!/bin/sh\n[ \"$1\" = --version ] && { echo " + quote(version) + "; exit 0; }\nexec " + quote(FakeAgent());
  for (const std::string& step : steps) script += " " + quote(step);
  return script + "\n";
}

// Reads lines of the form "<kind> <text>":
//   assistant T | result T | log T | session ID | fail T | failkind K |
//   delta T | suggest T | tool NAME DETAIL | bgtool NAME DETAIL |
//   context USED WINDOW | compacted BEFORE AFTER | plan TEXT |
//   toolid ID NAME DETAIL | tooldone [ID] | many N (N tool uses)
// Any other line is only recorded.
class FakeAdapter : public Adapter, public StdinPrompter {
 public:
  using ArgsFn = std::function<std::vector<std::string>(const workers::Turn&, const Session&)>;
  explicit FakeAdapter(ArgsFn args) : args_(std::move(args)) {}

  std::vector<std::string> Args(const workers::Turn& turn, const Session& session) override {
    std::lock_guard lock(mu_);
    turns_.push_back(turn);
    sessions_.push_back(session);
    return args_(turn, session);
  }
  std::string Binary() const override { return binary; }
  std::string Name() const override { return "fake"; }
  std::string NewSessionID() override { return new_id; }
  std::string StdinPrompt(const workers::Turn& turn) override { return turn.prompt; }

  std::vector<Output> Parse(std::string_view line) override {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    const size_t sp = line.find(' ');
    const std::string kind(line.substr(0, sp));
    const std::string rest(sp == std::string_view::npos ? "" : line.substr(sp + 1));
    auto two = [&] {
      const size_t at = rest.find(' ');
      return std::pair<std::string, std::string>(rest.substr(0, at),
                                                 at == std::string::npos ? "" : rest.substr(at + 1));
    };
    if (kind == "assistant") return {{.kind = OutputKind::kAssistant, .text = rest}};
    if (kind == "result") return {{.kind = OutputKind::kResult, .text = rest}};
    if (kind == "log") return {{.kind = OutputKind::kLog, .text = rest}};
    if (kind == "session") return {{.kind = OutputKind::kSession, .text = rest}};
    if (kind == "fail") return {{.kind = OutputKind::kFailure, .text = rest}};
    if (kind == "failkind") {
      return {{.kind = OutputKind::kFailureKind, .failure = workers::ParseFailureKind(rest).value()}};
    }
    if (kind == "delta") return {{.kind = OutputKind::kDelta, .text = rest}};
    if (kind == "suggest") return {{.kind = OutputKind::kSuggestion, .text = rest}};
    if (kind == "tool" || kind == "bgtool") {
      auto [name, detail] = two();
      return {{.kind = OutputKind::kTool, .name = name, .text = detail, .background = kind == "bgtool"}};
    }
    if (kind == "context" || kind == "compacted") {
      auto [a, b] = two();
      if (kind == "context") return {{.kind = OutputKind::kContext, .tokens = std::stoll(a), .window = std::stoll(b)}};
      return {{.kind = OutputKind::kCompacted, .tokens = std::stoll(b), .before = std::stoll(a)}};
    }
    if (kind == "plan") return {{.kind = OutputKind::kPlan, .plan = {{rest, "in_progress"}}}};
    if (kind == "toolid") {
      auto [id, tool] = two();
      const size_t at = tool.find(' ');
      return {{.kind = OutputKind::kTool,
               .name = tool.substr(0, at),
               .text = at == std::string::npos ? "" : tool.substr(at + 1),
               .id = id}};
    }
    if (kind == "tooldone") return {{.kind = OutputKind::kToolDone, .id = rest}};
    if (kind == "many") return std::vector<Output>(std::stoul(rest), {.kind = OutputKind::kTool, .name = "Read"});
    return {};
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<workers::Turn> turns() const {
    std::lock_guard lock(mu_);
    return turns_;
  }
  std::vector<Session> sessions() const {
    std::lock_guard lock(mu_);
    return sessions_;
  }

  std::string new_id;
  std::string binary = FakeAgent();

 private:
  ArgsFn args_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<workers::Turn> turns_;
  std::vector<Session> sessions_;
};

// Records every call as "<kind>:<text>" ("tool:<name>|<detail>").
class RecordingEmitter : public workers::Emitter,
                         public workers::Drafter,
                         public workers::Planner,
                         public workers::Suggester,
                         public workers::BackgroundTooler,
                         public workers::ErrorReporter {
 public:
  void Assistant(const std::string& text) override { Add("assistant:" + text); }
  void Log(const std::string& text) override { Add("log:" + text); }
  void Tool(const std::string& name, const std::string& detail) override { Add("tool:" + name + "|" + detail); }
  void Draft(const std::string& text) override { Add("draft:" + text); }
  // The first step and, past one, how many there are.
  void Plan(const std::vector<workers::PlanStep>& steps) override {
    Add("plan:" + steps.at(0).text + (steps.size() > 1 ? " (of " + std::to_string(steps.size()) + ")" : ""));
  }
  void Suggest(const std::string& text) override { Add("suggest:" + text); }
  void Error(const std::string& text) override { Add("error:" + text); }
  void BackgroundTool(const std::string& name, const std::string& detail) override {
    Add("bgtool:" + name + "|" + detail);
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Closed when an event equal to text arrives.
  base::Event When(const std::string& text) {
    std::lock_guard lock(mu_);
    base::Event e;
    for (const auto& ev : events_) {
      if (ev == text) e.Close();
    }
    waits_.emplace_back(text, e);
    return e;
  }

 protected:
  void Add(std::string ev) {
    std::lock_guard lock(mu_);
    for (auto& [text, e] : waits_) {
      if (text == ev) e.Close();
    }
    events_.push_back(std::move(ev));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::pair<std::string, base::Event>> waits_;
};

// The processes of a group that have not ended (zombies count as ended).
inline std::vector<pid_t> LiveMembers(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = base::ReadFile(entry.path() / "stat");
    if (!stat) continue;
    // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
    std::istringstream rest(stat->substr(stat->rfind(')') + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Waits (up to a generous deadline) until no process of the group is left.
inline bool GroupGone(pid_t pgid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!LiveMembers(pgid).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no event tells of a death
  }
  return true;
}

}  // namespace vorn::cliworker::testing
