/*
 * Turns the items of a terminal chat into history, reminder and status events and passes them to
 * the job's emit hook. ImportChat locates the chat, binds it, starts following it and then emits
 * its last exchange between the linked reminder and the two closing statuses. LoadHistory starts
 * from the session bound earlier and emits a longer window. Both build their parts through
 * HistoryParts, which trims and packs the items. No state is kept here: the work outside goes
 * through the callbacks in Chats and Hooks, of which emit must be set, since it is called without
 * a test.
 */
#include "internal/runner/chatimport/chatimport.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "internal/base/json.h"

namespace vorn::chatimport {
namespace {

using protocol::EventType;
using protocol::HistoryItem;
using protocol::HistoryPayload;

// The limit counts bytes of the original text and leaves out the marker, so a text of 16385 bytes
// keeps 16384 and ends slightly above the limit.
std::string Cut(const std::string& text) {
  if (text.size() <= kItemTextLimit) return text;
  return text.substr(0, kItemTextLimit) + std::string(kTrimmed);
}

// A payload that cannot be encoded gives an event with an empty payload instead of an error, so
// callers have nothing to check.
template <class T>
Event Of(EventType type, const T& payload) {
  return {type, base::ToJSON(payload).value_or("")};
}

Event Status(protocol::JobStatus status) {
  protocol::StatusPayload p;
  p.status = status;
  p.reason = std::string(kImported);
  return Of(EventType::kStatus, p);
}

// "Mar 4": the month's English abbreviation and the day, in t's own offset.
std::string ShortDate(const base::Time& t) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  // The offset is added before rounding down to days, so the date is the local one: 23:00 UTC on
  // March 4 with an offset of 3600 gives March 5.
  sys_days day = floor<days>(sys_seconds(seconds(t.unix_sec + t.offset_sec)));
  year_month_day ymd(day);
  return fmt::format("{} {}", kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<unsigned>(ymd.day()));
}

}  // namespace

std::vector<HistoryPayload> HistoryParts(const std::vector<ChatItem>& items, int64_t dropped, size_t budget) {
  std::vector<HistoryPayload> parts;
  std::vector<HistoryItem> current;
  size_t running = 0;
  for (const ChatItem& item : items) {
    std::string text = Cut(item.text);
    // Measured after the cut, so trimmed bytes do not use up the budget, and before the text is
    // moved away below.
    size_t size = text.size() + item.name.size();
    // An item of 16384 bytes without a name costs 16416. Under the default budget of 262144, 15 of
    // them take 246240 and the 16th would reach 262656, so it opens a new part. An item larger
    // than the budget still goes in, because an empty current is never flushed.
    if (running + size + kItemOverhead > budget && !current.empty()) {
      parts.push_back(HistoryPayload{.items = std::move(current)});
      // A moved-from vector has no specified content, so it is emptied before reuse.
      current.clear();
      running = 0;
    }
    current.push_back({item.kind, std::move(text), item.name});
    running += size + kItemOverhead;
  }
  if (!current.empty()) {
    parts.push_back(HistoryPayload{.items = std::move(current)});
  } else if (parts.empty()) {
    // Reached only without items, since each item leaves current filled. The empty part still
    // carries dropped to the reader.
    parts.push_back(HistoryPayload{});
  }
  // The total is known only after the split, so the parts are numbered in a second pass.
  for (size_t i = 0; i < parts.size(); ++i) {
    parts[i].part = static_cast<int64_t>(i) + 1;
    parts[i].parts = static_cast<int64_t>(parts.size());
    parts[i].dropped = dropped;
  }
  return parts;
}

std::vector<HistoryPayload> LatestParts(const std::vector<ChatItem>& items, int64_t messages) {
  // HistoryParts would give one empty part here; an import without items should show no history at
  // all.
  if (items.empty()) return {};
  int64_t shown = 0;
  // Tool items are not messages: of 10 messages with a user, a tool and an assistant item shown, 8
  // are dropped. A total below the shown count gives 0, not a negative number.
  for (const ChatItem& item : items) shown += item.kind == "user" || item.kind == "assistant";
  std::vector<HistoryPayload> parts = HistoryParts(items, std::max<int64_t>(messages - shown, 0));
  for (HistoryPayload& p : parts) p.latest = true;
  return parts;
}

std::vector<Event> LinkedEvents(const std::vector<HistoryPayload>& parts, const ChatMeta& meta) {
  protocol::ReminderPayload linked;
  linked.kind = "linked";
  linked.text = fmt::format("{} messages", meta.messages);
  if (!meta.updated.IsZero()) linked.text += ", last active " + ShortDate(meta.updated);
  std::vector<Event> events = {Of(EventType::kReminder, linked)};
  for (const HistoryPayload& part : parts) events.push_back(Of(EventType::kHistory, part));
  events.push_back(Status(protocol::JobStatus::kRunning));
  events.push_back(Status(protocol::JobStatus::kDone));
  return events;
}

