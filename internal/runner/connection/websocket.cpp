// The WebSocket client: the address, and the connection it asks for (plain
// or TLS, each in a file of its own, see websocket_dial.h).
#include "internal/runner/connection/websocket.h"

#include <fmt/format.h>

#include "internal/runner/connection/websocket_dial.h"

namespace vorn::connection {
namespace ws {

// Built once, on the first call, and shared from then on; BeastConn reports it when a connection
// was closed without a recorded cause.
const base::Error& ClosedError() {
  static const base::Error e = base::Error::Sentinel("use of closed network connection");
  return e;
}

}  // namespace ws

namespace {

using ws::Address;

base::Result<Address> ParseAddress(const std::string& url) {
  Address a;
  std::string_view rest = url;
  if (rest.starts_with("wss://")) {
    a.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    return base::Failf("websocket address {} must begin with ws:// or wss://", url);
  }
  const size_t slash = rest.find_first_of("/?");
  // Without a slash or question mark, slash is npos and substr takes all of the rest. For
  // host:8443?x=1 the authority is host:8443 and the target ?x=1, which becomes /?x=1 because a
  // request path starts with a slash.
  std::string_view authority = rest.substr(0, slash);
  a.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (a.target.starts_with('?')) a.target = "/" + a.target;
  // Only the authority is searched, so an @ in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) {
    return base::Failf("websocket address {} must not carry user information", url);
  }
  // Keeps brackets and port for the Host header: [::1]:9000 stays whole here, while host becomes
  // ::1 and port 9000.
  a.host_header = std::string(authority);
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Failf("websocket address {}: bad host", url);
    a.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
  } else {
    const size_t colon = authority.rfind(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (a.host.empty()) return base::Failf("websocket address {} has no host", url);
  // An empty port, as in "host:" with nothing after the colon, gets the scheme's default like a
  // missing one.
  a.port = port.empty() ? (a.tls ? "443" : "80") : std::string(port);
  return a;
}

}  // namespace

std::string_view MessageTypeName(MessageType type) {
  return type == MessageType::kBinary ? "MessageBinary" : "MessageText";
}

// Read reports no type, so everything it returns is labelled text.
base::Result<Message> Conn::ReadMessage(const base::Context& ctx) {
  VORN_ASSIGN_OR_RETURN(std::string data, Read(ctx));
  return Message{.type = MessageType::kText, .data = std::move(data)};
}

// Refuses before Write is reached, so no part of a binary message is sent.
base::Status Conn::WriteMessage(const base::Context& ctx, MessageType type, std::string message) {
  if (type != MessageType::kText) return base::Failf("this connection carries only text messages");
  return Write(ctx, std::move(message));
}

base::Status Conn::Shutdown(const base::Context& /*ctx*/, int /*code*/, std::string /*reason*/) {
  Close();
  return base::Ok();
}

int CloseCodeOf(const base::Error& err) {
  const CloseStatus* status = base::As<CloseStatus>(err);
  return status ? status->code : 0;
}

base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const std::string& url,
                                          const DialOptions& options) {
  // A bad address fails here, before any connection is tried; its scheme alone then picks TLS or
  // plain.
  auto addr = ParseAddress(url);
  if (!addr) return base::Fail(addr.error());
  if (addr->tls) return ws::DialTLS(ctx, *addr, options);
  return ws::DialPlain(ctx, *addr, options);
}

}  // namespace vorn::connection
