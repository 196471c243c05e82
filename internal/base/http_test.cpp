/*
 * Runs HttpClient against a real socket peer on the loopback interface and checks both what goes
 * over the wire and what comes back. The tests that send requests start a RawServer, whose own
 * thread reads one request per connection, stores it under a mutex and writes a canned response or
 * stays silent. They then call Do and inspect the Result, and some also compare the stored request
 * text. The last test needs no network and runs a table of addresses through HttpHost and
 * IsLoopbackHost.
 */
#include "internal/base/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace vorn::base {
namespace {

// A one-thread HTTP/1.1 peer on 127.0.0.1 that answers every request with
// what answer returns (a whole raw response), or never answers when it
// returns "".
class RawServer {
 public:
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns; the connection waits in the backlog until Serve accepts it.
  explicit RawServer(std::function<std::string(const std::string& request)> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays zero, which lets the kernel pick a free port; getsockname below reads the
    // chosen one back for URL.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the listening socket down wakes a blocked accept, which then fails and lets Serve
  // return for the join. A connection held open without an answer ends only when its client closes
  // it, so calls to a silent server must be over by now.
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // Serve stores the request before it writes the answer, so once Do has returned a response this
  // is the request that led to it.
  std::string LastRequest() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // One read may deliver only part of the header block, or the headers with some of the body,
      // so bytes are gathered until the blank line shows up.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      if (auto cl = req.find("Content-Length: "); cl != std::string::npos) {
        // The full size is the header block, its 4-byte blank line and the declared body; 16 is
        // the length of "Content-Length: ". For the body {"name":"x"} the declared part is 12.
        size_t want = std::stoul(req.substr(cl + 16)) + req.find("\r\n\r\n") + 4;
        while (req.size() < want) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
      }
      {
        std::lock_guard lock(mu_);
        last_ = req;
      }
      std::string out = answer_(req);
      if (out.empty()) {
        // Hold the connection until the client gives up.
        while (::read(c, buf, sizeof buf) > 0) {
        }
      } else {
        (void)::write(c, out.data(), out.size());
      }
      ::close(c);
    }
  }

  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  // Guards last_, which the server thread writes and the test thread reads.
  std::mutex mu_;
  std::string last_;
  std::thread thread_;
};

// Each line in extra_headers must end with its own \r\n, since the blank line follows directly.
// "Connection: close" matches Serve, which handles one request per connection.
std::string Answer(int status, std::string_view extra_headers, std::string_view body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                     extra_headers, body);
}

// A 409 must arrive as a response, not as an Error. The lower-case lookup also covers the
// case-insensitive header match.
TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  RawServer server([](const std::string&) { return Answer(409, "Content-Type: text/html; charset=utf-8\r\n", "{\"a\":1}"); });
  HttpClient client({.timeout = std::chrono::seconds(5)});
  auto resp = client.Do(Background(), HttpRequest{.method = "PUT", .url = server.URL("/runners/r1/name")}
                                          .Bearer("tok")
                                          .WithJSON(R"({"name":"x"})"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 409);
  EXPECT_EQ(resp->body, "{\"a\":1}");
  EXPECT_EQ(resp->Header("content-type"), "text/html; charset=utf-8");
  const std::string req = server.LastRequest();
  EXPECT_TRUE(req.starts_with("PUT /runners/r1/name HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("Authorization: Bearer tok\r\n"), std::string::npos);
  EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(req.ends_with("\r\n\r\n{\"name\":\"x\"}")) << req;
}

TEST(HttpClient, PostWithoutBodySendsAnEmptyOne) {
  RawServer server([](const std::string&) { return Answer(200, "", "ok"); });
  auto resp = HttpClient().Do(Background(), HttpRequest{.method = "POST", .url = server.URL("/t")});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_TRUE(server.LastRequest().starts_with("POST /t HTTP/1.1\r\n"));
  EXPECT_NE(server.LastRequest().find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
  // The followed call reaches this lambda twice, first for /old and then for /new on a new
  // connection.
  RawServer server([](const std::string& req) {
    if (req.starts_with("GET /old")) return Answer(302, "Location: /new\r\n", "");
    return Answer(200, "", "new");
  });
  auto followed = HttpClient().Do(Background(), HttpRequest{.url = server.URL("/old")});
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "new");

  auto kept = HttpClient({.follow_redirects = false}).Do(Background(), HttpRequest{.url = server.URL("/old")});
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->Header("Location"), "/new");
}

TEST(HttpClient, ReadsAtMostMaxBodyBytes) {
  // The stand-in may still be writing when the client hangs up.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string big(200000, 'b');
  RawServer server([&](const std::string&) { return Answer(200, "", big); });
  auto cut = HttpClient({.max_body = 1000}).Do(Background(), HttpRequest{.url = server.URL("/big")});
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, big.substr(0, 1000));
  // A limit equal to the body size must not cut anything: OnBody stops only when the total would
  // exceed max_body, and 200000 does not exceed 200000.
  auto whole = HttpClient({.max_body = big.size()}).Do(Background(), HttpRequest{.url = server.URL("/big")});
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->body, big);
}

