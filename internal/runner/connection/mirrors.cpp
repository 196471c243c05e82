// The snapshot mirrors, the previews and load senders and the draft pump:
// the tasks that keep the console's picture of the machine current.
#include <functional>
#include <string>

#include "internal/runner/connection/internal.h"

namespace vorn::connection {
namespace {

using Clock = std::chrono::steady_clock;

// The next tick of a ticker of interval after a tick due at due; ticks that
// were missed are dropped rather than fired in a burst.
Clock::time_point NextTick(Clock::time_point due, base::Duration interval) {
  auto next = due + interval;
  const auto now = Clock::now();
  return next > now ? next : now + interval;
}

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
  const base::Duration tick = link.opts.timing.mirror_tick;
  auto due = Clock::now() + tick;
  // The signal's event is taken before each look, so a raise during the look
  // is seen at the next wait.
  base::Event changed = link.opts.changed.C();
  for (;;) {
    const base::Event events[] = {changed, link.ctx.Done()};
    const auto got = base::WaitAny(events, due);
    if (got == 1) return;
    if (got == 0) {
      changed = link.opts.changed.C();
    } else {
      due = NextTick(due, tick);
    }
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
  auto due = Clock::now();
  for (;;) {
    if (auto value = produce()) {
      if (!Send(link, frame, *value)) {
        link.Cancel();
        return;
      }
    }
    due = NextTick(due, interval);
    const base::Event events[] = {link.ctx.Done()};
    if (base::WaitAny(events, due)) return;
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
  Mirror<std::vector<protocol::Agent>>(
      link, std::move(last),
      {"agents", protocol::kFrameRunnerAgents, link.opts.agents, SameAgents,
       [](const auto& agents) { return base::ToJSON(protocol::RunnerAgents{agents}); }});
}

void MirrorRepos(const Link& link) {
  using Repos = std::optional<protocol::RunnerRepos>;
  Mirror<Repos>(link, std::nullopt,
                {"repos", protocol::kFrameRunnerRepos, link.opts.repos, DeepEqual<Repos>,
                 [](const Repos& repos) { return base::ToJSON(repos); }});
}

void MirrorSetup(const Link& link) {
  // On a machine that is not paired the report goes out plain and nothing
  // was sent at connect.
  using Setup = std::optional<protocol::RunnerSetup>;
  Mirror<Setup>(link, std::nullopt,
                {"setup", protocol::kFrameRunnerSetup, link.opts.setup, DeepEqual<Setup>,
                 [](const Setup& setup) { return base::ToJSON(setup); }});
}

void MirrorChats(const Link& link) {
  using Chats = std::optional<std::vector<protocol::LocalChat>>;
  Mirror<Chats>(link, std::nullopt,
                {"chats", protocol::kFrameRunnerChats, link.opts.chats, SameChats,
                 [](const Chats& chats) { return base::ToJSON(protocol::RunnerChats{chats}); }});
}

void MirrorReadiness(const Link& link, std::optional<protocol::Readiness> last) {
  using Report = std::optional<protocol::Readiness>;
  // An absent report is never sent: it counts as no change.
  Mirror<Report>(link, std::move(last),
                 {"readiness", protocol::kFrameRunnerReadiness, link.opts.readiness,
                  [](const Report& a, const Report& b) { return !b || protocol::SameChecks(a, b); },
                  [](const Report& r) { return base::ToJSON(protocol::RunnerReadiness{*r}); }});
}

void SendPreviews(const Link& link) {
  const auto& previews = link.opts.previews;
  Periodically<protocol::RunnerPreviews>(link, link.opts.timing.previews_tick, protocol::kFrameRunnerPreviews,
                                         [&previews] { return std::optional(previews()); });
}

void SendLoad(const Link& link) {
  Periodically<protocol::RunnerLoad>(link, link.opts.timing.load_tick, protocol::kFrameRunnerLoad,
                                     link.opts.load);
}

bool Drafts::Offer(const protocol::JobDraft& draft) {
  if (pumps_.load() == 0) return false;
  return queue_.TryPut(draft);
}

std::shared_ptr<Drafts> NewDrafts(size_t capacity) { return std::make_shared<Drafts>(capacity); }

void PumpDrafts(const Link& link, Drafts& drafts) {
  drafts.pumps().fetch_add(1);
  struct Release {
    Drafts& drafts;
    ~Release() { drafts.pumps().fetch_sub(1); }
  } release{drafts};
  for (;;) {
    const base::Event events[] = {drafts.queue().Ready(), link.ctx.Done()};
    if (base::WaitAny(events) == 1) return;
    auto draft = drafts.queue().TryTake();
    if (!draft) continue;
    if (!Send(link, protocol::kFrameJobDraft, *draft)) {
      link.Cancel();
      return;
    }
  }
}

}  // namespace vorn::connection
