#include "tests/relay_standin/relay_standin.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/protocol/envelope.h"
#include "internal/protocol/frames.h"

namespace vorn::relaystandin {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

constexpr std::string_view kConnectPath = "/runner/connect";

std::string PEM(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

// A fresh self-signed certificate for localhost and 127.0.0.1, installed in
// ctx; returns it as PEM for the client to trust.
std::string MakeCertificate(ssl::context& ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("relay stand-in"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  const std::string cert_pem = PEM([cert](BIO* b) { return PEM_write_bio_X509(b, cert); });
  const std::string key_pem =
      PEM([key](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  ctx.use_certificate_chain(net::buffer(cert_pem));
  ctx.use_private_key(net::buffer(key_pem), ssl::context::pem);
  return cert_pem;
}

}  // namespace

struct RelayStandin::Impl {
  // What the stand-in does with one upgraded connection, whatever its stream.
  struct Session {
    virtual ~Session() = default;
    virtual void Write(std::string message) = 0;
    virtual void CloseWith(int code, std::string reason) = 0;
    virtual void Silence() = 0;
    virtual void End() = 0;
    virtual bool Ended() const = 0;
  };

  // One accepted TCP connection (plain or TLS), from the HTTP request to the
  // end of its WebSocket. Touched on the I/O thread only, apart from the
  // recorded state under Impl::mu.
  template <class Stream>
  struct BasicSession final : Session, std::enable_shared_from_this<BasicSession<Stream>> {
    static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

    BasicSession(Impl* owner, tcp::socket socket) : impl(owner), stream(MakeStream(owner, std::move(socket))) {}

    static Stream MakeStream(Impl* owner, tcp::socket socket) {
      if constexpr (kTLS) {
        return Stream(beast::tcp_stream(std::move(socket)), *owner->tls);
      } else {
        (void)owner;
        return Stream(std::move(socket));
      }
    }

    Impl* impl;
    Stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    std::optional<websocket::stream<Stream>> ws;
    size_t index = 0;  // among upgraded connections
    std::deque<std::function<void()>> writes;
    bool writing = false;
    bool reading = true;
    bool ended = false;
    std::string out;  // the message being written
    int silenced_fd = -1;

    void Start() {
      auto self = this->shared_from_this();
      if constexpr (kTLS) {
        stream.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
          if (!ec) self->ReadRequest();
        });
      } else {
        ReadRequest();
      }
    }

    void ReadRequest() {
      auto self = this->shared_from_this();
      http::async_read(stream, buffer, request, [self](beast::error_code ec, size_t) {
        if (ec) return;
        self->Answer();
      });
    }

    // Answers a plain HTTP request and closes the connection.
    void Reply(int status, std::string body, std::string_view type) {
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

    void Answer() {
      Handshake h;
      h.target = std::string(request.target());
      h.authorization = std::string(request[http::field::authorization]);
      h.runner_id = std::string(request["X-Runner-Id"]);
      if (!websocket::is_upgrade(request)) {
        if (auto body = impl->SecretsAnswer(h)) return Reply(200, std::move(*body), "application/json");
      }
      int status = impl->Judge(h);
      h.status = status == 0 ? 101 : status;
      if (status != 0 || !websocket::is_upgrade(request)) {
        if (status == 0) h.status = status = 400;
        impl->Record([&] { impl->handshakes.push_back(h); });
        return Reply(status, "refused by the relay stand-in", "text/plain");
      }
      ws.emplace(std::move(stream));
      auto self = this->shared_from_this();
      ws->async_accept(request, [self, h](beast::error_code ec) {
        if (ec) return;
        self->impl->Record([&] {
          self->impl->handshakes.push_back(h);
          self->index = self->impl->connections.size();
          self->impl->connections.push_back(Recorded{});
          self->impl->latest = self;
        });
        self->Read();
      });
    }

    void Read() {
      if (!reading) return;
      auto self = this->shared_from_this();
      ws->async_read(buffer, [self](beast::error_code ec, size_t) {
        // A silenced connection stays open, like a network that swallows
        // everything.
        if (ec && !self->reading) return;
        if (ec) return self->End();
        std::string message = beast::buffers_to_string(self->buffer.data());
        self->buffer.consume(self->buffer.size());
        self->Received(std::move(message));
        self->Read();
      });
    }

    void Received(std::string message) {
      if (!reading) return;
      Frame frame;
      frame.raw = message;
      if (auto env = protocol::Decode(message)) {
        frame.type = env->type;
        frame.data = env->data.bytes;
      }
      std::optional<protocol::EventAck> ack;
      impl->Record([&] {
        if (frame.type == protocol::kFrameJobEvent && impl->options.ack_events) {
          auto event = base::FromJSON<protocol::EventAck>(frame.data);
          if (event) {
            protocol::EventAck a{event->job_id, event->seq, ""};
            auto it = impl->rejects.find({a.job_id, a.seq});
            if (it != impl->rejects.end()) a.error = it->second;
            ack = a;
          }
        }
        impl->connections[index].frames.push_back(std::move(frame));
      });
      if (ack) Write(protocol::Encode(protocol::kFrameEventAck, *ack).value());
    }

    void Write(std::string message) override {
      auto self = this->shared_from_this();
      Queue([self, message = std::move(message)]() mutable {
        self->out = std::move(message);
        self->ws->text(true);
        self->ws->async_write(net::buffer(self->out), [self](beast::error_code ec, size_t) {
          if (ec) return self->End();
          self->Next();
        });
      });
    }

    void CloseWith(int code, std::string reason) override {
      auto self = this->shared_from_this();
      Queue([self, code, reason = std::move(reason)] {
        websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
        self->ws->async_close(cr, [self](beast::error_code) { self->End(); });
      });
    }

    void Silence() override {
      // Any read, pending or started later by an operation still finishing,
      // would answer pings. Taking the descriptor away from the WebSocket
      // ends them all, while the connection stays open and the runner's
      // writes still land in it unread.
      reading = false;
      beast::error_code ignored;
      silenced_fd = beast::get_lowest_layer(*ws).socket().release(ignored);
    }

    void Queue(std::function<void()> op) {
      if (ended) return;
      writes.push_back(std::move(op));
      if (!writing) Next();
    }

    void Next() {
      writing = false;
      if (ended || writes.empty()) return;
      writing = true;
      auto op = std::move(writes.front());
      writes.pop_front();
      op();
    }

    bool Ended() const override { return ended; }

    void End() override {
      if (ended) return;
      ended = true;
      writes.clear();
      beast::error_code ignored;
      auto& lowest = ws ? beast::get_lowest_layer(*ws) : beast::get_lowest_layer(stream);
      lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
      lowest.close();
      if (silenced_fd >= 0) ::close(silenced_fd);
      silenced_fd = -1;
      if (ws) impl->Record([&] { impl->connections[index].ended = true; });
    }
  };

  struct Recorded {
    std::vector<Frame> frames;
    bool ended = false;
  };

  explicit Impl(Options o) : options(std::move(o)) {
    if (options.tls) {
      certificate = MakeCertificate(tls.emplace(ssl::context::tls_server));
    }
    acceptor.open(tcp::v4());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    Accept();
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    std::promise<void> closed;
    net::post(ioc, [this, &closed] {
      beast::error_code ignored;
      acceptor.close(ignored);
      for (auto& s : sessions) s->End();
      closed.set_value();
    });
    closed.get_future().wait();
    ioc.stop();
    thread.join();
  }

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      if (tls) {
        auto session = std::make_shared<BasicSession<beast::ssl_stream<beast::tcp_stream>>>(this, std::move(socket));
        sessions.push_back(session);
        session->Start();
      } else {
        auto session = std::make_shared<BasicSession<beast::tcp_stream>>(this, std::move(socket));
        sessions.push_back(session);
        session->Start();
      }
      Accept();
    });
  }

