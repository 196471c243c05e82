// Run, one connection's life, and the reading loop with the dispatch of
// every frame the relay sends.
#include <algorithm>
#include <thread>
#include <vector>

#include "internal/runner/connection/internal.h"

namespace vorn::connection {
namespace {

constexpr std::string_view kSealedPrefix = "vorn-e2ee:";

bool Sealed(std::string_view text) { return text.starts_with(kSealedPrefix); }

// Decodes the frame's data into T and hands it to fn; data that does not
// decode drops the frame without a word.
template <class T, class F>
void With(const protocol::Envelope& env, F&& fn) {
  auto data = protocol::DecodeData<T>(env);
  if (data) fn(*data);
}

base::Status DispatchStart(const Link& link, const protocol::Envelope& env) {
  auto start = protocol::DecodeData<protocol::JobStart>(env);
  if (!start) return base::Ok();
  const protocol::Job& job = start->job;
  link.log().Info("job received", {{"job", job.id}, {"repo", job.repo}, {"cli", job.cli}});
  // This machine holds no chat key: sealed content cannot be opened here.
  if (Sealed(job.prompt)) return base::Fail(ErrCannotOpen());
  link.opts.handler->Start(*start);
  return base::Ok();
}

base::Status DispatchCommand(const Link& link, const protocol::Envelope& env) {
  auto frame = protocol::DecodeData<protocol::JobCommandFrame>(env);
  if (!frame) return base::Ok();
  link.log().Info("command received",
                  {{"job", frame->job.id}, {"kind", frame->command.kind.text()}, {"command", frame->command_id}});
  if (Sealed(frame->job.prompt) || Sealed(frame->command.text)) return base::Fail(ErrCannotOpen());
  return ReceiveCommand(link, std::nullopt, std::move(*frame));
}

}  // namespace

const base::Error& RotationCause() {
  static const base::Error e = base::Error::Sentinel("token about to expire; reconnecting with a fresh one");
  return e;
}

const base::Error& WakeCause() {
  static const base::Error e = base::Error::Sentinel("the machine woke from sleep; reconnecting");
  return e;
}

const base::Error& SilenceCause() {
  static const base::Error e = base::Error::Sentinel("the relay stopped answering pings");
  return e;
}

const base::Error& ErrCannotOpen() {
  static const base::Error e =
      base::Error::Sentinel("chat could not be decrypted; pair this device with the original recovery key");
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
  auto st = conn.Write(wctx, std::move(bytes));
  cancel();
  return st;
}

base::Status Dispatch(const Link& link, std::string_view message) {
  auto env = protocol::Decode(message);
  if (!env) {
    link.log().Warn("bad frame from relay", {{"err", env.error()}});
    return base::Ok();
  }
  const Options& o = link.opts;
  const std::string& type = env->type;
  if (type == protocol::kFrameEventAck) {
    auto ack = protocol::DecodeData<protocol::EventAck>(*env);
    if (ack && !link.acks.Put(link.ctx, std::move(*ack))) return base::Fail(link.ctx.Err().error());
  } else if (type == protocol::kFrameJobStart) {
    return DispatchStart(link, *env);
  } else if (type == protocol::kFrameJobCommand) {
    return DispatchCommand(link, *env);
  } else if (type == protocol::kFrameAgentUpdates) {
    With<protocol::AgentUpdates>(*env, [&](const auto& u) {
      if (o.on_agent_updates) o.on_agent_updates(u.on);
    });
  } else if (type == protocol::kFrameEndpointControl) {
    // Sealed machine controls are for paired machines only; this one holds
    // no key, so they are ignored without a word.
  } else if (type == protocol::kFrameLoadClose) {
    With<protocol::CloseProgram>(*env, [&](const auto& c) {
      if (o.on_close_program) o.on_close_program(c);
    });
  } else if (type == protocol::kFrameSetupInput) {
    With<protocol::SetupInput>(*env, [&](const auto& in) {
      if (o.on_setup_input) o.on_setup_input(in);
    });
  } else if (type == protocol::kFrameRepoRequest) {
    With<protocol::RepoRequest>(*env, [&](const auto& r) {
      if (!o.on_repo_request) return;
      link.log().Info("asked to allow a suggested repo", {{"name", r.name}});
      o.on_repo_request(r.name);
    });
  } else if (type == protocol::kFrameSetupRequest) {
    With<protocol::SetupRequest>(*env, [&](const auto& r) {
      if (!o.on_setup_request) return;
      link.log().Info("setup requested",
                      {{"task", r.task_id}, {"action", r.action}, {"agent", r.agent}, {"key", r.key}});
      o.on_setup_request(r);
    });
  } else if (type == protocol::kFramePreviewRequest) {
    With<protocol::PreviewRequest>(*env, [&](const auto& r) {
      if (o.on_preview_request) o.on_preview_request(r);
    });
  } else if (type == protocol::kFramePreviewConnect) {
    With<protocol::PreviewConnect>(*env, [&](const auto& r) {
      if (o.on_preview_connect) o.on_preview_connect(r);
    });
  } else if (type == protocol::kFrameProjectSecretGitHub) {
    With<protocol::GitHubSecretPublication>(*env, [&](const auto& p) {
      if (o.on_secret_publication) o.on_secret_publication(p);
    });
  } else {
    link.log().Warn("unexpected frame from relay", {{"type", type}});
  }
  return base::Ok();
}

base::Error ReadLoop(const Link& link) {
  for (;;) {
    auto message = link.conn.Read(link.ctx);
    if (!message) return base::Wrap(message.error(), "read from relay");
    if (auto st = Dispatch(link, *message); !st) return st.error();
  }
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
    return base::Failf("dial relay: HTTP {}", status->code);
  }
  return base::Fail(base::Wrap(conn.error(), "dial relay"));
}

