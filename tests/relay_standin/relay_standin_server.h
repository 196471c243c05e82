// The relay stand-in's server on Boost.Beast, a template over the layer under
// HTTP: a Layer gives the Stream type, makes one from an accepted socket and
// runs its handshake (none for plain TCP, the server side of TLS). Included
// by relay_standin_plain.cpp, which instantiates the plain layer whole, and
// through relay_standin_tls.h by the two files that share the TLS one. The
// session's members are defined out of the class so that the TLS files can
// each instantiate some of them. Nothing of TLS here: the plain file does
// not pay for it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "tests/relay_standin/relay_standin_state.h"

namespace vorn::relaystandin::internal {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// One accepted TCP connection, from the HTTP request to the end of its
// WebSocket. Touched on the I/O thread only, apart from what it records in
// State.
template <class Layer>
struct BasicSession final : Session, std::enable_shared_from_this<BasicSession<Layer>> {
  using Stream = typename Layer::Stream;

  BasicSession(State* state, Layer& layer, tcp::socket socket)
      : state(state), layer(layer), stream(layer.Make(std::move(socket))) {}

  State* state;
  Layer& layer;
  Stream stream;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  std::optional<websocket::stream<Stream>> ws;
  size_t index = 0;  // among upgraded connections, or among streams
  bool preview_stream = false;  // a preview stream, not a relay connection
  int close_code = 0;   // of the close frame the peer sent
  std::string close_reason;
  std::deque<std::function<void()>> writes;
  bool writing = false;
  bool reading = true;
  bool ended = false;
  std::string out;  // the message being written
  int silenced_fd = -1;

  // The connection's life, in order: the layer's handshake, the HTTP
  // request, and its answer or the WebSocket upgrade.
  void Start();
  void ReadRequest();
  // Answers a plain HTTP request and closes the connection.
  void Reply(int status, std::string body, std::string_view type);
  void Answer();

