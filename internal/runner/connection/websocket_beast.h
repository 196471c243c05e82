// The WebSocket client on Boost.Beast, a template over the stream (plain
// TCP or TLS). Each connection runs its own I/O thread; every operation on
// the stream happens on that thread, and callers hand work over by posting to
// it and waiting on an Event. Included only by websocket_plain.cpp and
// websocket_tls.cpp, which instantiate one stream each.
#pragma once

#include "internal/runner/connection/websocket.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/mailbox.h"

#include "internal/runner/connection/websocket_dial.h"

namespace vorn::connection::ws {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

inline base::Error NetError(std::string_view op, const beast::error_code& ec) {
  return base::Errorf("{}: {}", op, ec.message());
}


// A write, ping or close frame handed to the I/O thread.
struct Op {
  bool ping = false;
  bool close = false;
  MessageType type = MessageType::kText;
  std::string data;
  int code = 0;  // of a close frame; data is its reason
  // Closed on the I/O thread once result has its final value, so the caller that waited for it
  // reads result without a lock.
  base::Event done;
  base::Status result;
  // Touched on the I/O thread only.
  bool started = false;
  // Set when the caller gave up before the op started; PumpWrites then drops it on reaching the
  // front of the queue.
  bool abandoned = false;
};

// A ping waiting for its pong.
struct PongWait {
  base::Event done;
  base::Status result;
};

// Incoming messages go from DoRead through reads_ to ReadMessage, which asks for the next read;
// outgoing ops go through Enqueue into queue_, and PumpWrites starts them one at a time. TearDown
// ends both directions and releases the callers waiting on queued ops or pongs.
template <class Stream>
class BeastConn final : public Conn {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  // The work guard keeps run from returning while nothing is pending. The thread starts in the
  // body, when every member exists.
  explicit BeastConn(const std::string& ca_file) : guard_(net::make_work_guard(ioc_)), ws_(MakeStream(ca_file)) {
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // The order matters: Close makes pending operations fail, stop ends run despite the work guard,
  // and join makes sure no handler touches the members while they are destroyed.
  ~BeastConn() override {
    Close();
    ioc_.stop();
    thread_.join();
  }

  // Connects and completes the handshakes; runs the chain on the I/O thread.
  base::Status Connect(const base::Context& ctx, const Address& addr, const DialOptions& options) {
    addr_ = addr;
    options_ = options;
    base::Event done;
    base::Status result;
    net::post(ioc_, [this, done, &result] {
      StartConnect([done, &result](base::Status st) {
        result = std::move(st);
        done.Close();
      });
    });
    const base::Event events[] = {done, ctx.Done()};
    // The posted handlers write to result on this stack frame, so an early end of ctx still has to
    // wait for done. TearDown cancels the step in progress, which then completes with an error and
    // reaches FinishConnect.
    if (base::WaitAny(events) == 1) {
      net::post(ioc_, [this] { TearDown(); });
      done.Wait();
      return base::Fail(ctx.Err().error());
    }
    if (!result) return result;
    net::post(ioc_, [this] { DoRead(); });
    return base::Ok();
  }

  base::Result<std::string> Read(const base::Context& ctx) override {
    VORN_ASSIGN_OR_RETURN(Message m, ReadMessage(ctx));
    return std::move(m.data);
  }

  base::Result<Message> ReadMessage(const base::Context& ctx) override {
    {
      // After a failed read no further read is started, so waiting on reads_ again could last
      // until ctx ends; every later call gets the stored error instead.
      std::lock_guard lock(mu_);
      if (read_error_) return base::Fail(*read_error_);
    }
    auto item = reads_.Take(ctx);
    // ctx ended first. The read in progress is left alone, and its message waits in reads_ for the
    // next call.
    if (!item) return base::Fail(item.error());
    if (!*item) {
      std::lock_guard lock(mu_);
      read_error_ = item->error();
      return base::Fail(item->error());
    }
    // Asking for the next read only now keeps at most one message in reads_ and leaves the rest to
    // TCP flow control when the caller is slow.
    net::post(ioc_, [this] { DoRead(); });
    return std::move(**item);
  }

  base::Status Write(const base::Context& ctx, std::string message) override {
    return WriteMessage(ctx, MessageType::kText, std::move(message));
  }

  base::Status WriteMessage(const base::Context& ctx, MessageType type, std::string message) override {
    auto op = std::make_shared<Op>();
    op->type = type;
    op->data = std::move(message);
    net::post(ioc_, [this, op] { Enqueue(op); });
    const base::Event events[] = {op->done, ctx.Done()};
    if (base::WaitAny(events) == 0) return op->result;
    const bool timed_out = base::Is(ctx.Err().error(), base::DeadlineExceeded());
    // Posted because started belongs to the I/O thread. An op still queued is marked and never
    // sent. One already started cannot be withdrawn: a passed deadline closes the connection,
    // while after a plain cancel the write runs on and may still reach the peer although this call
    // fails.
    net::post(ioc_, [this, op, timed_out] {
      if (!op->started) {
        op->abandoned = true;
      } else if (timed_out && !op->done.Closed()) {
        TearDown();
      }
    });
    return base::Fail(base::Wrap(ctx.Err().error(), "write message"));
  }

  base::Status Ping(const base::Context& ctx) override {
    auto op = std::make_shared<Op>();
    op->ping = true;
    auto wait = std::make_shared<PongWait>();
    net::post(ioc_, [this, op, wait] {
      // Each ping carries its own number, "1" for the first, so that the control callback can
      // match a pong to the caller waiting for it.
      op->data = std::to_string(++ping_counter_);
      if (closed_) {
        wait->result = base::Fail(Failure());
        wait->done.Close();
      } else {
        // Registered before the ping is sent. The op's own done is not waited for: a failed send
        // reaches this caller through TearDown, which fails everything in pongs_.
        pongs_[op->data] = wait;
      }
      Enqueue(op);
    });
    const base::Event events[] = {wait->done, ctx.Done()};
    if (base::WaitAny(events) == 0) return wait->result;
    net::post(ioc_, [this, op, wait] {
      if (!op->started) op->abandoned = true;
      std::erase_if(pongs_, [&wait](const auto& kv) { return kv.second == wait; });
    });
    return base::Fail(base::Wrap(ctx.Err().error(), "ping"));
  }

  base::Status Shutdown(const base::Context& ctx, int code, std::string reason) override {
    auto op = std::make_shared<Op>();
    op->close = true;
    op->code = code;
    op->data = std::move(reason);
    net::post(ioc_, [this, op] {
      // Answered here because Enqueue would turn an already closed connection into an error.
      if (closed_) {
        op->done.Close();
        return;
      }
      Enqueue(op);
    });
    const base::Event events[] = {op->done, ctx.Done()};
    const bool ended = base::WaitAny(events) == 1;
    // Runs in both cases: it cuts off a handshake that outlasted ctx, and changes nothing when the
    // op has already torn the connection down.
    Close();
    if (ended) return base::Fail(base::Wrap(ctx.Err().error(), "close"));
    return op->result;
  }

  void Close() override {
    base::Event done;
    net::post(ioc_, [this, done] {
      TearDown();
      done.Close();
    });
    // The I/O thread may already be gone (destruction after stop).
    done.WaitFor(std::chrono::seconds(5));
  }

 private:
  using WS = websocket::stream<Stream>;

  // Called while ws_ is being initialized; ssl_ is declared before ws_, so it can be assigned here
  // and outlives the stream that refers to it.
  WS MakeStream(const std::string& ca_file) {
    if constexpr (kTLS) {
      ssl_ = std::make_unique<ssl::context>(ssl::context::tls_client);
      ssl_->set_default_verify_paths();
      ssl_->set_verify_mode(ssl::verify_peer);
      if (!ca_file.empty()) {
        beast::error_code ec;
        ssl_->load_verify_file(ca_file, ec);
      }
      return WS(ioc_, *ssl_);
    } else {
      (void)ca_file;
      return WS(ioc_);
    }
  }

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(ws_); }

