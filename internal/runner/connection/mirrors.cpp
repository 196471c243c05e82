// The snapshot mirrors, the previews and load senders and the draft pump:
// the tasks that keep the console's picture of the machine current.
#include <functional>
#include <map>
#include <string>

#include "internal/base/defer.h"
#include "internal/base/ticker.h"
#include "internal/chatcrypto/binding.h"
#include "internal/chatcrypto/sealed_events.h"
#include "internal/runner/connection/internal.h"

namespace vorn::connection {
namespace {

// One mirror: sends frame with wrap(current) whenever the snapshot differs
// from the last one sent, looking on every tick and every raise of the
// change signal.
template <class T>
struct Mirrored {
  std::string_view name;
  std::string_view frame;
  std::function<T()> read;
  std::function<bool(const T&, const T&)> same;
  std::function<base::Result<std::string>(const T&)> wrap;  // the frame's data, encoded
};

template <class T>
void Mirror(const Link& link, T last, const Mirrored<T>& m) {
  base::Ticker ticks(link.ticks(), link.opts.timing.mirror_tick);
  // The signal's event is taken before each look, so a raise during the look
  // is seen at the next wait.
  base::Event changed = link.opts.changed.NextNotify();
  for (;;) {
    const base::Event events[] = {changed, link.ctx.Done()};
    const auto got = ticks.Wait(events);
    if (got == 1) return;
    if (got == 0) changed = link.opts.changed.NextNotify();
    T current = m.read();
    if (m.same(last, current)) continue;
    auto data = m.wrap(current);
    auto bytes = data ? protocol::EncodeRaw(m.frame, std::move(*data)) : base::Fail(data.error());
    if (!bytes || !WriteMessage(link.ctx, link.conn, link.opts.timing.write_limit, std::move(*bytes))) {
      link.Cancel();
      return;
    }
    link.log().Info(fmt::format("sent updated {} to relay", m.name));
    last = std::move(current);
  }
}

template <class T>
bool DeepEqual(const T& a, const T& b) {
  return a == b;
}

// Sends produce() every interval, the first time at once; nothing for a tick
// when it answers nothing.
template <class T>
void Periodically(const Link& link, base::Duration interval, std::string_view frame,
                  const std::function<std::optional<T>()>& produce) {
  base::Ticker ticks(link.ticks(), interval, base::Duration::zero());
  const base::Event done[] = {link.ctx.Done()};
  while (!ticks.Wait(done)) {
    auto value = produce();
    if (value && !Send(link, frame, *value)) {
      link.Cancel();
      return;
    }
  }
}

}  // namespace

bool SameAgents(const std::vector<protocol::Agent>& a, const std::vector<protocol::Agent>& b) {
  if (a.empty() && b.empty()) return true;
  return a == b;
}

bool SameChats(const std::optional<std::vector<protocol::LocalChat>>& a,
               const std::optional<std::vector<protocol::LocalChat>>& b) {
  if (a && b) return *a == *b;
  return !a && !b;
}

void MirrorAgents(const Link& link, std::vector<protocol::Agent> last) {
  // An absent catalog is nothing to report: it counts as no change.
  using Agents = std::optional<std::vector<protocol::Agent>>;
  Snapshots& snapshots = *link.opts.snapshots;
  Mirror<Agents>(link, std::move(last),
                 {"agents", protocol::kFrameRunnerAgents, [&snapshots] { return snapshots.Agents(); },
                  [](const Agents& a, const Agents& b) { return !b || (a && SameAgents(*a, *b)); },
                  [](const Agents& agents) { return base::ToJSON(protocol::RunnerAgents{*agents}); }});
}

void MirrorRepos(const Link& link) {
  using Repos = std::optional<protocol::RunnerRepos>;
  Snapshots& snapshots = *link.opts.snapshots;
  Mirror<Repos>(link, std::nullopt,
                {"repos", protocol::kFrameRunnerRepos, [&snapshots] { return snapshots.Repos(); },
                 DeepEqual<Repos>, [](const Repos& repos) { return base::ToJSON(repos); }});
}

namespace {

// The report less the times its parts were last read.
protocol::RunnerSetup WithoutReadTimes(protocol::RunnerSetup s) {
  for (protocol::ProjectRelease& r : s.projects) {
    r.checked_at = {};
    if (r.latest && r.latest->ci) r.latest->ci->checked_at = {};
  }
  for (protocol::ProjectPullRequests& p : s.pull_requests) p.checked_at = {};
  if (s.worktrees) {
    s.worktrees->sampled_at = {};
    if (s.worktrees->items) {
      for (protocol::WorktreeInfo& w : *s.worktrees->items) w.inspected_at = {};
    }
  }
  return s;
}

}  // namespace

bool SameSetup(const std::optional<protocol::RunnerSetup>& a, const std::optional<protocol::RunnerSetup>& b) {
  if (!a || !b) return !a && !b;
  return WithoutReadTimes(*a) == WithoutReadTimes(*b);
}

void MirrorSetup(const Link& link, std::optional<protocol::RunnerSetup> last) {
  // On a machine that is not paired the report goes out plain and nothing
  // was sent at connect. A paired machine seals it with this connection's
  // control nonce; one that cannot be sealed goes out as null and still
  // counts as sent, so nothing more is sent until it changes.
  using Setup = std::optional<protocol::RunnerSetup>;
  const Options& o = link.opts;
  auto wrap = [&link](const Setup& setup) -> base::Result<std::string> {
    const Options& o = link.opts;
    if (!o.chat_key) return base::ToJSON(setup);
    auto sealed = chatcrypto::SealSetup(*o.chat_key, o.runner_id, link.paired->control_nonce, setup);
    if (sealed) return base::ToJSON(*sealed);
    link.log().Error("could not encrypt setup report");
    return std::string("null");
  };
  Mirror<Setup>(link, std::move(last),
                {"setup", protocol::kFrameRunnerSetup, [&o] { return PrivateSetupSnapshot(o); }, SameSetup, wrap});
}

void MirrorChats(const Link& link) {
  using Chats = std::optional<std::vector<protocol::LocalChat>>;
  Snapshots& snapshots = *link.opts.snapshots;
  // The owner's local chats are chat content: a paired machine never tells
  // the relay about them, whatever the snapshot holds.
  const bool paired = link.opts.chat_key != nullptr;
  auto read = [&snapshots, paired]() -> Chats {
    if (paired) return std::vector<protocol::LocalChat>{};
    return snapshots.Chats();
  };
  Mirror<Chats>(link, std::nullopt,
                {"chats", protocol::kFrameRunnerChats, read, SameChats,
                 [](const Chats& chats) { return base::ToJSON(protocol::RunnerChats{chats}); }});
}

void MirrorReadiness(const Link& link, std::optional<protocol::Readiness> last) {
  using Report = std::optional<protocol::Readiness>;
  Snapshots& snapshots = *link.opts.snapshots;
  // An absent report is never sent: it counts as no change.
  Mirror<Report>(link, std::move(last),
                 {"readiness", protocol::kFrameRunnerReadiness, [&snapshots] { return snapshots.Readiness(); },
                  [](const Report& a, const Report& b) { return !b || protocol::SameChecks(a, b); },
                  [](const Report& r) { return base::ToJSON(protocol::RunnerReadiness{*r}); }});
}

void SendPreviews(const Link& link) {
  Snapshots& snapshots = *link.opts.snapshots;
  Periodically<protocol::RunnerPreviews>(link, link.opts.timing.previews_tick, protocol::kFrameRunnerPreviews,
                                         [&snapshots] { return snapshots.Previews(); });
}

void SendLoad(const Link& link) {
  Snapshots& snapshots = *link.opts.snapshots;
  Periodically<protocol::RunnerLoad>(link, link.opts.timing.load_tick, protocol::kFrameRunnerLoad,
                                     [&snapshots] { return snapshots.Load(); });
}

bool Drafts::Offer(const protocol::JobDraft& draft) {
  if (pumps_.load() == 0) return false;
  return queue_.Put(draft);
}

std::shared_ptr<Drafts> NewDrafts(size_t capacity) { return std::make_shared<Drafts>(capacity); }

namespace {

// The replies a paired machine's draft pump accumulates, by job: each sealed
// draft carries the whole reply so far, never a fragment the relay could
// piece together.
class SealedDrafts {
 public:
  // The draft to seal and send for draft, or nothing when it is dropped: a
  // gap, a fragment of another reply, or a reply grown past the limit.
  std::optional<protocol::JobDraft> Accumulate(const protocol::JobDraft& draft) {
    protocol::JobDraft* entry = nullptr;
    if (draft.offset == 0) {
      entry = &(jobs_[draft.job_id] = draft);
    } else {
      auto it = jobs_.find(draft.job_id);
      if (it == jobs_.end() || it->second.after_seq != draft.after_seq ||
          static_cast<int64_t>(it->second.text.size()) != draft.offset) {
        return std::nullopt;
      }
      // A reply past the limit stays as it is: its later fragments are
      // dropped until a new reply starts at offset 0, and it grows no more.
      if (it->second.text.size() > kMaxSealedDraft) return std::nullopt;
      it->second.text += draft.text;
      entry = &it->second;
    }
    const protocol::JobDraft whole = *entry;
    if (jobs_.size() > kSealedDraftJobs) DropOtherThan(draft.job_id);
    if (whole.text.size() > kMaxSealedDraft) return std::nullopt;
    return whole;
  }

