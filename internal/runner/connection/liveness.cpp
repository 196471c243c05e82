// Liveness of the relay connection: keep-alive pings, token rotation ahead
// of expiry, wake-ups after sleep, which endings redial at once, and the
// leaving notice.
#include <algorithm>

#include "internal/base/defer.h"
#include "internal/base/ticker.h"
#include "internal/runner/connection/internal.h"

namespace vorn::connection {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

constexpr base::Duration kWallAhead = std::chrono::seconds(10);
constexpr base::Duration kLongGap = std::chrono::seconds(15);
constexpr int kRotateStatus = 4001;

}  // namespace

std::optional<base::Duration> RotateIn(base::Time expiry, base::Time now, base::Duration ahead) {
  if (expiry.IsZero()) return std::nullopt;
  const base::Duration in = expiry.Sub(now) - ahead;
  if (in <= base::Duration::zero()) return std::nullopt;
  return in;
}

namespace {

// Sends one ping and waits for its pong within the limit. Ends the
// connection and returns false when there was no pong.
bool PingOnce(const Link& link) {
  auto [pctx, cancel] = base::WithTimeout(link.ctx, link.opts.timing.ping_limit);
  base::Defer release([&] { cancel(); });
  const base::Status pong = link.conn.Ping(pctx);
  if (pong) return true;
  if (link.ctx.IsDone()) return false;
  if (base::Is(pong.error(), base::DeadlineExceeded())) {
    link.cancel_cause(SilenceCause());
  } else {
    // The connection failed under the ping (the relay closed it, the
    // network dropped it): the read loop meets the same failure and reports
    // it; this is not silence.
    link.Cancel();
  }
  return false;
}

}  // namespace

void KeepAlive(const Link& link, const std::string& token, WakeSlot& wake) {
  const Timing& t = link.opts.timing;
  const base::Clock& clock = link.ticks();
  base::Ticker pings(clock, t.ping_interval);
  // When to fetch a fresh token; never (the end of time) when the token's
  // expiry is unknown or too close, and for a token valid for centuries,
  // which lies beyond the monotonic clock.
  TimePoint rotate_at = TimePoint::max();
  if (auto in = RotateIn(tokens::ExpiryOf(token), link.opts.clock->Now(), t.rotate_ahead)) {
    rotate_at = base::SaturatingAdd(clock.Monotonic(), *in);
  }
  for (;;) {
    const base::Event events[] = {wake.Ready(), link.ctx.Done()};
    const auto got = clock.WaitUntil(events, std::min(pings.Next(), rotate_at));
    if (got == 1) return;
    if (got == 0) {
      if (!wake.TryReceive()) continue;
      link.cancel_cause(WakeCause());
      return;
    }
    if (rotate_at != TimePoint::max() && clock.Monotonic() >= rotate_at) {
      rotate_at = TimePoint::max();
      auto fresh = link.opts.tokens->Token(link.ctx);
      if (fresh) {
        link.cancel_cause(RotationCause());
        return;
      }
      link.log().Warn("could not fetch a fresh relay token ahead of expiry", {{"err", fresh.error()}});
    }
    if (pings.TakeDue() && !PingOnce(link)) return;
  }
}

ClockReading ReadClock(const base::Clock& clock) { return ClockReading{clock.Now(), clock.Monotonic()}; }

bool Slept(const ClockReading& previous, const ClockReading& now) {
  const base::Duration mono = now.mono - previous.mono;
  const base::Duration wall = now.wall.Sub(previous.wall);
  return wall - mono > kWallAhead || mono > kLongGap;
}

void WatchWakes(const base::Context& ctx, WakeSlot& wake, const base::Clock& clock, base::Duration interval) {
  base::Ticker ticks(clock, interval);
  const base::Event done[] = {ctx.Done()};
  ClockReading previous = ReadClock(clock);
  while (!ticks.Wait(done)) {
    const ClockReading now = ReadClock(clock);
    if (Slept(previous, now)) wake.Send();
    previous = now;
  }
}

bool ReconnectsAtOnce(const base::Error& err) {
  return CloseCodeOf(err) == kRotateStatus || base::Is(err, RotationCause()) || base::Is(err, WakeCause()) ||
         base::Is(err, ChangedAgentsCause());
}

void SayLeaving(Conn& conn, const Options& opts, const std::optional<base::Error>& cause, bool stopping) {
  std::string_view reason;
  if (stopping) {
    reason = protocol::kLeavingStop;
  } else if (cause && base::Is(*cause, RotationCause())) {
    reason = protocol::kLeavingToken;
  } else {
    return;
  }
  // The session's own context has ended by now.
  (void)Send(base::Background(), conn, opts.timing.leaving_limit, protocol::kFrameRunnerLeaving,
             protocol::RunnerLeaving{std::string(reason)});
}

}  // namespace vorn::connection
