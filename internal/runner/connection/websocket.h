// The WebSocket client the relay session talks through. The interface hides
// the library behind it, so that the session can be driven by a scripted
// connection in tests and fuzzing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vorn::connection {

// Detail of a read error caused by the peer's close frame.
struct CloseStatus {
  int code = 0;
  std::string reason;
};
// The close status the peer sent, anywhere in err's chain; 0 when none.
int CloseCodeOf(const base::Error& err);

// Detail of a dial error whose handshake the server answered with an HTTP
// response other than the switch to WebSocket.
struct HandshakeStatus {
  int code = 0;
};

// The two kinds of data message.
enum class MessageType { kText, kBinary };
// "MessageText" or "MessageBinary".
std::string_view MessageTypeName(MessageType type);

// One received data message.
struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

// One open WebSocket connection. Every method may be called from any thread;
// Read and ReadMessage from one thread at a time.
class Conn {
 public:
  virtual ~Conn() = default;

  // The next message. Waits until one arrives, the connection fails (the
  // error carries a CloseStatus when the peer closed it) or ctx ends. An end
  // of ctx leaves the connection usable. The next message is read from the
  // network only once this one was taken, so control frames (pongs among
  // them) are processed only while a Read is pending.
  virtual base::Result<std::string> Read(const base::Context& ctx) = 0;

  // Read with the message's type. The default serves connections that only
  // carry text.
  virtual base::Result<Message> ReadMessage(const base::Context& ctx);

  // Sends message as one text message. Writes from several threads go out
  // one whole message after another. When ctx ends first the call returns its
  // error; a message not yet started is dropped, and when ctx's deadline
  // passed the connection is closed, since a stalled peer cannot be trusted
  // with the rest of the stream.
  virtual base::Status Write(const base::Context& ctx, std::string message) = 0;

  // Write as a message of the given type, in the same order as Write's.
  // The default serves connections that only carry text.
  virtual base::Status WriteMessage(const base::Context& ctx, MessageType type, std::string message);

  // Sends a ping and waits for its pong, or for ctx's end.
  virtual base::Status Ping(const base::Context& ctx) = 0;

  // Closes at once, without a closing handshake; pending and later calls fail.
  virtual void Close() = 0;

  // The closing handshake: sends a close frame with code and reason after
  // the writes already queued, and waits for the peer's close frame until
  // ctx ends; either way the connection is closed when it returns. Nothing
  // happens on a connection already closed. The default closes at once.
  virtual base::Status Shutdown(const base::Context& ctx, int code, std::string reason);
};

inline constexpr int64_t kNoReadLimit = -1;

struct DialOptions {
  // Request headers of the handshake, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // Largest message Read accepts; 0 leaves the library's default and
  // kNoReadLimit sets none.
  int64_t read_limit = 0;
  // Limit of the TCP connect, TLS and WebSocket handshakes together.
  base::Duration handshake_limit = std::chrono::seconds(30);
  // A PEM file of further certificate authorities trusted for wss, beside
  // the system's.
  std::string ca_file;
};

// Opens a connection to a ws:// or wss:// address. A handshake answered with
// a plain HTTP response fails with a HandshakeStatus detail.
base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const std::string& url,
                                          const DialOptions& options);

}  // namespace vorn::connection
