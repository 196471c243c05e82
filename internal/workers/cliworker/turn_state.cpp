#include "internal/workers/cliworker/turn_state.h"

#include "internal/base/strings.h"
#include "internal/workers/cliworker/text.h"
#include "internal/workers/suggestion.h"
#include "internal/workers/trailers.h"

namespace vorn::cliworker {

void TurnState::Apply(const Output& out, workers::Emitter& emitter) {
  switch (out.kind) {
    case OutputKind::kAssistant: {
      workers::SplitText split = workers::SplitSuggestion(out.text);
      last_assistant_ = split.visible;
      draft_.clear();
      emitter.Assistant(split.visible);
      Suggest(split.suggestion, emitter);
      break;
    }
    case OutputKind::kTool: {
      draft_.clear();
      auto* bg = dynamic_cast<workers::BackgroundTooler*>(&emitter);
      if (bg != nullptr && out.background) {
        bg->BackgroundTool(out.name, out.text);
      } else {
        emitter.Tool(out.name, out.text);
      }
      break;
    }
    case OutputKind::kLog:
      if (out.text == last_log_) break;
      last_log_ = out.text;
      emitter.Log(out.text);
      break;
    case OutputKind::kSession:
    case OutputKind::kToolDone:
      break;
    case OutputKind::kResult: {
      completed_ = true;
      workers::SplitText split = workers::SplitSuggestion(out.text);
      final_text_ = split.visible;
      Suggest(split.suggestion, emitter);
      break;
    }
    case OutputKind::kFailure:
      failure_ = out.text;
      if (out.failure != workers::FailureKind::kNone) failure_kind_ = out.failure;
      break;
    case OutputKind::kContext:
      if (out.tokens > 0) context_.used_tokens = out.tokens;
      if (out.window > 0) context_.window_tokens = out.window;
      break;
    case OutputKind::kCompacted:
      compacted_ = workers::Compaction{out.before, out.tokens};
      context_.used_tokens = out.tokens;
      break;
    case OutputKind::kPlan:
      if (auto* p = dynamic_cast<workers::Planner*>(&emitter)) p->Plan(out.plan);
      break;
    case OutputKind::kDelta:
      draft_ += out.text;
      if (auto* d = dynamic_cast<workers::Drafter*>(&emitter)) d->Draft(workers::HideSuggestion(draft_));
      break;
    case OutputKind::kFailureKind:
      failure_kind_ = out.failure;
      break;
    case OutputKind::kSuggestion:
      Suggest(workers::CleanSuggestion(out.text), emitter);
      break;
  }
}

void TurnState::Suggest(const std::string& suggestion, workers::Emitter& emitter) {
  if (suggestion.empty() || suggestion == suggestion_) return;
  suggestion_ = suggestion;
  if (auto* s = dynamic_cast<workers::Suggester*>(&emitter)) s->Suggest(suggestion);
}

base::Result<workers::Outcome> TurnState::Decide(const std::string& stderr_tail, const base::Status& process) const {
  if (!failure_.empty()) return base::Fail(base::Error(failure_));
  if (completed_) {
    return workers::OutcomeOfReply(!base::Blank(final_text_) ? final_text_ : last_assistant_);
  }
  std::string best = LastLine(stderr_tail);
  if (base::Blank(best)) best = base::TrimSpace(last_log_);
  if (base::Blank(best) && !process) best = base::TrimSpace(process.error().Message());
  if (base::Blank(best)) best = "the CLI exited without finishing the turn";
  return base::Fail(base::Error("cli failed: " + best));
}

}  // namespace vorn::cliworker