std::string ImportedPreamble(std::string_view worktree, std::string_view project_folder) {
  return fmt::format(
      "[Vorn: this conversation now continues in the git worktree {}. Read and edit files only there, never in {}. "
      "You may use git and gh there as the task needs; after each turn the console commits what you left on your "
      "branch, pushes it and keeps a draft pull request for it. On the first turn that changes files, write "
      ".vorn/PR.md, once: a short title for the pull request on line 1 (your own words, imperative, at most 70 "
      "characters), an empty line, then a '## Task' section restating the task clearly in your own words (never the "
      "user's message copied) and a '## Changes' section on what changed and why; rewrite it later only when it no "
      "longer says what the whole change does. Start each final reply with a sentence that says what the turn "
      "changed: its commit is named after it. To show the user a picture, save it under .vorn/ and put "
      "![caption](.vorn/<file>.png) in your reply; the chat displays it.]\n\n",
      worktree, project_folder);
}

std::string Preamble(const protocol::Job& job, std::string_view worktree,
                     const base::Result<std::string>& project_folder) {
  // The second test also guards the dereference below: a project that did not resolve has no
  // folder to name.
  if (job.origin != protocol::kOriginTerminal || !project_folder) return "";
  return ImportedPreamble(worktree, *project_folder);
}

FolderChoice ChooseFolder(const FolderFacts& f) {
  // Without a source there is nothing to take over; an explicit mode has
  // its own checks for a job that already has a folder.
  if (f.continues_from.empty() || !f.worktree_mode.empty()) return FolderChoice::kFirstTurn;
  // A removed folder gets past this line although has_folder is false, because its record allows
  // it to be restored.
  if (!f.has_folder && !f.removed) return FolderChoice::kFirstTurn;
  if (f.removed) return FolderChoice::kOwn;  // restored as for a later turn
  // S's record names this job while the job's record does not name S yet, so the hand-over stopped
  // between the two. Once adopted_from equals continues_from, the job simply keeps its folder.
  if (f.adopted_from != f.continues_from && f.source_continued_to == f.job_id) return FolderChoice::kFinishHandOver;
  return FolderChoice::kOwn;
}

base::Status ImportChat(const Chats& chats, const Hooks& hooks, const protocol::Job& job,
                        const std::string& session_id, const std::string& worktree) {
  if (!chats.locate || !chats.bind) return base::Failf("{}", kNoChats);
  auto located = chats.locate(job.cli, session_id);
  // Nothing is bound or emitted yet, so the failed status is the only trace this import leaves.
  if (!located) {
    protocol::StatusPayload failed;
    failed.status = protocol::JobStatus::kFailed;
    failed.reason = located.error().Message();
    hooks.emit(Of(EventType::kStatus, failed));
    return base::Ok();
  }
  // A failed bind returns before the follower starts and before any event, so the job never shows
  // a chat as linked that is not.
  VORN_RETURN_IF_ERROR(chats.bind(job.cli, job.id, session_id, located->path, worktree));
  if (hooks.follow) hooks.follow(job.id, job.cli, located->path);
  std::vector<HistoryPayload> parts;
  if (chats.last_exchange) {
    auto items = chats.last_exchange(job.cli, located->path);
    if (items) {
      parts = LatestParts(*items, located->meta.messages);
    } else {
      // The chat is already bound by now, so a failed read costs only the history: parts stays
      // empty and the reminder and statuses still go out.
      hooks.log.Warn("could not read the chat's last exchange", {{"job", job.id}, {"err", items.error().Message()}});
    }
  }
  for (const Event& e : LinkedEvents(parts, located->meta)) hooks.emit(e);
  return base::Ok();
}

base::Status LoadHistory(const Chats& chats, const Hooks& hooks, const protocol::Job& job) {
  if (!chats.bound_session || !chats.history) return base::Failf("{}", kNoChats);
  std::optional<std::string> session = chats.bound_session(job.cli, job.id);
  if (!session) return base::Failf("{}", kNotLinked);
  VORN_ASSIGN_OR_RETURN(Chats::Window window, chats.history(job.cli, *session, kHistoryWindow));
  // The messages left out before the window are reported as dropped. An empty window still emits
  // one part, so the request gets an answer.
  for (const HistoryPayload& part : HistoryParts(window.items, window.earlier)) {
    hooks.emit(Of(EventType::kHistory, part));
  }
  return base::Ok();
}

}  // namespace vorn::chatimport
