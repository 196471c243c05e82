/*
 * Keeps one preview session per job and runs its streams as background tasks. Request replaces a
 * session and starts RunPreview, which checks the job and its port, publishes ready or error, and
 * then sleeps until the session's context ends. Connect finds a ready session by preview id and
 * starts RunStream, which dials the local site and the relay and leaves the copying to Bridge.
 * Contexts nest from manager to session to stream, so cancelling one ends what runs below it. mu_
 * guards the session map, the states and the counters, and is released during dialling, copying
 * and waiting.
 */
#include "internal/runner/preview/manager.h"

#include <fmt/format.h>

#include <thread>

#include "internal/base/event.h"
#include "internal/periodic/periodic.h"
#include "internal/runner/connection/websocket.h"
#include "internal/runner/preview/local.h"

namespace vorn::preview {
namespace {

using std::chrono::seconds;

constexpr size_t kMaxPreviews = 8;
constexpr int kMaxStreams = 32;
constexpr base::Duration kMaxExpiry = std::chrono::hours(1);
constexpr base::Duration kSitesEvery = seconds(3);
constexpr base::Duration kPortCheckLimit = seconds(2);
constexpr base::Duration kStreamDialLimit = seconds(5);
constexpr base::Duration kRelayDialLimit = seconds(10);
// How long a stream's closing handshake may wait for the relay's answer.
constexpr base::Duration kCloseLimit = seconds(2);
// The most one message to the relay carries: 100,000 bytes from the site take at least four
// messages.
constexpr size_t kChunk = 32 * 1024;

// The closing handshake, bounded on its own: the stream's context may
// already have ended.
void CloseRemote(connection::Conn& remote, int code, std::string reason) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kCloseLimit);
  (void)remote.Shutdown(ctx, code, std::move(reason));
  cancel();
}

// Remote to local: every received binary message's bytes, in order. A text
// message ends the stream with 1003; the relay's 1000 or 1001 ends it
// normally and anything else as a failure, which the bridge treats alike.
void CopyToLocal(connection::Conn& remote, LocalConn& local) {
  for (;;) {
    auto m = remote.ReadMessage(base::Background());
    if (!m) return;
    if (m->type != connection::MessageType::kBinary) {
      CloseRemote(remote, 1003,
                  fmt::format("unexpected frame type read (expected {}): {}",
                              connection::MessageTypeName(connection::MessageType::kBinary),
                              connection::MessageTypeName(m->type)));
      return;
    }
    if (!local.WriteAll(m->data)) return;
  }
}

// Local to remote: every chunk read as one binary message.
void CopyToRemote(LocalConn& local, connection::Conn& remote) {
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = local.Read(buf.data(), buf.size());
    if (!n || *n == 0) return;
    if (!remote.WriteMessage(base::Background(), connection::MessageType::kBinary, buf.substr(0, *n))) return;
  }
}

// Copies both ways until one side ends or ctx ends, then closes the local
// connection and the remote one (normal closure), which ends the other copy.
void Bridge(const base::Context& ctx, LocalConn& local, connection::Conn& remote) {
  // Declared before the threads, so they are destroyed after the threads have joined; the copies
  // still close them on their way out.
  base::Event to_local_done, to_remote_done;
  std::jthread to_local([&] {
    CopyToLocal(remote, local);
    to_local_done.Close();
  });
  std::jthread to_remote([&] {
    CopyToRemote(local, remote);
    to_remote_done.Close();
  });
  const base::Event events[] = {to_local_done, to_remote_done, ctx.Done()};
  (void)base::WaitAny(events);
  // Both copies read without a deadline of their own, so these two calls are what unblocks them.
  // Without them the jthread destructors would wait for a copy that may never return.
  local.Shutdown();
  CloseRemote(remote, 1000, "");
}

}  // namespace