  void StartConnect(std::function<void(base::Status)> finish) {
    finish_connect_ = std::move(finish);
    Lowest().expires_after(options_.handshake_limit);
    resolver_.async_resolve(addr_.host, addr_.port, [this](beast::error_code ec, tcp::resolver::results_type r) {
      if (ec) return FinishConnect(base::Fail(NetError(fmt::format("resolve {}", addr_.host), ec)));
      Lowest().async_connect(r, [this](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return FinishConnect(base::Fail(NetError(fmt::format("connect {}:{}", addr_.host, addr_.port), ec)));
        if constexpr (kTLS) {
          auto& tls = ws_.next_layer();
          // Server names are host names; an address literal is not sent.
          beast::error_code not_address;
          net::ip::make_address(addr_.host, not_address);
          if (not_address && !SSL_set_tlsext_host_name(tls.native_handle(), addr_.host.c_str())) {
            return FinishConnect(base::Fail(base::Errorf("tls: cannot set the server name {}", addr_.host)));
          }
          tls.set_verify_callback(ssl::host_name_verification(addr_.host));
          tls.async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
            if (ec) return FinishConnect(base::Fail(NetError("tls handshake", ec)));
            Upgrade();
          });
        } else {
          Upgrade();
        }
      });
    });
  }

  void Upgrade() {
    // The websocket stream brings its own timeouts, and a timer left on the TCP stream would later
    // break an open connection.
    Lowest().expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.handshake_limit);
    // A silent connection is not dropped and no automatic pings are sent; checking that the peer
    // is alive is left to callers of Ping.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    // Copied into the decorator, which the stream keeps and runs during the handshake. Since set
    // replaces an earlier value, a User-Agent among the headers wins over the one set first, and
    // of two equal names the last stays.
    auto headers = options_.headers;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(http::field::user_agent, "vorn");
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    if (options_.read_limit > 0) ws_.read_message_max(static_cast<uint64_t>(options_.read_limit));
    // Beast reads zero as no limit.
    if (options_.read_limit == kNoReadLimit) ws_.read_message_max(0);
    // Beast calls this from within a read, so a pong is seen only while DoRead has one in
    // progress. Once the entry is erased, a repeated pong is ignored.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      auto it = pongs_.find(std::string(payload));
      if (it == pongs_.end()) return;
      it->second->done.Close();
      pongs_.erase(it);
    });
    ws_.async_handshake(response_, addr_.host_header, addr_.target, [this](beast::error_code ec) {
      if (ec == websocket::error::upgrade_declined) {
        const int code = static_cast<int>(response_.result_int());
        return FinishConnect(base::Fail(base::Error::WithDetail(fmt::format("websocket handshake: HTTP {}", code),
                                                     HandshakeStatus{code})));
      }
      if (ec) return FinishConnect(base::Fail(NetError("websocket handshake", ec)));
      ws_.text(true);
      FinishConnect(base::Ok());
    });
  }

  void FinishConnect(base::Status st) {
    if (!st) TearDown();
    // The callback refers to Connect's stack frame, so it is taken out of the member and runs at
    // most once.
    auto finish = std::move(finish_connect_);
    finish_connect_ = nullptr;
    if (finish) finish(std::move(st));
  }

  void DoRead() {
    if (closed_) {
      reads_.Put(base::Fail(Failure()));
      return;
    }
    ws_.async_read(rbuf_, [this](beast::error_code ec, size_t) {
      if (ec) {
        // Built before TearDown sets closed_, since ReadError uses that flag to tell a local close
        // from a network failure.
        base::Error err = ReadError(ec);
        reads_.Put(base::Fail(err));
        TearDown(std::move(err));
        return;
      }
      Message message{.type = ws_.got_binary() ? MessageType::kBinary : MessageType::kText,
                      .data = beast::buffers_to_string(rbuf_.data())};
      // async_read appends to the buffer, so without this the next message would start with the
      // bytes of this one.
      rbuf_.consume(rbuf_.size());
      reads_.Put(std::move(message));
    });
  }

  base::Error ReadError(const beast::error_code& ec) {
    // The peer's close frame counts even when answering it failed because
    // the peer had already dropped the socket.
    if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
      const auto& reason = ws_.reason();
      const int code = static_cast<int>(reason.code);
      const std::string why(reason.reason.data(), reason.reason.size());
      // Code 1001 with reason restart gives "websocket closed by the peer: status 1001 (restart)".
      std::string text = fmt::format("websocket closed by the peer: status {}", code);
      if (!why.empty()) text += fmt::format(" ({})", why);
      return base::Error::WithDetail(std::move(text), CloseStatus{code, why});
    }
    if (closed_) return Failure();
    return NetError("read message", ec);
  }

  void Enqueue(const std::shared_ptr<Op>& op) {
    if (closed_) {
      op->result = base::Fail(Failure());
      op->done.Close();
      return;
    }
    queue_.push_back(op);
    PumpWrites();
  }

  void PumpWrites() {
    // The completion handler calls PumpWrites again, so an op that finds a write in progress just
    // waits in queue_.
    if (writing_) return;
    while (!queue_.empty() && queue_.front()->abandoned) queue_.pop_front();
    if (queue_.empty()) return;
    auto op = queue_.front();
    queue_.pop_front();
    writing_ = true;
    op->started = true;
    // Holds the shared op, because the buffer given to async_write points into op->data and the
    // caller may have left already. The extra arguments take the byte count that async_write
    // passes.
    auto done = [this, op](beast::error_code ec, auto&&...) {
      writing_ = false;
      if (op->close) {
        // The handshake ended (or failed): nothing more goes either way.
        if (ec && ec != websocket::error::closed && !closed_) op->result = base::Fail(NetError("close", ec));
        TearDown();
      } else if (ec) {
        // When TearDown has already run, this error is merely its consequence, so the stored cause
        // is reported.
        base::Error err = closed_ ? Failure() : NetError(op->ping ? "ping" : "write message", ec);
        op->result = base::Fail(err);
        TearDown(std::move(err));
      }
      op->done.Close();
      PumpWrites();
    };
    if (op->ping) {
      ws_.async_ping(websocket::ping_data(op->data), [done](beast::error_code ec) { done(ec); });
    } else if (op->close) {
      websocket::close_reason why(static_cast<websocket::close_code>(op->code), op->data);
      ws_.async_close(why, [done](beast::error_code ec) { done(ec); });
    } else {
      // text is a setting of the stream, not of one message, so it is set again before each write.
      ws_.text(op->type == MessageType::kText);
      ws_.async_write(net::buffer(op->data), done);
    }
  }

  // Why the connection is unusable: the first failure seen, so that a write
  // after the peer's close frame reports that close and its status.
  base::Error Failure() const { return failure_ ? *failure_ : ClosedError(); }

  // Closes the socket at once: pending operations complete with errors and
  // everything queued or waiting fails.
  void TearDown(std::optional<base::Error> why = std::nullopt) {
    // Only the first call counts, so a later error cannot replace the cause. The op in progress is
    // no longer in queue_; its own completion handler finishes it once the socket is closed.
    if (closed_) return;
    closed_ = true;
    // Stored before the loops below call Failure; it stays empty after a local Close, and Failure
    // then gives ClosedError.
    failure_ = std::move(why);
    resolver_.cancel();
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close();
    for (auto& op : queue_) {
      op->result = base::Fail(Failure());
      op->done.Close();
    }
    queue_.clear();
    for (auto& [payload, wait] : pongs_) {
      wait->result = base::Fail(Failure());
      wait->done.Close();
    }
    pongs_.clear();
  }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::unique_ptr<ssl::context> ssl_;
  WS ws_;
  tcp::resolver resolver_{ioc_};
  std::thread thread_;

  Address addr_;
  DialOptions options_;
  std::function<void(base::Status)> finish_connect_;
  websocket::response_type response_;

  // I/O thread only.
  beast::flat_buffer rbuf_;
  std::deque<std::shared_ptr<Op>> queue_;
  bool writing_ = false;
  bool closed_ = false;
  std::optional<base::Error> failure_;
  uint64_t ping_counter_ = 0;
  std::map<std::string, std::shared_ptr<PongWait>> pongs_;

  // Filled by the I/O thread, taken by Read; holds at most one item.
  base::Mailbox<base::Result<Message>> reads_;
  std::mutex mu_;
  std::optional<base::Error> read_error_;
};

template <class Stream>
base::Result<std::unique_ptr<Conn>> DialWith(const base::Context& ctx, const Address& addr,
                                             const DialOptions& options) {
  auto conn = std::make_unique<BeastConn<Stream>>(options.ca_file);
  // On failure conn is destroyed on return, which joins its I/O thread.
  if (auto st = conn->Connect(ctx, addr, options); !st) return base::Fail(st.error());
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace vorn::connection::ws