  // The answer of GET /runner/jobs/<job>/secrets with a bearer token: the
  // project secrets set by the test (none by default); nullopt for any other
  // request.
  std::optional<std::string> SecretsAnswer(const Handshake& h) {
    constexpr std::string_view kPrefix = "/runner/jobs/", kSuffix = "/secrets";
    if (!h.target.starts_with(kPrefix) || !h.target.ends_with(kSuffix) ||
        h.target.size() <= kPrefix.size() + kSuffix.size() || !h.authorization.starts_with("Bearer ")) {
      return std::nullopt;
    }
    std::lock_guard lock(mu);
    ++secrets_requests;
    nlohmann::json answer = {{"secrets", nlohmann::json::object()}};
    for (const auto& [name, value] : project_secrets) answer["secrets"][name] = value;
    return answer.dump();
  }

  // The HTTP status a handshake is refused with, 0 to upgrade.
  int Judge(const Handshake& h) {
    std::lock_guard lock(mu);
    if (refuse_status != 0) return refuse_status;
    if (h.target != kConnectPath) return 404;
    if (!h.authorization.starts_with("Bearer ")) return 401;
    if (!options.token.empty() && h.authorization != "Bearer " + options.token) return 401;
    if (h.runner_id.empty()) return 400;
    if (!options.runner_id.empty() && h.runner_id != options.runner_id) return 403;
    return 0;
  }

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

