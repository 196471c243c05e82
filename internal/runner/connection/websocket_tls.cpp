// The TLS (wss://) WebSocket connection.
#include "internal/runner/connection/websocket_beast.h"

namespace vorn::connection::ws {

// Instantiates DialWith for a TLS layer over Beast's TCP stream; ctx, addr and options are passed
// on unchanged.
base::Result<std::unique_ptr<Conn>> DialTLS(const base::Context& ctx, const Address& addr,
                                            const DialOptions& options) {
  return DialWith<beast::ssl_stream<beast::tcp_stream>>(ctx, addr, options);
}

}  // namespace vorn::connection::ws
