/*
 * Records a checkpoint before a turn and, on a rewind, brings files and conversation back to the
 * same point. CheckpointTurn extends the list on disk; RunRewind picks an entry from it, restores
 * the files, shortens the list, and restarts the agent with the summary RewindTranscript builds
 * from the job's events. The events must be in ascending order, because the transcript code stops
 * or cuts at the first number that reaches a bound.
 */
#include "internal/runner/checkpoint/rewind.h"

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/runner/checkpoint/checkpoint.h"

namespace vorn::checkpoint {
namespace {

using protocol::EventType;
using protocol::JobEvent;

// Gives nothing when the payload does not parse, so callers pass over that event instead of
// failing the whole rewind.
std::optional<std::string> TextOf(const JobEvent& e) {
  auto payload = base::FromJSON<protocol::TextPayload>(e.payload.bytes);
  if (!payload) return std::nullopt;
  return std::move(payload->text);
}

// Drops the first event numbered at least seq and everything after it.
void DropFrom(std::vector<const JobEvent*>& events, int64_t seq) {
  // With events 1, 2, 7, 8 and seq 7 the loop stops at index 2 and keeps 1 and 2. Without a match
  // the list stays as it is.
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i]->seq >= seq) {
      events.resize(i);
      return;
    }
  }
}

// The last limit bytes of s, starting at a whole UTF-8 character.
std::string_view Tail(std::string_view s, size_t limit) {
  // limit must not exceed s.size(), or the unsigned subtraction wraps; the caller checks this
  // first. Bytes of the form 10xxxxxx continue a character, so the loop steps past them and the
  // result may be slightly shorter than limit.
  size_t start = s.size() - limit;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

}  // namespace

void CheckpointTurn(const base::Context& ctx, const base::Logger& log, const std::string& job_id,
                    const std::string& worktree, int64_t after_seq) {
  // The lambda gives the early returns of the macros one place to end up, where the failure is
  // logged. If Load fails, Save is not reached, so an unreadable list is not overwritten.
  auto step = [&]() -> base::Status {
    VORN_ASSIGN_OR_RETURN(Checkpoint cp, Take(ctx, worktree, after_seq));
    VORN_ASSIGN_OR_RETURN(std::vector<Checkpoint> list, Load(worktree));
    list.push_back(std::move(cp));
    return Save(worktree, list);
  };
  if (base::Status st = step(); !st) log.Warn(kCheckpointWarning, {{"job", job_id}, {"err", st}});
}

std::string MessageText(std::string_view prompt, const std::vector<JobEvent>& events, int64_t seq) {
  if (seq == 0) return std::string(prompt);
  for (const JobEvent& e : events) {
    if (e.seq != seq || e.type != EventType::kUser) continue;
    if (auto text = TextOf(e)) return *text;
  }
  return "";
}

std::string RewindTranscript(std::string_view prompt, const std::vector<JobEvent>& events, int64_t to, int64_t before) {
  std::vector<const JobEvent*> collected;
  // The prompt is message 0 and has no entry in events, so a flag tracks whether an earlier rewind
  // removed it.
  bool prompt_included = true;
  for (const JobEvent& e : events) {
    if (e.seq >= before) break;
    if (e.type != EventType::kRewound) {
      collected.push_back(&e);
      continue;
    }
    auto rewound = base::FromJSON<protocol::RewoundPayload>(e.payload.bytes);
    if (!rewound) continue;
    if (rewound->to != 0) {
      DropFrom(collected, rewound->to);
    } else {
      collected.clear();
      prompt_included = false;
    }
  }
  std::vector<std::string> lines;
  std::string_view trimmed_prompt = base::TrimSpace(prompt);
  if (prompt_included && to > 0 && !trimmed_prompt.empty()) lines.push_back("User: " + std::string(trimmed_prompt));
  for (const JobEvent* e : collected) {
    // User messages count only below to, but assistant text counts up to before. With to 4 and
    // before 6, an answer numbered 5 stays because it came before the checkpoint, while message 4
    // itself is left out.
    bool user = e->type == EventType::kUser && e->seq < to;
    bool assistant = e->type == EventType::kAssistant;
    if (!user && !assistant) continue;
    auto text = TextOf(*e);
    if (!text) continue;
    std::string_view t = base::TrimSpace(*text);
    if (t.empty()) continue;
    lines.push_back((user ? "User: " : "Assistant: ") + std::string(t));
  }
  if (to == 0 || lines.empty()) return "";
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += lines[i];
  }
  // The front is cut so that the latest exchanges survive. The limit covers the joined text only;
  // the ellipsis and the introduction come on top.
  if (joined.size() > kTranscriptLimit) joined = "…" + std::string(Tail(joined, kTranscriptLimit));
  return "The conversation was rewound to before the user's next message. What was said before it:\n\n" + joined;
}

RewindResult RunRewind(const base::Context& ctx, const RewindRequest& req, const RewindHooks& hooks) {
  // Checked before anything is touched, so this refusal leaves files and list unchanged.
  if (!hooks.start_over) {
    hooks.error(req.cli + " cannot rewind its conversation");
    return RewindResult::kRefused;
  }
  auto list = Load(req.worktree);
  if (!list) {
    hooks.error("could not read this session's checkpoints: " + list.error().Message());
    return RewindResult::kRefused;
  }
  std::optional<Checkpoint> cp = For(*list, req.to);
  if (!cp) {
    hooks.error(kTooEarly);
    return RewindResult::kRefused;
  }
  if (base::Status st = Restore(ctx, req.worktree, *cp); !st) {
    if (!ctx.Err()) return RewindResult::kStopped;
    hooks.error("could not put the files back: " + st.error().Message());
    return RewindResult::kRefused;
  }
  // The restored checkpoint is dropped too: a rewind to 9 over 3, 8 and 12 restores 12 and keeps 3
  // and 8. The files are already back, so a failure here is only logged.
  if (base::Status st = Save(req.worktree, Before(*list, cp->after_seq)); !st) {
    hooks.log.Warn("could not drop the undone checkpoints", {{"job", req.job_id}, {"err", st}});
  }
  std::vector<JobEvent> events = hooks.events ? hooks.events() : std::vector<JobEvent>{};
  // The summary ends at the checkpoint's number, not at req.to, so that it matches the restored
  // files.
  std::string summary = RewindTranscript(req.prompt, events, req.to, cp->after_seq);
  if (base::Status st = hooks.start_over(summary); !st) {
    hooks.error("the files are back, but the agent's conversation could not be rewound: " + st.error().Message());
    return RewindResult::kRefused;
  }
  // Sent only once the new conversation has started, since later transcripts treat this event as
  // proof that the earlier messages were undone.
  hooks.rewound(protocol::RewoundPayload{req.to, MessageText(req.prompt, events, req.to)});
  return RewindResult::kSucceeded;
}

}  // namespace vorn::checkpoint
