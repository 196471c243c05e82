// Run, and one connection's life from dial to close.
#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/defer.h"
#include "internal/base/ticker.h"
#include "internal/runner/connection/internal.h"
#include "internal/runner/credentials/credentials.h"

namespace vorn::connection {

const base::Error& RotationCause() {
  static const base::Error e = base::Error::Sentinel("token about to expire; reconnecting with a fresh one");
  return e;
}

const base::Error& WakeCause() {
  static const base::Error e = base::Error::Sentinel("the machine woke from sleep; reconnecting");
  return e;
}

const base::Error& ChangedAgentsCause() {
  static const base::Error e = base::Error::Sentinel("reconnecting to announce changed agents");
  return e;
}

const base::Error& SilenceCause() {
  static const base::Error e = base::Error::Sentinel("the relay stopped answering pings");
  return e;
}

std::string WebSocketURL(std::string_view relay_url) {
  std::string url(relay_url);
  while (url.ends_with('/')) url.pop_back();
  if (auto at = url.find("https://"); at != std::string::npos) url.replace(at, 8, "wss://");
  if (auto at = url.find("http://"); at != std::string::npos) url.replace(at, 7, "ws://");
  return url + "/runner/connect";
}

base::Status WriteMessage(const base::Context& ctx, Conn& conn, base::Duration limit, std::string bytes) {
  auto [wctx, cancel] = base::WithTimeout(ctx, limit);
  base::Defer release([&] { cancel(); });
  return conn.Write(wctx, std::move(bytes));
}

namespace {

base::Result<std::unique_ptr<Conn>> DialRelay(const base::Context& ctx, const Options& o, const std::string& token) {
  DialOptions dial;
  dial.headers = {{"Authorization", "Bearer " + token}, {"X-Runner-Id", o.runner_id}};
  dial.read_limit = kReadLimit;
  dial.handshake_limit = o.timing.handshake_limit;
  dial.ca_file = o.ca_file;
  auto conn = Dial(ctx, WebSocketURL(o.relay_url), dial);
  if (conn) return conn;
  if (const auto* status = base::As<HandshakeStatus>(conn.error())) {
    return base::Fail(conn.error().Restated(fmt::format("dial relay: HTTP {}", status->code)));
  }
  return base::Fail(base::Wrap(conn.error(), "dial relay"));
}

protocol::Hello Greeting(const Options& o) {
  protocol::Hello hello = o.hello;
  if (o.chat_key && hello.chat_key_id.empty()) hello.chat_key_id = o.chat_key->ID();
  if (o.snapshots == nullptr) return hello;
  if (auto clis = o.snapshots->CLIs()) hello.clis = std::move(*clis);
  if (auto agents = o.snapshots->Agents()) hello.agents = std::move(*agents);
  hello.readiness = o.snapshots->Readiness();
  return hello;
}

// The tasks of one connection. Each ends when the session context does;
// leaving the scope ends the session and joins them.
class Tasks {
 public:
  explicit Tasks(const Link& link) : link_(link) {}
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  // Runs before the threads are joined (members go after the body).
  ~Tasks() { link_.Cancel(); }

  template <class F>
  void Start(F&& fn) {
    threads_.emplace_back(std::forward<F>(fn));
  }

