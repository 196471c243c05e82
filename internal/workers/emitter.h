// Where a worker reports an agent's output while a turn runs.
//
// Calls arrive in the order the agent produced them, but on a task other
// than the caller of RunTurn (the one reading the agent's output). The
// optional extensions are separate interfaces: a worker asks for one with
// dynamic_cast before each use, and an emitter without it simply does not
// receive that kind of output.
#pragma once

#include <string>
#include <vector>

#include "internal/workers/turn.h"

namespace vorn::workers {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // A complete reply message of the agent.
  virtual void Assistant(const std::string& text) = 0;
  // A status line for the owner.
  virtual void Log(const std::string& text) = 0;
  // The agent used a tool; detail is a one-line summary.
  virtual void Tool(const std::string& name, const std::string& detail) = 0;
};

// Receives the whole partial reply so far while it streams.
class Drafter {
 public:
  virtual ~Drafter() = default;
  virtual void Draft(const std::string& text) = 0;
};

// Receives the agent's current plan.
class Planner {
 public:
  virtual ~Planner() = default;
  virtual void Plan(const std::vector<PlanStep>& steps) = 0;
};

// Receives the agent's guess of the owner's next message.
class Suggester {
 public:
  virtual ~Suggester() = default;
  virtual void Suggest(const std::string& text) = 0;
};

// Receives tools started in the background (else they arrive as Tool).
class BackgroundTooler {
 public:
  virtual ~BackgroundTooler() = default;
  virtual void BackgroundTool(const std::string& name, const std::string& detail) = 0;
};

// Receives a problem the owner should see while the turn goes on (an output
// line of the agent's that could not be read, say); without it the problem
// goes to Log.
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual void Error(const std::string& text) = 0;
};

// Told once, when the agent reports its turn's result: nothing it prints
// afterwards changes the turn's answer, although the program may take a
// while longer to exit. Called on the task that reads the agent's output,
// before it reads the next line.
class AnswerListener {
 public:
  virtual ~AnswerListener() = default;
  virtual void Answered() = 0;
};

}  // namespace vorn::workers
