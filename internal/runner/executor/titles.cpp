/*
 * Picks a job's title from what a turn leaves behind and publishes it when it differs from the
 * current one. ReportTurnTitle gathers the candidates, TurnTitle cleans and ranks them, and
 * EmitTitleIfChanged compares the winner with the title kept on the job's actor or, if there is
 * none, with the newest one in its events. A job with title_named set is left alone.
 */
#include "internal/runner/executor/titles.h"

#include <cctype>

#include "internal/base/strings.h"
#include "internal/runner/executor/actor.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/facts.h"
#include "internal/runner/executor/run.h"
#include "internal/workers/worker.h"

namespace vorn::executor {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The three keywords match in any letter case and after leading blanks; the tag must be in lower
// case.
bool IsTrailer(std::string_view line) {
  line = base::TrimSpace(line);
  const std::string upper = Upper(line);
  return upper.starts_with("QUESTION:") || upper.starts_with("SIGN-IN:") || upper.starts_with("ACTION:") ||
         line.starts_with("<next-prompt>");
}

std::string_view FirstNonEmpty(std::initializer_list<std::string_view> titles) {
  for (std::string_view t : titles) {
    if (!t.empty()) return t;
  }
  return {};
}

}  // namespace

std::string TurnTitle(const Publishing& p, std::string_view session, std::string_view prompt_text,
                      std::string_view last_reply, std::string_view pr_title, bool follow_up) {
  const std::string prompt = p.PromptTitle(prompt_text);
  const std::string reply = CleanTurnReplyTitle(p, last_reply);
  session = base::TrimSpace(session);
  pr_title = base::TrimSpace(pr_title);
  // If a follow-up's reply is "Done.", its cleaned title is empty and the prompt wins; the same
  // reply on a first turn matters only when the session and pull-request titles are empty.
  if (follow_up) return std::string(FirstNonEmpty({reply, prompt, pr_title, session}));
  return std::string(FirstNonEmpty({session, pr_title, reply, prompt}));
}

std::string CleanTurnReplyTitle(const Publishing& p, std::string_view reply) {
  reply = base::TrimSpace(reply);
  std::string kept;
  size_t start = 0;
  // The last line has no newline, so nl becomes the size and start ends one past it, which stops
  // the loop.
  while (start <= reply.size()) {
    size_t nl = reply.find('\n', start);
    if (nl == std::string_view::npos) nl = reply.size();
    const std::string_view line = reply.substr(start, nl - start);
    if (!IsTrailer(line)) {
      if (!kept.empty()) kept += "\n";
      kept += line;
    }
    start = nl + 1;
  }
  const std::string_view text = base::TrimSpace(kept);
  if (text.empty() || text == "Done." || text.starts_with("You said:") || text.starts_with("Received ")) return "";
  return p.PromptTitle(p.CommitSubject(text));
}

std::string TurnPromptText(const Launch& launch) {
  if (launch.silent) return "";
  if (!launch.queued.empty()) {
    for (auto it = launch.queued.rbegin(); it != launch.queued.rend(); ++it) {
      if (!it->browser && !base::Blank(it->text)) return it->text;
    }
    // A queue holding only browser requests or blank messages gives no title text; it does not
    // fall back to launch.prompt.
    return "";
  }
  return launch.prompt;
}

std::string LatestReportedTitle(const std::vector<protocol::JobEvent>& events, const std::string& fallback) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type != protocol::EventType::kTitle) continue;
    auto title = base::FromJSON<protocol::TitlePayload>(it->payload.bytes);
    if (title && !title->title.empty()) return title->title;
  }
  return fallback;
}

// --- The engine's side ---------------------------------------------------------

void Executor::EmitTitleIfChanged(std::string_view title, const protocol::Job& job) {
  const std::string next(base::TrimSpace(title));
  if (next.empty() || job.title_named) return;
  std::shared_ptr<Actor> actor = ActorFor(job.id);
  std::optional<std::string> current = actor->title();
  // An actor without a title yet takes the last published one, so an unchanged title is not sent
  // again.
  if (!current) current = LatestReportedTitle(Events(job.id), job.title);
  if (next == *current) return;
  actor->set_title(next);
  const protocol::TitlePayload payload{next};
  Emit(job.id, [&](int64_t seq) { return RecordEvent(job.id, seq, protocol::kEventTitle, payload); });
}

void Executor::ReportTurnTitle(const Run* run, workers::Worker& worker, const std::string& worktree,
                               const Launch& launch) {
  if (launch.job.title_named) return;
  std::string session;
  if (workers::Titler* titler = workers::TitlerOf(worker)) session = titler->SessionTitle(launch.job.id);
  const std::string pr_title = AgentNote(*publishing_, worktree, "PR.md").subject;
  // Without a run there is no reply, and the other candidates decide.
  const std::string reply = run ? run->LastReply() : std::string();
  EmitTitleIfChanged(TurnTitle(*publishing_, session, TurnPromptText(launch), reply, pr_title, !launch.first),
                     launch.job);
}

}  // namespace vorn::executor
