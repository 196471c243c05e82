// The relay stand-in's public face and its bookkeeping: what it recorded,
// what it judges, and waits on both. No Beast here; the servers are in
// relay_standin_plain.cpp and relay_standin_tls.cpp.
#include "tests/relay_standin/relay_standin.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/protocol/envelope.h"
#include "internal/protocol/frames.h"
#include "tests/relay_standin/relay_standin_state.h"

namespace vorn::relaystandin {
namespace internal {

constexpr std::string_view kConnectPath = "/runner/connect";
constexpr std::string_view kPreviewsPrefix = "/runner/previews/", kStreamsMiddle = "/streams/";

// The preview and stream ids of /runner/previews/<preview>/streams/<stream>,
// or nullopt for any other target.
std::optional<std::pair<std::string, std::string>> PreviewStreamIDs(std::string_view target) {
  // For /runner/previews/p1/streams/s2 the rest after the prefix is p1/streams/s2; the middle is
  // found at 2 and is 9 long, so the ids are p1 and, from position 11, s2. An empty id or one with
  // a further slash gives nullopt.
  if (!target.starts_with(kPreviewsPrefix)) return std::nullopt;
  target.remove_prefix(kPreviewsPrefix.size());
  const size_t middle = target.find(kStreamsMiddle);
  if (middle == std::string_view::npos || middle == 0) return std::nullopt;
  const std::string_view preview = target.substr(0, middle), stream = target.substr(middle + kStreamsMiddle.size());
  if (stream.empty() || preview.find('/') != std::string_view::npos || stream.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  // Copied into strings because the views point into the caller's target.
  return std::pair{std::string(preview), std::string(stream)};
}

// Gives the same secrets for whatever job id is asked, and nullopt when the request is not a
// secrets call with a bearer token. Such requests are not counted.
std::optional<std::string> State::SecretsAnswer(const Handshake& h) {
  constexpr std::string_view kPrefix = "/runner/jobs/", kSuffix = "/secrets";
  // The length check demands a job id. In /runner/jobs/secrets the prefix and the suffix share a
  // slash, so both match, but its 20 characters are not more than 13 + 8 = 21.
  if (!h.target.starts_with(kPrefix) || !h.target.ends_with(kSuffix) ||
      h.target.size() <= kPrefix.size() + kSuffix.size() || !h.authorization.starts_with("Bearer ")) {
    return std::nullopt;
  }
  std::lock_guard lock(mu);
  ++secrets_requests;
  // Starting from an explicit empty object makes the answer {"secrets":{}} when no secrets are
  // set, instead of a null.
  nlohmann::json answer = {{"secrets", nlohmann::json::object()}};
  for (const auto& [name, value] : project_secrets) answer["secrets"][name] = value;
  return answer.dump();
}

std::optional<std::string> State::ArchiveAnswer(const Handshake& h) {
  constexpr std::string_view kPrefix = "/runner/jobs/", kMiddle = "/archives/";
  const size_t middle = h.target.find(kMiddle);
  // The middle must begin after the 13 characters of the prefix, or there is no job id: in
  // /runner/jobs/archives/a7 it is found at 12 and is turned down, in /runner/jobs/j1/archives/a7
  // at 15.
  if (!h.target.starts_with(kPrefix) || middle == std::string::npos || middle <= kPrefix.size() ||
      !h.authorization.starts_with("Bearer ")) {
    return std::nullopt;
  }
  std::lock_guard lock(mu);
  auto it = archives.find(h.target.substr(middle + kMiddle.size()));
  // An unknown archive id gives the same nullopt as a target of another kind.
  if (it == archives.end()) return std::nullopt;
  return it->second;
}

// Returns 0 to accept, otherwise the HTTP status to refuse with. The order decides which one a
// handshake with several faults gets: the forced status first, then path, token and runner id. An
// empty token or runner id in the options switches off that comparison, but a bearer token and a
// runner id must still be sent.
int State::Judge(const Handshake& h) {
  std::lock_guard lock(mu);
  if (refuse_status != 0) return refuse_status;
  // IsPreviewStream only parses the target and does not take mu, so calling it with the lock held
  // cannot deadlock.
  if (h.target != kConnectPath && !IsPreviewStream(h)) return 404;
  if (!h.authorization.starts_with("Bearer ")) return 401;
  if (!options.token.empty() && h.authorization != "Bearer " + options.token) return 401;
  if (h.runner_id.empty()) return 400;
  if (!options.runner_id.empty() && h.runner_id != options.runner_id) return 403;
  return 0;
}

// A refused handshake enters the handshake list but not connections, so Handshakes() can be longer
// than Connections().
void State::Refused(const Handshake& h) {
  Record([&] { handshakes.push_back(h); });
}

// The returned index is the connection's place in connections. The session hands it back to
// Received and Ended, so entries must not be removed or reordered. The session is held weakly:
// recording it does not keep it alive.
size_t State::Upgraded(const Handshake& h, std::weak_ptr<Session> session) {
  size_t index = 0;
  Record([&] {
    handshakes.push_back(h);
    index = connections.size();
    connections.push_back(Recorded{});
    latest = std::move(session);
  });
  return index;
}

// Records one message and returns the ack to send, if there is one. A message that does not decode
// is kept with its raw text and an empty type. The frame is stored before the ack is returned, so
// whoever sees the ack can already find the frame.
std::optional<std::string> State::Received(size_t index, std::string message) {
  Frame frame;
  frame.raw = message;
  if (auto env = protocol::Decode(message)) {
    frame.type = env->type;
    frame.data = env->data.bytes;
  }
  std::optional<protocol::EventAck> ack;
  Record([&] {
    if (frame.type == protocol::kFrameJobEvent && options.ack_events) {
      // An event whose data does not parse is still recorded, but gets no ack.
      auto event = base::FromJSON<protocol::EventAck>(frame.data);
      if (event) {
        protocol::EventAck a{event->job_id, event->seq, ""};
        auto it = rejects.find({a.job_id, a.seq});
        // The entry is not erased, so the same event sent again is rejected again. After
        // RejectEvent("j1", 3, "full"), event 3 of job j1 is acked with the error "full" and event
        // 4 with an empty one.
        if (it != rejects.end()) a.error = it->second;
        ack = a;
      }
    }
    // The move must come after the checks above, which still read the frame's type and data.
    connections[index].frames.push_back(std::move(frame));
  });
  if (!ack) return std::nullopt;
  return protocol::Encode(protocol::kFrameEventAck, *ack).value();
}

void State::Ended(size_t index) {
  Record([&] { connections[index].ended = true; });
}

// Null once the latest session is gone. Otherwise the returned pointer keeps it alive while the
// caller uses it.
std::shared_ptr<Session> State::Latest() const {
  std::lock_guard lock(mu);
  return latest.lock();
}

bool State::IsPreviewStream(const Handshake& h) { return PreviewStreamIDs(h.target).has_value(); }

size_t State::StreamUpgraded(const Handshake& h, std::weak_ptr<Session> session) {
  // Requires a target that IsPreviewStream accepted; for another one value() throws.
  auto ids = PreviewStreamIDs(h.target).value();
  size_t index = 0;
  Record([&] {
    handshakes.push_back(h);
    index = streams.size();
    streams.push_back(PreviewStream{
        .preview_id = ids.first, .stream_id = ids.second, .authorization = h.authorization, .runner_id = h.runner_id});
    // Pushed in step with streams, so one index names both the record and its session.
    stream_sessions.push_back(std::move(session));
  });
  return index;
}

// Binary data is joined into one string, so message borders are lost: "ab" and then "c" read as
// "abc". Of text messages just the number is kept.
void State::StreamReceived(size_t index, bool binary, const std::string& data) {
  Record([&] {
    if (binary) {
      streams[index].received += data;
    } else {
      ++streams[index].text_messages;
    }
  });
}

void State::StreamEnded(size_t index, int close_code, std::string close_reason) {
  Record([&] {
    streams[index].ended = true;
    streams[index].close_code = close_code;
    streams[index].close_reason = std::move(close_reason);
  });
}

// Null for an index that does not exist yet as well as for a session that has gone.
std::shared_ptr<Session> State::Stream(size_t index) const {
  std::lock_guard lock(mu);
  return index < stream_sessions.size() ? stream_sessions[index].lock() : nullptr;
}

}  // namespace internal

struct RelayStandin::Impl {
  // The server starts in the body, when state is complete, because it may record into it from then
  // on. The certificate is handed to ServeTLS alone and stays empty for a plain server.
  explicit Impl(Options o) : state(std::move(o)) {
    tls = state.options.tls;
    server = tls ? internal::ServeTLS(state, certificate) : internal::ServePlain(state);
  }

