// A stand-in for the service's relay: a real WebSocket server on 127.0.0.1
// that accepts the runner's connection at /runner/connect, checks its
// headers, records every frame the runner sends, acknowledges job events (or
// not), and lets a test send jobs, commands and raw messages, close a
// connection with a status of its choice, or stop answering pings. It also
// answers the project-secrets request of a job run, serves ZIP attachments
// over plain HTTP, and accepts the runner's preview streams at
// /runner/previews/<preview>/streams/<stream>, playing the browser's side.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace vorn::relaystandin {

// One message received from the runner: its frame name and the raw JSON of
// its data ("" when the message was not an envelope).
struct Frame {
  std::string type;
  std::string data;
  std::string raw;
};

// One WebSocket handshake the stand-in answered.
struct Handshake {
  std::string target;
  std::string authorization;
  std::string runner_id;
  int status = 0;  // 101 when upgraded, else the HTTP status answered
};

// One preview stream the runner opened.
struct PreviewStream {
  std::string preview_id;
  std::string stream_id;
  std::string authorization;
  std::string runner_id;
  std::string received;  // the bytes of its binary messages, in order
  size_t text_messages = 0;
  bool ended = false;
  // The runner's close frame; 0 when it ended without one.
  int close_code = 0;
  std::string close_reason;
};

struct Options {
  // The token expected after "Bearer "; empty accepts any.
  std::string token;
  // The X-Runner-Id expected; empty accepts any.
  std::string runner_id;
  // Answer every "job.event" with an "event.ack" at once.
  bool ack_events = true;
  // Serve TLS (https/wss) with a self-signed certificate made at start.
  bool tls = false;
};

class RelayStandin {
 public:
  explicit RelayStandin(Options options = {});
  ~RelayStandin();
  RelayStandin(const RelayStandin&) = delete;
  RelayStandin& operator=(const RelayStandin&) = delete;

  // "http://127.0.0.1:<port>" (https with tls), the relay's base address.
  std::string URL() const;
  // The certificate served with tls, as PEM; empty otherwise.
  const std::string& CertificatePEM() const;

  // Behaviour switches; they apply from the next frame or handshake on.
  void SetAckEvents(bool on);
  // The acknowledgement of this event carries error.
  void RejectEvent(const std::string& job_id, int64_t seq, const std::string& error);
  // The project secrets GET /runner/jobs/<job>/secrets answers (in the clear)
  // for every job; none until set.
  void SetProjectSecrets(std::map<std::string, std::string> secrets);
  // How many project-secret requests were answered.
  size_t SecretsRequests() const;
  // The bytes GET /runner/jobs/<any job>/archives/<id> answers with (200);
  // an id never set is answered 404.
  void SetArchive(const std::string& id, std::string bytes);
  // Answers handshakes with this HTTP status instead of upgrading (0: upgrade).
  void RefuseHandshakes(int status);
  // The latest connection stops reading: pings go unanswered and nothing more
  // is recorded from it.
  void StopAnsweringPings();

  // Actions on the latest open connection; false when there is none.
  bool SendRaw(std::string message);
  bool Send(std::string_view type, std::string data_json);
  template <class T>
  bool SendFrame(std::string_view type, const T& data) {
    auto bytes = base::ToJSON(data);
    return bytes && Send(type, std::move(*bytes));
  }
  bool AckEvent(const std::string& job_id, int64_t seq, const std::string& error = "");
  bool CloseLatest(int code, std::string reason = "");

  // Every handshake answered so far, upgraded or not.
  std::vector<Handshake> Handshakes() const;
  // Upgraded connections so far.
  size_t Connections() const;
  // Frames received on the i-th upgraded connection, in order.
  std::vector<Frame> Frames(size_t connection) const;
  // Frames received on every connection, in order.
  std::vector<Frame> AllFrames() const;
  // How many frames of this type were received on every connection: a cheap
  // condition to wait for while a long stream arrives.
  size_t Count(std::string_view type) const;
  // Whether the i-th connection has ended.
  bool Ended(size_t connection) const;

  // Preview streams opened so far, in order; they are not connections.
  std::vector<PreviewStream> PreviewStreams() const;
  // Sends bytes as one binary (or text) message on the i-th stream; false
  // when it has ended.
  bool SendOnStream(size_t stream, std::string bytes, bool binary = true);
  // Starts the closing handshake of the i-th stream.
  bool CloseStream(size_t stream, int code, std::string reason = "");

  // Waits until pred holds, re-checking after every change the stand-in
  // sees and at least every 50 ms; false when timeout passed first.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(240)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Frames of one type.
std::vector<Frame> OfType(const std::vector<Frame>& frames, std::string_view type);

}  // namespace vorn::relaystandin