 private:
  const Link& link_;
  std::vector<std::jthread> threads_;
};

bool IsSessionCause(const base::Error& cause) {
  return base::Is(cause, RotationCause()) || base::Is(cause, WakeCause()) || base::Is(cause, SilenceCause()) ||
         base::Is(cause, ChangedAgentsCause());
}

void StartTasks(Tasks& tasks, const Link& link, const protocol::Hello& hello, const std::string& token,
                WakeSlot& wake, const std::optional<protocol::RunnerSetup>& setup_sent) {
  const Options& opts = link.opts;
  tasks.Start([&link, &token, &wake] { KeepAlive(link, token, wake); });
  if (opts.reconnect.NextNotify() != base::Event::Never()) {
    tasks.Start([&link] {
      const base::Event events[] = {link.ctx.Done(), link.opts.reconnect.NextNotify()};
      if (base::WaitAny(events) == 1) {
        link.log().Info("reconnecting to announce changed agents");
        link.cancel_cause(ChangedAgentsCause());
      }
    });
  }
  tasks.Start([&link] {
    // The session then ends with the read error its cancellation causes, so
    // the pump's own reason is told here.
    if (auto st = PumpOutbox(link); !st && !link.ctx.IsDone()) {
      link.log().Warn("event delivery failed; ending the connection", {{"err", st.error()}});
    }
    link.Cancel();
  });
  if (opts.snapshots != nullptr) {
    tasks.Start([&link, agents = hello.agents] { MirrorAgents(link, agents); });
    tasks.Start([&link] { MirrorRepos(link); });
    tasks.Start([&link, setup_sent] { MirrorSetup(link, setup_sent); });
    tasks.Start([&link] { MirrorChats(link); });
    tasks.Start([&link, last = hello.readiness] { MirrorReadiness(link, last); });
  }
  if (opts.drafts) tasks.Start([&link] { PumpDrafts(link, *link.opts.drafts); });
  if (opts.snapshots != nullptr) {
    tasks.Start([&link] { SendPreviews(link); });
    tasks.Start([&link] { SendLoad(link); });
  }
}

}  // namespace

base::Error Serve(const base::Context& ctx, WakeSlot& wake, const Options& opts, Conn& conn,
                  const std::string& token) {
  // Every way out closes the connection at once, without a closing
  // handshake.
  base::Defer close([&] { conn.Close(); });

  // A paired connection's own nonce, made before anything is sent.
  std::optional<PairedState> paired;
  if (opts.chat_key) {
    auto nonce = NewControlNonce();
    if (!nonce) return base::Wrap(nonce.error(), "make control nonce");
    paired.emplace(PairedState{.control_nonce = std::move(*nonce)});
  }

  const protocol::Hello hello = Greeting(opts);
  if (auto st = Send(ctx, conn, opts.timing.write_limit, protocol::kFrameHello, hello); !st) return st.error();
  opts.log.Info("connected to relay", {{"runner", opts.runner_id},
                                       {"repos", hello.repos.value_or(std::vector<std::string>{})},
                                       {"clis", hello.clis.value_or(std::vector<std::string>{})}});

  // The report goes out at once: a paired console learns the control nonce
  // only from it, and after a reconnect for changed agents the console needs
  // the new state (a sign-in just started, say) without waiting for a tick.
  // The mirror then compares with it.
  std::optional<protocol::RunnerSetup> setup_sent;
  if (opts.snapshots != nullptr) {
    auto sent = SendFirstSetup(ctx, conn, opts, paired ? &*paired : nullptr);
    if (!sent) return sent.error();
    setup_sent = std::move(*sent);
  }

  auto [sctx, cancel_cause] = base::WithCancelCause(ctx);
  AckQueue acks(kAckQueue);
  Link link{opts, conn, sctx, cancel_cause, acks};
  link.paired = paired ? &*paired : nullptr;
  base::Error read_error = base::Errorf("relay connection ended");
  std::optional<base::Error> cause;
  {
    Tasks tasks(link);
    StartTasks(tasks, link, hello, token, wake, setup_sent);
    read_error = ReadLoop(link);
    if (auto c = sctx.Cause(); !c) cause = c.error();
    link.Cancel();
    SayLeaving(conn, opts, cause, ctx.IsDone());
    conn.Close();
    // Leaving the block joins every task; they all end with the session.
  }
  // A relay close or a network failure is what happened even when the
  // keep-alive gave up at the same moment (a ping fails with the closed
  // connection): the read's own end wins.
  if (EndedBySession(read_error) && cause && IsSessionCause(*cause)) return *cause;
  return read_error;
}

base::Error Session(const base::Context& ctx, WakeSlot& wake, const Options& options, Reached* reached) {
  const Options opts = options;
  Reached ignored;
  Reached& got = reached != nullptr ? *reached : ignored;
  got = Reached::kNothing;
  auto token = opts.tokens->Token(ctx);
  if (!token) return token.error();
  got = Reached::kToken;
  auto dialed = DialRelay(ctx, opts, *token);
  if (!dialed) return dialed.error();
  got = Reached::kRelay;
  const std::unique_ptr<Conn> conn = std::move(*dialed);
  return Serve(ctx, wake, opts, *conn, *token);
}

namespace {

// Why a connection is tried again, naming what failed: the console (for a
// token), the relay's answer to the handshake, or a connection that was up.
std::string RetryMessage(const Options& o, Reached reached, const base::Error& err) {
  if (reached == Reached::kNothing) return "could not get a relay token from the console; retrying";
  if (reached == Reached::kRelay) return "disconnected from relay; retrying";
  const auto* status = base::As<HandshakeStatus>(err);
  if (status != nullptr && (status->code == 401 || status->code == 403)) {
    return fmt::format("the relay refused this machine's sign-in; retrying (if this goes on, sign in again with `{}`)",
                       credentials::ConsoleCommand("login", o.console_url));
  }
  return "the relay refused the connection; retrying";
}

void LogRetry(const Options& o, Reached reached, const base::Error& err, base::Duration wait) {
  if (reached == Reached::kToken && base::As<HandshakeStatus>(err) == nullptr) {
    // No answer from the relay at all: its address is what to check.
    o.log.Warn("could not reach the relay; retrying", {{"relay", o.relay_url}, {"err", err}, {"in", wait}});
    return;
  }
  o.log.Warn(RetryMessage(o, reached, err), {{"err", err}, {"in", wait}});
}

}  // namespace

Waited WaitBetween(const base::Context& ctx, WakeSlot& wake, const base::Clock& clock, base::Duration wait) {
  const base::Event events[] = {wake.Ready(), ctx.Done()};
  (void)clock.WaitUntil(events, base::SaturatingAdd(clock.Monotonic(), wait));
  if (ctx.IsDone()) return Waited::kEnded;
  if (wake.TryReceive()) return Waited::kWoke;
  return Waited::kPassed;
}

base::Status Run(const base::Context& ctx, const Options& options) {
  if (!options.tokens) return base::Failf("relay session: no token source");
  if (options.handler == nullptr) return base::Failf("relay session: no job handler");
  if (options.outbox == nullptr) return base::Failf("relay session: no event outbox");
  if (options.chat_key) {
    if (options.inbox == nullptr) return base::Failf("encrypted chats require the durable command inbox");
    if (options.guard == nullptr) return base::Failf("encrypted chats require the command guard");
    VORN_RETURN_IF_ERROR(ValidateEncryptedRelay(options.relay_url));
  }
  const Timing& t = options.timing;
  const base::Clock& clock = *options.clock;

  WakeSlot wake;
  auto [wctx, stop_watching] = base::WithCancel(ctx);
  std::optional<std::jthread> watcher;
  // Declared after the watcher, so that it stops it before it is joined.
  base::Defer stop([&] { stop_watching(); });
  if (t.wake_check > base::Duration::zero()) {
    watcher.emplace([&, wctx = wctx] { WatchWakes(wctx, wake, clock, t.wake_check); });
  }

  base::Duration delay = t.backoff_first;
  std::optional<std::chrono::steady_clock::time_point> last_at_once;
  for (;;) {
    const auto started = clock.Monotonic();
    Reached reached = Reached::kNothing;
    const base::Error err = Session(ctx, wake, options, &reached);
    if (ctx.IsDone()) return base::Ok();
    if (base::Is(err, tokens::ErrLoginRevoked())) return base::Fail(err);
    if (ReconnectsAtOnce(err)) {
      options.log.Info("reconnecting to the relay at once", {{"why", err}});
      delay = t.backoff_first;
      if (last_at_once) {
        const base::Duration since = clock.Monotonic() - *last_at_once;
        if (since < t.redial_spacing && WaitBetween(ctx, wake, clock, t.redial_spacing - since) == Waited::kEnded) {
          return base::Ok();
        }
      }
      last_at_once = clock.Monotonic();
      continue;
    }
    const base::Duration wait = clock.Monotonic() - started > t.long_connection ? t.backoff_first : delay;
    LogRetry(options, reached, err, wait);
    switch (WaitBetween(ctx, wake, clock, wait)) {
      case Waited::kEnded:
        return base::Ok();
      case Waited::kWoke:
        options.log.Info("the machine woke from sleep; reconnecting now");
        delay = t.backoff_first;
        break;
      case Waited::kPassed:
        delay = std::min(wait * 2, t.backoff_max);
        break;
    }
  }
}

}  // namespace vorn::connection