protocol::Hello Greeting(const Options& o) {
  protocol::Hello hello = o.hello;
  if (o.clis) hello.clis = o.clis();
  if (o.agents) hello.agents = o.agents();
  if (o.readiness) hello.readiness = o.readiness();
  return hello;
}

// The tasks of one connection; each ends when the session context does.
class Tasks {
 public:
  template <class F>
  void Start(F&& fn) {
    threads_.emplace_back(std::forward<F>(fn));
  }
  ~Tasks() {
    for (auto& t : threads_) t.join();
  }

 private:
  std::vector<std::thread> threads_;
};

bool IsSessionCause(const base::Error& cause) {
  return base::Is(cause, RotationCause()) || base::Is(cause, WakeCause()) || base::Is(cause, SilenceCause());
}

}  // namespace

base::Error Session(const base::Context& ctx, WakeSlot& wake, const Options& options) {
  const Options opts = options;
  auto token = opts.tokens->Token(ctx);
  if (!token) return token.error();
  auto dialed = DialRelay(ctx, opts, *token);
  if (!dialed) return dialed.error();
  // Declared before the tasks, so that it outlives them.
  std::unique_ptr<Conn> conn = std::move(*dialed);

  const protocol::Hello hello = Greeting(opts);
  if (auto st = Send(ctx, *conn, opts.timing.write_limit, protocol::kFrameHello, hello); !st) {
    conn->Close();
    return st.error();
  }
  opts.log.Info("connected to relay", {{"runner", opts.runner_id},
                                       {"repos", hello.repos.value_or(std::vector<std::string>{})},
                                       {"clis", hello.clis.value_or(std::vector<std::string>{})}});

  auto [sctx, cancel_cause] = base::WithCancelCause(ctx);
  AckQueue acks(kAckQueue);
  const Link link{opts, *conn, sctx, cancel_cause, acks};
  std::optional<base::Error> cause;
  base::Error read_error = base::Errorf("relay connection ended");
  {
    Tasks tasks;
    tasks.Start([&link, &token, &wake] { KeepAlive(link, *token, wake); });
    if (opts.reconnect.C() != base::Event::Never()) {
      tasks.Start([&link] {
        const base::Event events[] = {link.ctx.Done(), link.opts.reconnect.C()};
        if (base::WaitAny(events) == 1) {
          link.log().Info("reconnecting to announce changed agents");
          link.Cancel();
        }
      });
    }
    // The pump's own result is not reported: when it ends, it cancels the
    // session, and the read error that causes is what the connection ends
    // with.
    tasks.Start([&link] {
      (void)PumpOutbox(link);
      link.Cancel();
    });
    if (opts.agents) tasks.Start([&link, agents = hello.agents] { MirrorAgents(link, agents); });
    if (opts.repos) tasks.Start([&link] { MirrorRepos(link); });
    if (opts.setup) tasks.Start([&link] { MirrorSetup(link); });
    if (opts.chats) tasks.Start([&link] { MirrorChats(link); });
    if (opts.readiness) tasks.Start([&link, last = hello.readiness] { MirrorReadiness(link, last); });
    if (opts.drafts) tasks.Start([&link] { PumpDrafts(link, *link.opts.drafts); });
    if (opts.previews) tasks.Start([&link] { SendPreviews(link); });
    if (opts.load) tasks.Start([&link] { SendLoad(link); });

    read_error = ReadLoop(link);

    if (auto c = sctx.Cause(); !c) cause = c.error();
    link.Cancel();
    SayLeaving(*conn, opts, cause, ctx.IsDone());
    conn->Close();
    // Leaving this block joins every task; they all end with the session.
  }
  if (cause && IsSessionCause(*cause)) return *cause;
  return read_error;
}

