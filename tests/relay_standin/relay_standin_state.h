// The two halves of the relay stand-in, private to it. The recorded state and
// the stand-in's judgments (which handshake to refuse, what a secrets request
// gets, which event to acknowledge) hold no network code and are compiled
// without Beast in relay_standin.cpp; the server, plain or TLS, is a template
// in relay_standin_server.h instantiated once in relay_standin_plain.cpp and
// once in relay_standin_tls.cpp (each takes about as long to compile as the
// rest of the tests together).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/relay_standin/relay_standin.h"

namespace vorn::relaystandin::internal {

// What the stand-in does with one upgraded connection, whatever its stream.
// Called on the server's I/O thread only.
struct Session {
  virtual ~Session() = default;
  virtual void Write(std::string message) = 0;
  virtual void WriteAs(std::string message, bool binary) = 0;
  virtual void CloseWith(int code, std::string reason) = 0;
  virtual void Silence() = 0;
  virtual void End() = 0;
  virtual bool Ended() const = 0;
};

// Everything the stand-in has seen and the switches the test has set, shared
// by the test's thread and the server's I/O thread under mu.
struct State {
  struct Recorded {
    std::vector<Frame> frames;
    bool ended = false;
  };

  explicit State(Options o) : options(std::move(o)) {}

  // Runs change under the lock and wakes everyone waiting for a change.
  template <class F>
  void Record(F&& change) {
    {
      std::lock_guard lock(mu);
      change();
      ++version;
    }
    changed.notify_all();
  }

  // The answer of GET /runner/jobs/<job>/secrets with a bearer token: the
  // project secrets set by the test (none by default); nullopt for any other
  // request.
  std::optional<std::string> SecretsAnswer(const Handshake& h);
  // The body of an archive download, when h asks for one that was set.
  std::optional<std::string> ArchiveAnswer(const Handshake& h);
  // The HTTP status a handshake is refused with, 0 to upgrade.
  int Judge(const Handshake& h);
  // Records a handshake answered with h.status and no upgrade.
  void Refused(const Handshake& h);
  // Records an upgraded connection, now the latest; returns its index.
  size_t Upgraded(const Handshake& h, std::weak_ptr<Session> session);
  // Records a message received on the index-th connection; returns the
  // "event.ack" to send back, if the message calls for one.
  std::optional<std::string> Received(size_t index, std::string message);
  // Records the end of the index-th connection.
  void Ended(size_t index);
  // The latest upgraded connection, unless it is gone.
  std::shared_ptr<Session> Latest() const;

  // Whether h asks for a preview stream.
  static bool IsPreviewStream(const Handshake& h);
  // Records an upgraded preview stream; returns its index.
  size_t StreamUpgraded(const Handshake& h, std::weak_ptr<Session> session);
  void StreamReceived(size_t index, bool binary, const std::string& data);
  void StreamEnded(size_t index, int close_code, std::string close_reason);
  std::shared_ptr<Session> Stream(size_t index) const;

  Options options;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  uint64_t version = 0;
  int refuse_status = 0;
  std::map<std::string, std::string> project_secrets;
  size_t secrets_requests = 0;
  std::map<std::string, std::string> archives;
  std::map<std::pair<std::string, int64_t>, std::string> rejects;
  std::vector<Handshake> handshakes;
  std::vector<Recorded> connections;
  std::weak_ptr<Session> latest;
  std::vector<PreviewStream> streams;
  std::vector<std::weak_ptr<Session>> stream_sessions;
};

// The network half: a server listening on 127.0.0.1 that answers with
// state's judgments and records into it. state outlives it.
class Server {
 public:
  virtual ~Server() = default;
  virtual uint16_t Port() const = 0;
  // Runs op on the I/O thread against the latest connection and waits; false
  // when there is none or it has ended.
  virtual bool OnLatest(const std::function<void(Session&)>& op) = 0;
  // The same against the index-th preview stream.
  virtual bool OnStream(size_t index, const std::function<void(Session&)>& op) = 0;
};

// Serves plain HTTP and WebSocket.
std::unique_ptr<Server> ServePlain(State& state);
// Serves TLS with a fresh self-signed certificate for localhost and
// 127.0.0.1, which certificate_pem receives.
std::unique_ptr<Server> ServeTLS(State& state, std::string& certificate_pem);

}  // namespace vorn::relaystandin::internal
