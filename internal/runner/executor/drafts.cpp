#include "internal/runner/executor/drafts.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/notesfolder/notesfolder.h"
#include "internal/plugins/digest.h"
#include "internal/plugins/manifest.h"
#include "internal/plugins/policy.h"
#include "internal/runner/executor/events.h"
#include "internal/runner/executor/executor.h"

namespace vorn::executor {
namespace {

// The name of a notes file inside the notes folder: ".vorn/x.json" -> "x.json".
std::string_view NoteName(std::string_view file) { return file.substr(notesfolder::kName.size() + 1); }

// A notes file as the reports judge it: its content cut one byte past the
// limit (enough to tell it is too large, and the agent's file never fills
// memory) and the digest of the whole file, taken while streaming it.
struct Note {
  std::string head;
  std::string digest;
};

// None when the file cannot be read (normally: it is not there), which the
// reports treat as absent.
std::optional<Note> ReadNote(const std::string& worktree, std::string_view file, size_t limit) {
  plugins::SHA256Digester digest;
  auto head =
      notesfolder::Read(worktree, NoteName(file), limit + 1, [&](std::string_view piece) { digest.Update(piece); });
  if (!head) return std::nullopt;
  return Note{std::move(*head), digest.Digest()};
}

// The payload judged from the note's head, with the digest of the whole
// file: a change past the head of an oversized file is still a change.
template <class Payload>
Payload WithDigest(Payload p, const Note& note) {
  p.digest = note.digest;
  return p;
}

std::string NotJSON(const base::Error& err) { return "it is not JSON: " + err.Message(); }

std::string ExpectedAction(std::string_view file) {
  auto it = std::ranges::find(kDraftFiles, file, &DraftFile::file);
  return it == kDraftFiles.end() ? std::string() : std::string(it->action);
}

template <class T>
void EmitRecord(Executor& e, const std::string& job_id, protocol::EventType type, const T& payload) {
  e.Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, type, payload); });
}

}  // namespace

base::Status validDraft(std::string_view action, const protocol::PluginManifest& manifest) {
  VORN_RETURN_IF_ERROR(plugins::ValidateManifest(manifest));
  const std::string& got = manifest.extensions.vorn.action;
  if (got != action) return base::Failf("its action is {}, not {}", got, action);
  return base::Ok();
}

protocol::PluginDraftPayload PluginDraft(std::string_view file, std::string_view bytes,
                                         const protocol::PluginPolicy& policy) {
  protocol::PluginDraftPayload p{.file = std::string(file), .digest = plugins::SHA256Digest(bytes)};
  if (bytes.size() > kMaxPluginDraftBytes) {
    p.error = "the plugin is larger than 16 KiB";
    return p;
  }
  auto manifest = base::FromJSON<protocol::PluginManifest>(bytes);
  if (!manifest) {
    p.error = NotJSON(manifest.error());
    return p;
  }
  p.manifest = std::move(*manifest);
  if (auto valid = validDraft(ExpectedAction(file), *p.manifest); !valid) {
    p.error = valid.error().Message();
    return p;
  }
  if (auto allowed = plugins::CheckPluginPolicy(policy, *p.manifest); !allowed) p.blocked = allowed.error().Message();
  return p;
}

std::string LatestDraftDigest(const std::vector<protocol::JobEvent>& events, std::string_view file) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type != protocol::EventType::kPluginDraft) continue;
    auto draft = base::FromJSON<protocol::PluginDraftPayload>(it->payload.bytes);
    if (draft && draft->file == file) return draft->digest;
  }
  return "";
}

protocol::BacklogImportPayload BacklogImport(std::string_view bytes) {
  protocol::BacklogImportPayload p{.digest = plugins::SHA256Digest(bytes)};
  if (bytes.size() > kMaxBacklogBytes) {
    p.error = "the task list is larger than 512 KiB";
    return p;
  }
  auto body = base::FromJSON<protocol::BacklogImportFileBody>(bytes);
  if (!body) {
    p.error = NotJSON(body.error());
    return p;
  }
  p.body = std::move(*body);
  const auto& items = p.body.items;
  std::span<const protocol::ImportedTask> tasks;
  if (items) tasks = *items;
  if (auto valid = protocol::ValidateBacklogImport(p.body.source, p.body.label, tasks); !valid) {
    p.error = valid.error().Message();
  }
  return p;
}

std::string LatestBacklogImportDigest(const std::vector<protocol::JobEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type != protocol::EventType::kBacklogImport) continue;
    if (auto backlog = base::FromJSON<protocol::BacklogImportPayload>(it->payload.bytes)) return backlog->digest;
  }
  return "";
}

protocol::TriagePayload ReadTriage(std::string_view bytes) {
  protocol::TriagePayload p{.digest = plugins::SHA256Digest(bytes)};
  if (bytes.size() > kMaxTriageBytes) {
    p.error = "the triage file is larger than 128 KiB";
    return p;
  }
  auto body = base::FromJSON<protocol::TriageFileBody>(bytes);
  if (!body) {
    p.error = NotJSON(body.error());
    return p;
  }
  p.body = std::move(*body);
  std::span<const protocol::TriageResult> results;
  if (p.body.results) results = *p.body.results;
  if (auto valid = protocol::ValidateTriage(results); !valid) p.error = valid.error().Message();
  return p;
}

void ReportPluginDrafts(Executor& e, const std::string& job_id, const std::string& worktree) {
  std::optional<std::vector<protocol::JobEvent>> events;  // read once, when a draft is there
  for (const DraftFile& draft : kDraftFiles) {
    auto note = ReadNote(worktree, draft.file, kMaxPluginDraftBytes);
    if (!note) continue;
    auto payload = WithDigest(PluginDraft(draft.file, note->head, e.Config().Policy()), *note);
    if (!events) events = e.Events(job_id);
    if (LatestDraftDigest(*events, draft.file) == payload.digest) continue;
    EmitRecord(e, job_id, protocol::EventType::kPluginDraft, payload);
  }
}

void ReportBacklogImport(Executor& e, const std::string& job_id, const std::string& worktree) {
  auto note = ReadNote(worktree, kBacklogFile, kMaxBacklogBytes);
  if (!note) return;
  auto payload = WithDigest(BacklogImport(note->head), *note);
  if (LatestBacklogImportDigest(e.Events(job_id)) == payload.digest) return;
  EmitRecord(e, job_id, protocol::EventType::kBacklogImport, payload);
}

void ReportTriage(Executor& e, const std::string& job_id, const std::string& worktree) {
  auto note = ReadNote(worktree, kTriageFile, kMaxTriageBytes);
  if (!note) return;
  EmitRecord(e, job_id, protocol::EventType::kTriage, WithDigest(ReadTriage(note->head), *note));
  // A triage is sent once; a file left behind would only be sent again.
  (void)notesfolder::Remove(worktree, NoteName(kTriageFile));
}

}  // namespace vorn::executor