Waited WaitBetween(const base::Context& ctx, WakeSlot& wake, const base::Clock& clock, base::Duration wait) {
  auto [wctx, cancel] = base::WithCancel(ctx);
  std::thread watcher([&wake, &wctx, &cancel] {
    const base::Event events[] = {wake.Ready(), wctx.Done()};
    base::WaitAny(events);
    cancel();
  });
  (void)clock.Sleep(wctx, wait);
  cancel();
  watcher.join();
  if (ctx.IsDone()) return Waited::kEnded;
  if (wake.TryReceive()) return Waited::kWoke;
  return Waited::kPassed;
}

base::Status Run(const base::Context& ctx, const Options& options) {
  if (!options.tokens) return base::Failf("relay session: no token source");
  if (options.handler == nullptr) return base::Failf("relay session: no job handler");
  if (options.outbox == nullptr) return base::Failf("relay session: no event outbox");
  const Timing& t = options.timing;
  const base::Clock& clock = *options.clock;

  WakeSlot wake;
  auto [wctx, stop_watching] = base::WithCancel(ctx);
  std::thread watcher;
  if (t.wake_check > base::Duration::zero()) {
    watcher = std::thread([&, wctx = wctx] { WatchWakes(wctx, wake, clock, t.wake_check); });
  }
  struct Joiner {
    base::CancelFunc& stop;
    std::thread& thread;
    ~Joiner() {
      stop();
      if (thread.joinable()) thread.join();
    }
  } joiner{stop_watching, watcher};

  base::Duration delay = t.backoff_first;
  for (;;) {
    const auto started = clock.Monotonic();
    const base::Error err = Session(ctx, wake, options);
    if (ctx.IsDone()) return base::Ok();
    if (base::Is(err, tokens::ErrLoginRevoked())) return base::Fail(err);
    if (ReconnectsAtOnce(err)) {
      options.log.Info("reconnecting to the relay at once", {{"why", err}});
      delay = t.backoff_first;
      continue;
    }
    const base::Duration wait = clock.Monotonic() - started > t.long_connection ? t.backoff_first : delay;
    options.log.Warn("disconnected from relay; retrying", {{"err", err}, {"in", wait}});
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