// Shared by the map and the tasks working on it, so it outlives its removal from sessions_ until
// the last task lets go.
struct Manager::Session {
  protocol::SessionPreview state;  // guarded by the manager's mu_
  base::Context ctx;
  base::CancelFunc cancel;
  int streams = 0;  // running streams; guarded by the manager's mu_
};

std::string StreamURL(std::string relay_url, const std::string& preview_id, const std::string& stream_id) {
  while (relay_url.ends_with('/')) relay_url.pop_back();
  if (const size_t at = relay_url.find("https://"); at != std::string::npos) relay_url.replace(at, 8, "wss://");
  if (const size_t at = relay_url.find("http://"); at != std::string::npos) relay_url.replace(at, 7, "ws://");
  return relay_url + "/runner/previews/" + preview_id + "/streams/" + stream_id;
}

Manager::Manager(base::Context ctx, AllowFunc allow, Config cfg)
    : ctx_(std::move(ctx)), allow_(std::move(allow)), cfg_(std::move(cfg)) {
  if (!cfg_.sites) return;
  auto [watch, stop] = base::WithCancel(ctx_);
  stop_sites_ = stop;
  // Started last, when every member the watcher uses has been initialised.
  tasks_.Go([this, watch] { WatchSites(watch); });
}

Manager::~Manager() { Close(); }

void Manager::WatchSites(const base::Context& ctx) {
  (void)periodic::Run(ctx, base::Duration(0), kSitesEvery, [this](const base::Context& c) {
    // Asked before taking mu_, so a slow lookup does not hold up Request, Connect or Snapshot.
    std::vector<protocol::PreviewSite> sites = cfg_.sites(c);
    std::lock_guard lock(mu_);
    sites_ = std::move(sites);
  });
}

void Manager::Request(const protocol::PreviewRequest& req) {
  std::lock_guard lock(mu_);
  if (closed_ || ctx_.IsDone()) return;
  // The job's old preview goes before the new request is checked, so a request refused further
  // down still ends it. It also frees a place in the count, which lets a job replace its own
  // preview when all 8 are taken.
  if (auto it = sessions_.find(req.job_id); it != sessions_.end()) {
    it->second->cancel();
    sessions_.erase(it);
  }
  if (req.stop) return;
  // Failed previews stay visible until the next request that is not a stop. Clearing them before
  // the size check keeps them from using up places.
  std::erase_if(sessions_, [](const auto& kv) {
    if (kv.second->state.status != protocol::kPreviewError) return false;
    kv.second->cancel();
    return true;
  });
  const base::Time now = base::Now();
  if (req.preview_id.empty() || req.port < 1 || req.port > 65535 || !req.expires_at.After(now) ||
      sessions_.size() >= kMaxPreviews) {
    return;
  }
  const base::Time cap = now.Add(kMaxExpiry);
  // A request for 3 h from now is shortened to 1 h, and the shortened time is what the snapshot
  // shows.
  const base::Time expiry = req.expires_at.Before(cap) ? req.expires_at : cap;
  auto s = std::make_shared<Session>();
  // The remaining time is moved to the steady clock, so a later change of the wall clock does not
  // shift the end.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(expiry.Sub(now));
  std::tie(s->ctx, s->cancel) = base::WithDeadline(ctx_, deadline);
  s->state = {.job_id = req.job_id,
              .preview_id = req.preview_id,
              .status = std::string(protocol::kPreviewStarting),
              .port = req.port,
              .url = req.url,
              .expires_at = expiry};
  sessions_[req.job_id] = s;
  // Added while mu_ is held: Close sets closed_ under the same lock, so no task can slip in once
  // it has begun to wait.
  tasks_.Go([this, s] { RunPreview(s); });
}