TEST(HttpClient, TransportFailuresNameTheRequest) {
  std::string url;
  {
    // The server is destroyed at the end of this block, so its port no longer has a listener and
    // the connection below fails.
    RawServer gone([](const std::string&) { return std::string(); });
    url = gone.URL("/x");
  }
  auto resp = HttpClient().Do(Background(), HttpRequest{.url = url});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Message().starts_with("Get \"" + url + "\": ")) << resp.error().Message();
}

TEST(HttpClient, EndsWithTheContextOrTheTimeLimit) {
  RawServer silent([](const std::string&) { return std::string(); });

  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto canceled = HttpClient().Do(ctx, HttpRequest{.url = silent.URL("/slow")});
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), Canceled())) << canceled.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  auto [dctx, dcancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
  // The context's deadline also sets curl's time limit, which may fire slightly early; Do then
  // waits for the context, so the error is still DeadlineExceeded.
  auto expired = HttpClient().Do(dctx, HttpRequest{.url = silent.URL("/slow")});
  dcancel();
  ASSERT_FALSE(expired);
  EXPECT_TRUE(Is(expired.error(), DeadlineExceeded())) << expired.error().Message();

  // With no deadline on the context the client's own limit ends the call, and the error is a plain
  // message, not a context error.
  auto timed = HttpClient({.timeout = std::chrono::milliseconds(50)}).Do(Background(), HttpRequest{.url = silent.URL("/slow")});
  ASSERT_FALSE(timed);
  EXPECT_NE(timed.error().Message().find("timed out"), std::string::npos) << timed.error().Message();
}

TEST(HttpHost, FindsTheHostAndTellsLoopback) {
  struct Case {
    std::string url;
    std::string host;
    bool loopback;
  } cases[] = {
      {"http://localhost:3000", "localhost", true},
      {"http://127.0.0.1:8080/x", "127.0.0.1", true},
      {"http://[::1]:3000/", "::1", true},
      {"https://user@LOCALHOST/", "LOCALHOST", true},
      {"https://console.example.com", "console.example.com", false},
      {"https://127.0.0.1.example.com", "127.0.0.1.example.com", false},
      {"http://10.0.0.1:3000", "10.0.0.1", false},
      {"console.example.com", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HttpHost(c.url), c.host) << c.url;
    // The host goes on in the letter case HttpHost kept, so LOCALHOST tests the folding in
    // IsLoopbackHost. The name 127.0.0.1.example.com begins like a loopback address but is refused
    // for its letters.
    EXPECT_EQ(IsLoopbackHost(HttpHost(c.url)), c.loopback) << c.url;
  }
}

}  // namespace
}  // namespace vorn::base
