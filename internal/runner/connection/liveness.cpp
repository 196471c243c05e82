// Liveness of the relay connection: keep-alive pings, token rotation ahead
// of expiry, wake-ups after sleep, which endings redial at once, and the
// leaving notice.
#include <algorithm>

#include "internal/runner/connection/internal.h"

namespace vorn::connection {
namespace {

using Clock = std::chrono::steady_clock;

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

void KeepAlive(const Link& link, const std::string& token, WakeSlot& wake) {
  const Timing& t = link.opts.timing;
  auto next_ping = Clock::now() + t.ping_interval;
  std::optional<Clock::time_point> rotate_at;
  if (auto in = RotateIn(tokens::ExpiryOf(token), link.opts.clock->Now(), t.rotate_ahead)) {
    // A token valid for centuries would overflow the monotonic clock and
    // seem due at once, redialling without end; it simply never rotates.
    const auto now = Clock::now();
    if (*in < Clock::time_point::max() - now) rotate_at = now + *in;
  }
  for (;;) {
    const base::Event events[] = {wake.Ready(), link.ctx.Done()};
    const auto got = base::WaitAny(events, rotate_at ? std::min(next_ping, *rotate_at) : next_ping);
    if (got == 1) return;
    if (got == 0) {
      if (!wake.TryReceive()) continue;
      link.cancel_cause(WakeCause());
      return;
    }
    const auto now = Clock::now();
    if (rotate_at && now >= *rotate_at) {
      rotate_at.reset();
      auto fresh = link.opts.tokens->Token(link.ctx);
      if (fresh) {
        link.cancel_cause(RotationCause());
        return;
      }
      link.log().Warn("could not fetch a fresh relay token ahead of expiry", {{"err", fresh.error()}});
    }
    if (now >= next_ping) {
      auto [pctx, cancel] = base::WithTimeout(link.ctx, t.ping_limit);
      const base::Status pong = link.conn.Ping(pctx);
      cancel();
      if (!pong && !link.ctx.IsDone()) {
        link.cancel_cause(SilenceCause());
        return;
      }
      next_ping = std::max(next_ping + t.ping_interval, Clock::now());
    }
  }
}

ClockReading ReadClock(const base::Clock& clock) { return ClockReading{clock.Now(), clock.Monotonic()}; }

bool Slept(const ClockReading& previous, const ClockReading& now) {
  const base::Duration mono = now.mono - previous.mono;
  const base::Duration wall = now.wall.Sub(previous.wall);
  return wall - mono > kWallAhead || mono > kLongGap;
}

void WatchWakes(const base::Context& ctx, WakeSlot& wake, const base::Clock& clock, base::Duration interval) {
  ClockReading previous = ReadClock(clock);
  for (;;) {
    if (!clock.Sleep(ctx, interval)) return;
    const ClockReading now = ReadClock(clock);
    if (Slept(previous, now)) wake.Send();
    previous = now;
  }
}

bool ReconnectsAtOnce(const base::Error& err) {
  return CloseCodeOf(err) == kRotateStatus || base::Is(err, RotationCause()) || base::Is(err, WakeCause());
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