std::string Manager::Prepare(const Session& s) const {
  if (allow_) {
    if (auto st = allow_(s.state.job_id); !st) {
      return fmt::format("session is unavailable on this machine: {}", st.error().Message());
    }
  }
  // A mere probe: the connection is dropped as soon as the condition has been evaluated, and each
  // stream dials its own.
  if (!DialLocal(s.ctx, static_cast<int>(s.state.port), kPortCheckLimit)) {
    return fmt::format("start the session's website on local port {} first", s.state.port);
  }
  return "";
}

void Manager::RunPreview(const std::shared_ptr<Session>& s) {
  // state.job_id and state.port never change, so reading them unlocked is
  // safe.
  const std::string reason = Prepare(*s);
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(s->state.job_id);
    // Prepare ran unlocked, so the job may have been stopped or given a new session meanwhile.
    // Comparing the pointer, not just the job id, keeps an old check from publishing over its
    // successor.
    if (it == sessions_.end() || it->second != s) {
      s->cancel();
      return;
    }
    if (reason.empty()) {
      s->state.status = protocol::kPreviewReady;
    } else {
      s->state.status = protocol::kPreviewError;
      s->state.error = reason;
      s->state.url.clear();
    }
  }
  // Failed sessions wait here too, which keeps the error in the snapshot until it is cleared or
  // expires.
  s->ctx.Done().Wait();
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(s->state.job_id);
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  s->cancel();
}

void Manager::Connect(const protocol::PreviewConnect& req) {
  std::lock_guard lock(mu_);
  if (closed_ || req.stream_id.empty()) return;
  for (auto& [job, s] : sessions_) {
    if (s->state.preview_id != req.preview_id || s->state.status != protocol::kPreviewReady) continue;
    if (s->streams >= kMaxStreams) return;
    // Counted here and not in the task, so a burst of calls cannot pass the limit before the first
    // task runs. The slot is given back once RunStream has returned, after both connections are
    // closed.
    ++s->streams;
    tasks_.Go([this, s, stream_id = req.stream_id] {
      RunStream(s, stream_id);
      std::lock_guard done(mu_);
      --s->streams;
    });
    return;
  }
}

void Manager::RunStream(const std::shared_ptr<Session>& s, const std::string& stream_id) {
  auto [ctx, cancel] = base::WithCancel(s->ctx);
  // The site is dialled first, so a dead port costs neither a token nor a relay connection. port
  // and preview_id are read without mu_ because RunPreview changes just status, error and url.
  auto local = DialLocal(ctx, static_cast<int>(s->state.port), kStreamDialLimit);
  if (!local || !cfg_.tokens) return cancel();
  auto token = cfg_.tokens->Token(ctx);
  if (!token) return cancel();
  connection::DialOptions options{.headers = {{"Authorization", "Bearer " + *token}, {"X-Runner-Id", cfg_.runner_id}},
                                  .read_limit = connection::kNoReadLimit,
                                  .handshake_limit = kRelayDialLimit,
                                  .ca_file = cfg_.ca_file};
  auto [dial_ctx, dial_cancel] = base::WithTimeout(ctx, kRelayDialLimit);
  auto remote = connection::Dial(dial_ctx, StreamURL(cfg_.relay_url, s->state.preview_id, stream_id), options);
  dial_cancel();
  // Bridge gets ctx, not dial_ctx, so the 10 s limit covers the dial and not the life of the
  // stream.
  if (remote) Bridge(ctx, **local, **remote);
  cancel();
}

protocol::RunnerPreviews Manager::Snapshot() const {
  std::lock_guard lock(mu_);
  protocol::RunnerPreviews out{.previews = std::vector<protocol::SessionPreview>{}, .sites = sites_};
  for (const auto& [job, s] : sessions_) out.previews->push_back(s->state);
  return out;
}

void Manager::Close() {
  if (stop_sites_) stop_sites_();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [job, s] : sessions_) s->cancel();
  }
  // mu_ must be free by now: ending tasks take it to remove their session or give back their slot,
  // and would otherwise never finish.
  tasks_.Wait();
}

}  // namespace vorn::preview