  bool tls = false;
  std::string certificate;  // PEM, when tls
  internal::State state;
  // After state, which it records into: it ends first.
  std::unique_ptr<internal::Server> server;
};

RelayStandin::RelayStandin(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defaulted here, where Impl is a complete type, as unique_ptr needs it to be for deletion.
RelayStandin::~RelayStandin() = default;

std::string RelayStandin::URL() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->server->Port());
}

const std::string& RelayStandin::CertificatePEM() const { return impl_->certificate; }

// Received reads the flag as each event arrives, so events that came in earlier are not acked
// afterwards.
void RelayStandin::SetAckEvents(bool on) {
  impl_->state.Record([&] { impl_->state.options.ack_events = on; });
}

// Has to be set before the event arrives, and works through the automatic acks: with those off,
// Received does not look at it.
void RelayStandin::RejectEvent(const std::string& job_id, int64_t seq, const std::string& error) {
  impl_->state.Record([&] { impl_->state.rejects[{job_id, seq}] = error; });
}

void RelayStandin::SetProjectSecrets(std::map<std::string, std::string> secrets) {
  impl_->state.Record([&] { impl_->state.project_secrets = std::move(secrets); });
}

void RelayStandin::SetArchive(const std::string& id, std::string bytes) {
  impl_->state.Record([&] { impl_->state.archives[id] = std::move(bytes); });
}

size_t RelayStandin::SecretsRequests() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.secrets_requests;
}

