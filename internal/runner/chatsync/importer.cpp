/*
 * Wraps a shared catalog in the table of functions that the job engine calls for local chats. Each
 * call goes to the catalog or the transcript parser, and the localchats records that come back are
 * converted to chatimport's own types. Errors from the catalog pass through unchanged.
 */
#include "internal/runner/chatsync/importer.h"

#include <utility>

#include "internal/runner/localchats/transcript.h"

namespace vorn::chatsync {
namespace {

// Keeps order and number of the items; the kind crosses over as its name, so the engine does not
// depend on the localchats enum.
std::vector<chatimport::ChatItem> ChatItems(const std::vector<localchats::Item>& items) {
  std::vector<chatimport::ChatItem> out;
  out.reserve(items.size());
  for (const localchats::Item& item : items) {
    out.push_back({std::string(localchats::KindName(item.kind)), item.text, item.name});
  }
  return out;
}

chatimport::ChatMeta MetaOf(const localchats::Meta& meta) { return {meta.messages, meta.updated}; }

}  // namespace

// Each function that needs the catalog holds its own shared_ptr, so the catalog lives at least as
// long as any copy of one of them.
chatimport::Chats ImporterOf(std::shared_ptr<Catalog> catalog) {
  chatimport::Chats chats;
  if (!catalog) return chats;
  chats.locate = [catalog](const std::string& agent,
                           const std::string& session_id) -> base::Result<chatimport::Chats::Located> {
    VORN_ASSIGN_OR_RETURN(localchats::Located located, catalog->Locate(agent, session_id));
    return chatimport::Chats::Located{MetaOf(located.meta), std::move(located.path)};
  };
  chats.bind = [catalog](const std::string& agent, const std::string& job_id, const std::string& session_id,
                         const std::string& path, const std::string& worktree) {
    return catalog->Bind(agent, job_id, session_id, path, worktree);
  };
  chats.bound_session = [catalog](const std::string& agent, const std::string& job_id) {
    return catalog->BoundSession(agent, job_id);
  };
  chats.history = [catalog](const std::string& agent, const std::string& session_id,
                            int64_t n) -> base::Result<chatimport::Chats::Window> {
    // The whole transcript is read on every call and cut to a window of n afterwards, so a small n
    // does not make the read cheaper.
    VORN_ASSIGN_OR_RETURN(localchats::ChatTranscript transcript, catalog->Transcript(agent, session_id));
    localchats::ChatWindow window = localchats::Window(transcript.items, n);
    return chatimport::Chats::Window{ChatItems(window.items), window.earlier};
  };
  chats.last_exchange = [catalog](const std::string& agent,
                                  const std::string& path) -> base::Result<std::vector<chatimport::ChatItem>> {
    VORN_ASSIGN_OR_RETURN(std::vector<localchats::Item> items, catalog->LastExchange(agent, path));
    return ChatItems(items);
  };
  // Works on the lines it is given alone, so it captures no catalog.
  chats.parse = [](const std::string& agent, std::string_view lines) {
    return ChatItems(localchats::ParseTail(agent, lines, true));
  };
  return chats;
}

}  // namespace vorn::chatsync