  // The upgraded WebSocket.
  void Read();
  void Write(std::string message) override;
  void WriteAs(std::string message, bool binary) override;
  void CloseWith(int code, std::string reason) override;
  void Silence() override;
  void Queue(std::function<void()> op);
  void Next();
  bool Ended() const override { return ended; }
  void End() override;
};

template <class Layer>
void BasicSession<Layer>::Start() {
  auto self = this->shared_from_this();
  layer.Handshake(stream, [self](beast::error_code ec) {
    if (!ec) self->ReadRequest();
  });
}

template <class Layer>
void BasicSession<Layer>::ReadRequest() {
  auto self = this->shared_from_this();
  http::async_read(stream, buffer, request, [self](beast::error_code ec, size_t) {
    if (ec) return;
    self->Answer();
  });
}

template <class Layer>
void BasicSession<Layer>::Reply(int status, std::string body, std::string_view type) {
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  res->set(http::field::content_type, type);
  res->body() = std::move(body);
  res->prepare_payload();
  res->keep_alive(false);
  auto self = this->shared_from_this();
  http::async_write(stream, *res, [self, res](beast::error_code, size_t) {
    beast::error_code ignored;
    beast::get_lowest_layer(self->stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  });
}

template <class Layer>
void BasicSession<Layer>::Answer() {
  Handshake h;
  h.target = std::string(request.target());
  h.authorization = std::string(request[http::field::authorization]);
  h.runner_id = std::string(request["X-Runner-Id"]);
  if (!websocket::is_upgrade(request)) {
    if (auto body = state->SecretsAnswer(h)) return Reply(200, std::move(*body), "application/json");
    if (auto body = state->ArchiveAnswer(h)) return Reply(200, std::move(*body), "application/zip");
  }
  int status = state->Judge(h);
  h.status = status == 0 ? 101 : status;
  if (status != 0 || !websocket::is_upgrade(request)) {
    if (status == 0) h.status = status = 400;
    state->Refused(h);
    return Reply(status, "refused by the relay stand-in", "text/plain");
  }
  ws.emplace(std::move(stream));
  auto self = this->shared_from_this();
  ws->async_accept(request, [self, h](beast::error_code ec) {
    if (ec) return;
    self->preview_stream = State::IsPreviewStream(h);
    // A preview stream carries any number of bytes in one message.
    if (self->preview_stream) self->ws->read_message_max(0);
    self->index = self->preview_stream ? self->state->StreamUpgraded(h, self) : self->state->Upgraded(h, self);
    self->Read();
  });
}

template <class Layer>
void BasicSession<Layer>::Read() {
  if (!reading) return;
  auto self = this->shared_from_this();
  ws->async_read(buffer, [self](beast::error_code ec, size_t) {
    // A silenced connection stays open, like a network that swallows
    // everything.
    if (ec && !self->reading) return;
    if (ec) {
      self->close_code = static_cast<int>(self->ws->reason().code);
      self->close_reason = std::string(self->ws->reason().reason.data(), self->ws->reason().reason.size());
      return self->End();
    }
    std::string message = beast::buffers_to_string(self->buffer.data());
    self->buffer.consume(self->buffer.size());
    if (self->preview_stream) {
      self->state->StreamReceived(self->index, self->ws->got_binary(), message);
    } else if (self->reading) {
      if (auto ack = self->state->Received(self->index, std::move(message))) self->Write(std::move(*ack));
    }
    self->Read();
  });
}

template <class Layer>
void BasicSession<Layer>::Write(std::string message) {
  WriteAs(std::move(message), false);
}

template <class Layer>
void BasicSession<Layer>::WriteAs(std::string message, bool binary) {
  auto self = this->shared_from_this();
  Queue([self, binary, message = std::move(message)]() mutable {
    self->out = std::move(message);
    self->ws->text(!binary);
    self->ws->async_write(net::buffer(self->out), [self](beast::error_code ec, size_t) {
      if (ec) return self->End();
      self->Next();
    });
  });
}

template <class Layer>
void BasicSession<Layer>::CloseWith(int code, std::string reason) {
  auto self = this->shared_from_this();
  Queue([self, code, reason = std::move(reason)] {
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    self->ws->async_close(cr, [self](beast::error_code) { self->End(); });
  });
}

template <class Layer>
void BasicSession<Layer>::Silence() {
  // Any read, pending or started later by an operation still finishing,
  // would answer pings. Taking the descriptor away from the WebSocket ends
  // them all, while the connection stays open and the runner's writes still
  // land in it unread.
  reading = false;
  beast::error_code ignored;
  silenced_fd = beast::get_lowest_layer(*ws).socket().release(ignored);
}

template <class Layer>
void BasicSession<Layer>::Queue(std::function<void()> op) {
  if (ended) return;
  writes.push_back(std::move(op));
  if (!writing) Next();
}

template <class Layer>
void BasicSession<Layer>::Next() {
  writing = false;
  if (ended || writes.empty()) return;
  writing = true;
  auto op = std::move(writes.front());
  writes.pop_front();
  op();
}

template <class Layer>
void BasicSession<Layer>::End() {
  if (ended) return;
  ended = true;
  writes.clear();
  beast::error_code ignored;
  auto& lowest = ws ? beast::get_lowest_layer(*ws) : beast::get_lowest_layer(stream);
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
  lowest.close();
  if (silenced_fd >= 0) ::close(silenced_fd);
  silenced_fd = -1;
  if (ws && preview_stream) state->StreamEnded(index, close_code, close_reason);
  if (ws && !preview_stream) state->Ended(index);
}

// Listens on 127.0.0.1 (a port of the system's choice) and runs every
// session on one I/O thread.
template <class Layer>
class BasicServer final : public Server {
 public:
  template <class... LayerArgs>
  explicit BasicServer(State& state, LayerArgs&&... layer_args)
      : state_(state), layer_(std::forward<LayerArgs>(layer_args)...) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~BasicServer() override {
    std::promise<void> closed;
    net::post(ioc_, [this, &closed] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      for (auto& s : sessions_) s->End();
      closed.set_value();
    });
    closed.get_future().wait();
    ioc_.stop();
    thread_.join();
  }

  Layer& layer() { return layer_; }
  uint16_t Port() const override { return port_; }

  bool OnLatest(const std::function<void(Session&)>& op) override {
    std::promise<bool> result;
    net::post(ioc_, [&] {
      std::shared_ptr<Session> s = state_.Latest();
      if (!s || s->Ended()) {
        result.set_value(false);
        return;
      }
      op(*s);
      result.set_value(true);
    });
    return result.get_future().get();
  }

  bool OnStream(size_t index, const std::function<void(Session&)>& op) override {
    std::promise<bool> result;
    net::post(ioc_, [&] {
      std::shared_ptr<Session> s = state_.Stream(index);
      if (!s || s->Ended()) {
        result.set_value(false);
        return;
      }
      op(*s);
      result.set_value(true);
    });
    return result.get_future().get();
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto session = std::make_shared<BasicSession<Layer>>(&state_, layer_, std::move(socket));
      sessions_.push_back(session);
      session->Start();
      Accept();
    });
  }

  State& state_;
  Layer layer_;  // before the sessions, whose streams may refer to it
  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  // Every session ever accepted, kept until the server ends so that a
  // silenced connection stays open with nothing pending on it. I/O thread
  // only.
  std::vector<std::shared_ptr<BasicSession<Layer>>> sessions_;
  std::thread thread_;
};

}  // namespace vorn::relaystandin::internal