// A status of 0 ends the refusal, since Judge takes 0 as no forced answer.
void RelayStandin::RefuseHandshakes(int status) {
  impl_->state.Record([&] { impl_->state.refuse_status = status; });
}

void RelayStandin::StopAnsweringPings() {
  impl_->server->OnLatest([](internal::Session& s) { s.Silence(); });
}

bool RelayStandin::SendRaw(std::string message) {
  return impl_->server->OnLatest([&](internal::Session& s) { s.Write(std::move(message)); });
}

// Returns false without sending when the envelope cannot be encoded. SendRaw skips that step, so
// it can also carry text that is no valid envelope.
bool RelayStandin::Send(std::string_view type, std::string data_json) {
  auto message = protocol::EncodeRaw(type, std::move(data_json));
  if (!message) return false;
  return SendRaw(std::move(*message));
}

// Acks by hand and pays no heed to RejectEvent; the error is the one given here.
bool RelayStandin::AckEvent(const std::string& job_id, int64_t seq, const std::string& error) {
  return SendFrame(protocol::kFrameEventAck, protocol::EventAck{job_id, seq, error});
}

bool RelayStandin::CloseLatest(int code, std::string reason) {
  return impl_->server->OnLatest([&](internal::Session& s) { s.CloseWith(code, std::move(reason)); });
}

std::vector<Handshake> RelayStandin::Handshakes() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.handshakes;
}

size_t RelayStandin::Connections() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.connections.size();
}

// A connection that does not exist yet gives an empty list, so a test can poll for frames before
// the runner has connected.
std::vector<Frame> RelayStandin::Frames(size_t connection) const {
  std::lock_guard lock(impl_->state.mu);
  if (connection >= impl_->state.connections.size()) return {};
  return impl_->state.connections[connection].frames;
}

// Ordered by connection and then by arrival, so frames of overlapping connections do not appear in
// order of time.
std::vector<Frame> RelayStandin::AllFrames() const {
  std::lock_guard lock(impl_->state.mu);
  std::vector<Frame> all;
  for (const auto& c : impl_->state.connections) all.insert(all.end(), c.frames.begin(), c.frames.end());
  return all;
}

size_t RelayStandin::Count(std::string_view type) const {
  std::lock_guard lock(impl_->state.mu);
  size_t n = 0;
  for (const auto& c : impl_->state.connections) {
    for (const auto& f : c.frames) n += f.type == type ? 1 : 0;
  }
  return n;
}

// False means either still open or not there yet.
bool RelayStandin::Ended(size_t connection) const {
  std::lock_guard lock(impl_->state.mu);
  return connection < impl_->state.connections.size() && impl_->state.connections[connection].ended;
}

std::vector<PreviewStream> RelayStandin::PreviewStreams() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.streams;
}

// The stream number is the position in PreviewStreams(), in order of upgrade.
bool RelayStandin::SendOnStream(size_t stream, std::string bytes, bool binary) {
  return impl_->server->OnStream(stream, [&](internal::Session& s) { s.WriteAs(std::move(bytes), binary); });
}

bool RelayStandin::CloseStream(size_t stream, int code, std::string reason) {
  return impl_->server->OnStream(stream, [&](internal::Session& s) { s.CloseWith(code, std::move(reason)); });
}

// Checks the predicate once before looking at the time, so even a zero timeout tries it. With 120
// ms, nothing recorded and a quick predicate, the checks fall at about 0, 50, 100 and 120 ms, and
// then the result is false.
bool RelayStandin::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  // Predicates may also look at what the stand-in does not see (a file, a
  // program's output), hence the re-check at least every 50 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(impl_->state.mu);
      // Read before the predicate runs: a change made while it runs then differs from seen and
      // ends the wait below at once. Read afterwards, that change would go unnoticed until the
      // next re-check.
      seen = impl_->state.version;
    }
    // Called without the lock, because predicates use Frames, Count and the like, which take mu
    // themselves.
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(impl_->state.mu);
    impl_->state.changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)),
                                    [&] { return impl_->state.version != seen; });
  }
}

// Keeps the order of the input and copies the matches, so the result does not depend on the list
// passed in.
std::vector<Frame> OfType(const std::vector<Frame>& frames, std::string_view type) {
  std::vector<Frame> out;
  for (const auto& f : frames) {
    if (f.type == type) out.push_back(f);
  }
  return out;
}

}  // namespace vorn::relaystandin
