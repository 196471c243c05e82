// The relay stand-in's TLS layer, private to it. Over TLS the session is too
// heavy for one file (each of the three parts below takes half a minute to
// compile), so its members are compiled in three: the listener, the TLS
// handshake and the HTTP answer in relay_standin_tls.cpp, the WebSocket
// upgrade in relay_standin_tls_upgrade.cpp and the upgraded WebSocket in
// relay_standin_tls_websocket.cpp. Each file instantiates its own members
// explicitly; the declarations below keep it from compiling the others'.
#pragma once

#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "tests/relay_standin/relay_standin_server.h"

namespace vorn::relaystandin::internal {

namespace ssl = net::ssl;

// A fresh self-signed certificate for localhost and 127.0.0.1, installed in
// ctx; returns it as PEM for the client to trust.
std::string MakeCertificate(ssl::context& ctx);

struct TLSLayer {
  using Stream = beast::ssl_stream<beast::tcp_stream>;

  ssl::context context{ssl::context::tls_server};
  std::string certificate = MakeCertificate(context);  // PEM

  Stream Make(tcp::socket socket) { return Stream(beast::tcp_stream(std::move(socket)), context); }

  template <class Done>
  void Handshake(Stream& stream, Done&& done) {
    stream.async_handshake(ssl::stream_base::server, std::forward<Done>(done));
  }
};

// In relay_standin_tls.cpp.
extern template void BasicSession<TLSLayer>::Start();
extern template void BasicSession<TLSLayer>::ReadRequest();
extern template void BasicSession<TLSLayer>::Reply(int, std::string, std::string_view);
// In relay_standin_tls_upgrade.cpp.
extern template void BasicSession<TLSLayer>::Answer();
// In relay_standin_tls_websocket.cpp.
extern template void BasicSession<TLSLayer>::Read();
extern template void BasicSession<TLSLayer>::Write(std::string);
extern template void BasicSession<TLSLayer>::CloseWith(int, std::string);
extern template void BasicSession<TLSLayer>::Silence();
extern template void BasicSession<TLSLayer>::Queue(std::function<void()>);
extern template void BasicSession<TLSLayer>::Next();
extern template void BasicSession<TLSLayer>::End();

}  // namespace vorn::relaystandin::internal
