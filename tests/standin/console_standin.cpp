#include "tests/standin/console_standin.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <list>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace vorn::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kDeviceCode = "dev-standin";

std::string Base64URL(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(kAlphabet[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(kAlphabet[((val << 8) >> (bits + 8)) & 0x3F]);
  return out;
}

Reply JSON(int status, const json& body) { return Reply{status, "application/json", body.dump()}; }

std::string Bearer(const Request& r) {
  const std::string auth = r.Header("authorization");
  return auth.starts_with("Bearer ") ? auth.substr(7) : "";
}

}  // namespace

struct Console::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  std::atomic<bool> stopping = false;
  std::thread accept_thread;

  mutable std::mutex mu;
  Settings settings;
  std::map<std::pair<std::string, std::string>, Reply> overrides;
  std::vector<Request> requests;
  std::set<std::string> issued;
  std::list<std::pair<std::shared_ptr<tcp::socket>, std::thread>> connections;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }

  int64_t NowLocked() const {
    if (settings.now) return settings.now();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  Reply IssueTokenLocked() {
    std::string token = MakeToken(NowLocked() + settings.token_ttl);
    // Tokens of the same second would be equal; a counter keeps them apart.
    token += std::to_string(issued.size());
    issued.insert(token);
    return JSON(200, {{"token", token}});
  }

  Reply Route(const Request& r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (auto it = overrides.find({r.method, path}); it != overrides.end()) {
      const Reply reply = it->second;
      if (reply.times > 0 && --it->second.times == 0) overrides.erase(it);
      return reply;
    }
    json body = json::parse(r.body, nullptr, false);
    auto field = [&](const char* key) {
      return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
    };
    const std::string bearer = Bearer(r);
    const bool revoked = settings.revoked.contains(bearer);

    if (r.method == "POST" && path == "/api/auth/device/code") {
      return JSON(200, {{"device_code", kDeviceCode},
                        {"user_code", kUserCode},
                        {"verification_uri", settings.verification_uri},
                        {"verification_uri_complete", settings.verification_uri_complete},
                        {"expires_in", settings.expires_in},
                        {"interval", settings.interval}});
    }
    if (r.method == "POST" && path == "/api/auth/device/token") {
      const std::string code = field("device_code");
      if (code == kDeviceCode) {
        if (!settings.device_errors.empty()) {
          std::string error = settings.device_errors.front();
          settings.device_errors.pop_front();
          return JSON(400, {{"error", error}});
        }
        return JSON(200, {{"access_token", kSessionToken}});
      }
      if (settings.link_codes.erase(code) > 0) return JSON(200, {{"access_token", kSessionToken}});
      return JSON(400, {{"error", "invalid_grant"}});
    }
    if (r.method == "GET" && path == "/api/runner/config") {
      return JSON(200, {{"relay_url", settings.relay_url.empty() ? URL() : settings.relay_url}});
    }
    if (r.method == "GET" && path == "/api/auth/token") {
      if (bearer != kSessionToken || revoked) return JSON(401, {{"error", "unauthorized"}});
      return IssueTokenLocked();
    }
    if (r.method == "POST" && path == "/api/runner/token") {
      if (bearer != kRunnerCredential || revoked) return JSON(401, {{"error", "unauthorized"}});
      return IssueTokenLocked();
    }
    if (r.method == "POST" && path == "/api/runner/credential") {
      if (bearer != kSessionToken || revoked) return JSON(401, {{"error", "unauthorized"}});
      if (field("runner_id").empty()) return JSON(400, {{"error", "runner_id missing"}});
      return JSON(201, {{"runner_credential", kRunnerCredential}});
    }
    if (r.method == "POST" && path == "/runners") {
      if (!issued.contains(bearer)) return JSON(401, {{"error", "unauthorized"}});
      return JSON(201, {{"id", kRunnerID}, {"name", field("name")}, {"online", false}});
    }
    if (r.method == "PUT" && path.starts_with("/runners/") && path.ends_with("/name")) {
      if (!issued.contains(bearer)) return JSON(401, {{"error", "unauthorized"}});
      const std::string id = path.substr(9, path.size() - 9 - 5);
      return JSON(200, {{"id", id}, {"name", settings.rename_to.empty() ? field("name") : settings.rename_to}});
    }
    return JSON(404, {{"error", "not found"}});
  }

  void Serve(const std::shared_ptr<tcp::socket>& socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(*socket, buffer, req, ec);
    if (ec) return;
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& h : req) {
      std::string name(h.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(h.value());
    }
    r.body = req.body();
    Reply reply = Route(r);
    http::response<http::string_body> resp{static_cast<http::status>(reply.status), req.version()};
    resp.set(http::field::content_type, reply.content_type);
    resp.keep_alive(false);
    resp.body() = reply.body;
    resp.prepare_payload();
    http::write(*socket, resp, ec);
    socket->shutdown(tcp::socket::shutdown_both, ec);
  }

  void AcceptLoop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*socket, ec);
      if (stopping) return;
      if (ec) continue;
      std::lock_guard lock(mu);
      connections.emplace_back(socket, std::thread([this, socket] { Serve(socket); }));
    }
  }
};

Console::Console() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->AcceptLoop(); });
}

Console::~Console() {
  impl_->stopping = true;
  // Wakes the blocking accept: the OS-level shutdown is safe from another
  // thread, unlike closing the acceptor object.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->accept_thread.join();
  std::list<std::pair<std::shared_ptr<tcp::socket>, std::thread>> connections;
  {
    std::lock_guard lock(impl_->mu);
    connections.swap(impl_->connections);
  }
  for (auto& [socket, thread] : connections) {
    ::shutdown(socket->native_handle(), SHUT_RDWR);
    thread.join();
  }
}

std::string Console::URL() const { return impl_->URL(); }

void Console::Set(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(impl_->mu);
  change(impl_->settings);
}

void Console::Override(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->overrides[{method, path}] = std::move(reply);
}

std::vector<Request> Console::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<Request> Console::RequestsTo(const std::string& method, const std::string& path) const {
  std::vector<Request> out;
  for (Request& r : Requests()) {
    if (r.method == method && r.target.substr(0, r.target.find('?')) == path) out.push_back(std::move(r));
  }
  return out;
}

int Console::TokensIssued() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->issued.size());
}

std::string Console::MakeToken(int64_t exp_unix) {
  return Base64URL(R"({"alg":"none","typ":"JWT"})") + "." +
         Base64URL(json{{"sub", kRunnerID}, {"exp", exp_unix}}.dump()) + ".sig";
}

}  // namespace vorn::standin
