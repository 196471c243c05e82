// The two halves of the WebSocket client: the plain and the TLS connection
// are each compiled in a file of their own (websocket_plain.cpp,
// websocket_tls.cpp; Beast's TLS stream alone takes most of a minute), and
// websocket.cpp picks one by address. Private to this package.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/runner/connection/websocket.h"

namespace vorn::connection::ws {

struct Address {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

// The error of every call on a connection after Close.
const base::Error& ClosedError();

// Connects to addr over plain TCP or over TLS, and upgrades.
base::Result<std::unique_ptr<Conn>> DialPlain(const base::Context& ctx, const Address& addr,
                                              const DialOptions& options);
base::Result<std::unique_ptr<Conn>> DialTLS(const base::Context& ctx, const Address& addr,
                                            const DialOptions& options);

}  // namespace vorn::connection::ws
