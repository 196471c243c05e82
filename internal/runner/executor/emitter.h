// The turn emitter: where an agent's output, and the delivery steps around
// a turn, become the job's numbered events, and where partial reply text
// streams as drafts (unnumbered, unstored, at most one offer every 100 ms).
// It is also where a send-now takes effect: the agent's next reply or tool
// step interrupts the run instead of being shown.
//
// The worker calls it from its output-reading task, one call at a time; the
// run's own task may call Log, ToolStep and Settle at other times.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/event.h"
#include "internal/workers/emitter.h"

namespace vorn::replyimages {
class Shower;
}

namespace vorn::executor {

class Executor;
class Run;

class TurnEmitter final : public workers::Emitter,
                          public workers::Drafter,
                          public workers::Planner,
                          public workers::Suggester,
                          public workers::BackgroundTooler,
                          public workers::ErrorReporter,
                          public workers::AnswerListener {
 public:
  // run may be null: no interruption points, no reply remembered.
  // worktree empty: no pictures are shown.
  TurnEmitter(Executor& e, std::string job_id, std::shared_ptr<Run> run, std::string worktree);
  // Waits for the pictures still being shown.
  ~TurnEmitter() override;

  void Assistant(const std::string& text) override;
  void Log(const std::string& text) override;
  void Tool(const std::string& name, const std::string& detail) override;
  void BackgroundTool(const std::string& name, const std::string& detail) override;
  void Plan(const std::vector<workers::PlanStep>& steps) override;
  void Suggest(const std::string& text) override;
  void Error(const std::string& text) override;
  void Draft(const std::string& text) override;
  // Notes the answer in the journal (Executor::NoteAnswered) once, when the
  // emitter reports answers (an agent turn's): from then on a restart
  // finishes the turn without running the agent again.
  void Answered() override;

  // Makes Answered note: only an agent turn's answer ends what a restart
  // would otherwise run the agent again for.
  void ReportAnswers() { report_answers_ = true; }

  // The common body of Tool and BackgroundTool; the delivery steps report
  // their git and gh steps through it.
  void ToolStep(const std::string& name, const std::string& detail, bool background);
  // The "log" event without waiting for pictures.
  void LogNow(const std::string& text);
  // The run the turn belongs to; null for none.
  Run* run() const { return run_.get(); }
  // Waits until the latest batch of pictures has been shown.
  void Settle();
  // Shows the pictures a reply names, after its event, without waiting.
  void ShowImages(const std::string& text);

 private:
  bool Interrupt();

  Executor& e_;
  const std::string job_id_;
  const std::shared_ptr<Run> run_;
  const std::string worktree_;
  bool report_answers_ = false;  // set before the worker runs
  std::atomic<bool> answered_{false};

  // The reply-draft stream; touched only by Draft.
  struct DraftState {
    int64_t after_seq = 0;
    std::string sent;
    std::optional<std::chrono::steady_clock::time_point> at;
  } drafts_;

  // Last: its picture tasks use the members above until it is gone.
  std::unique_ptr<replyimages::Shower> shower_;
};

}  // namespace vorn::executor
