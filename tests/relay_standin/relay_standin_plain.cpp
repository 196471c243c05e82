// The relay stand-in's plain (http/ws) server.
#include "tests/relay_standin/relay_standin_server.h"

namespace vorn::relaystandin::internal {
namespace {

// Puts bare TCP under the shared server template: the socket becomes the stream unchanged, and the
// handshake reports success within the call, so reading the request starts immediately.
struct PlainLayer {
  using Stream = beast::tcp_stream;

  Stream Make(tcp::socket socket) { return Stream(std::move(socket)); }

  template <class Done>
  void Handshake(Stream&, Done&& done) {
    done(beast::error_code{});
  }
};

}  // namespace

std::unique_ptr<Server> ServePlain(State& state) { return std::make_unique<BasicServer<PlainLayer>>(state); }

}  // namespace vorn::relaystandin::internal