  // Runs op on the I/O thread against the latest connection and waits.
  bool OnLatest(std::function<void(Session&)> op) {
    std::promise<bool> result;
    net::post(ioc, [&] {
      std::shared_ptr<Session> s;
      {
        std::lock_guard lock(mu);
        s = latest.lock();
      }
      if (!s || s->Ended()) {
        result.set_value(false);
        return;
      }
      op(*s);
      result.set_value(true);
    });
    return result.get_future().get();
  }

  Options options;
  std::optional<ssl::context> tls;
  std::string certificate;  // PEM, when tls
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  // Every session ever accepted, kept until the stand-in ends so that a
  // silenced connection stays open with nothing pending on it. I/O thread only.
  std::vector<std::shared_ptr<Session>> sessions;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  uint64_t version = 0;
  int refuse_status = 0;
  std::map<std::string, std::string> project_secrets;
  size_t secrets_requests = 0;
  std::map<std::pair<std::string, int64_t>, std::string> rejects;
  std::vector<Handshake> handshakes;
  std::vector<Recorded> connections;
  std::weak_ptr<Session> latest;
};

RelayStandin::RelayStandin(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
RelayStandin::~RelayStandin() = default;

std::string RelayStandin::URL() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

const std::string& RelayStandin::CertificatePEM() const { return impl_->certificate; }

void RelayStandin::SetAckEvents(bool on) {
  impl_->Record([&] { impl_->options.ack_events = on; });
}

void RelayStandin::RejectEvent(const std::string& job_id, int64_t seq, const std::string& error) {
  impl_->Record([&] { impl_->rejects[{job_id, seq}] = error; });
}

void RelayStandin::SetProjectSecrets(std::map<std::string, std::string> secrets) {
  impl_->Record([&] { impl_->project_secrets = std::move(secrets); });
}

size_t RelayStandin::SecretsRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->secrets_requests;
}

void RelayStandin::RefuseHandshakes(int status) {
  impl_->Record([&] { impl_->refuse_status = status; });
}

void RelayStandin::StopAnsweringPings() {
  impl_->OnLatest([](Impl::Session& s) { s.Silence(); });
}

bool RelayStandin::SendRaw(std::string message) {
  return impl_->OnLatest([&](Impl::Session& s) { s.Write(std::move(message)); });
}

bool RelayStandin::Send(std::string_view type, std::string data_json) {
  auto message = protocol::EncodeRaw(type, std::move(data_json));
  if (!message) return false;
  return SendRaw(std::move(*message));
}

bool RelayStandin::AckEvent(const std::string& job_id, int64_t seq, const std::string& error) {
  return SendFrame(protocol::kFrameEventAck, protocol::EventAck{job_id, seq, error});
}

bool RelayStandin::CloseLatest(int code, std::string reason) {
  return impl_->OnLatest([&](Impl::Session& s) { s.CloseWith(code, std::move(reason)); });
}

std::vector<Handshake> RelayStandin::Handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

size_t RelayStandin::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections.size();
}

std::vector<Frame> RelayStandin::Frames(size_t connection) const {
  std::lock_guard lock(impl_->mu);
  if (connection >= impl_->connections.size()) return {};
  return impl_->connections[connection].frames;
}

std::vector<Frame> RelayStandin::AllFrames() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Frame> all;
  for (const auto& c : impl_->connections) all.insert(all.end(), c.frames.begin(), c.frames.end());
  return all;
}

size_t RelayStandin::Count(std::string_view type) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& c : impl_->connections) {
    for (const auto& f : c.frames) n += f.type == type ? 1 : 0;
  }
  return n;
}

bool RelayStandin::Ended(size_t connection) const {
  std::lock_guard lock(impl_->mu);
  return connection < impl_->connections.size() && impl_->connections[connection].ended;
}

bool RelayStandin::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(impl_->mu);
      seen = impl_->version;
    }
    if (pred()) return true;
    std::unique_lock lock(impl_->mu);
    if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->version != seen; })) {
      lock.unlock();
      return pred();
    }
  }
}

std::vector<Frame> OfType(const std::vector<Frame>& frames, std::string_view type) {
  std::vector<Frame> out;
  for (const auto& f : frames) {
    if (f.type == type) out.push_back(f);
  }
  return out;
}

}  // namespace vorn::relaystandin