 private:
  void DropOtherThan(const std::string& job_id) {
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (it->first != job_id) {
        jobs_.erase(it);
        return;
      }
    }
  }

  std::map<std::string, protocol::JobDraft> jobs_;
};

}  // namespace

void PumpDrafts(const Link& link, Drafts& drafts) {
  drafts.pumps().fetch_add(1);
  base::Defer release([&] { drafts.pumps().fetch_sub(1); });
  const chatcrypto::KeyRef& key = link.opts.chat_key;
  SealedDrafts sealed;
  for (;;) {
    const base::Event events[] = {drafts.queue().Ready(), link.ctx.Done()};
    if (base::WaitAny(events) == 1) return;
    auto draft = drafts.queue().TryTake();
    if (!draft) continue;
    if (key) {
      auto whole = sealed.Accumulate(*draft);
      if (!whole) continue;
      auto text = key->Seal(whole->text, chatcrypto::DraftBinding(whole->job_id, whole->after_seq));
      if (!text) {
        link.Cancel();
        return;
      }
      draft = protocol::JobDraft{whole->job_id, whole->after_seq, 0, std::move(*text)};
    }
    if (!Send(link, protocol::kFrameJobDraft, *draft)) {
      link.Cancel();
      return;
    }
  }
}

}  // namespace vorn::connection
