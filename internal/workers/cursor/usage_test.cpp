#include "internal/workers/cursor/usage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/fake_clock.h"
#include "internal/testutil/testutil.h"
#include "internal/workers/failure.h"

namespace vorn::cursor {
namespace {

// The vendor's usage endpoint on 127.0.0.1: answers every request with the
// status and body it is given and keeps the last request's head.
class UsageStandin {
 public:
  UsageStandin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~UsageStandin() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string LastRequest() {
    std::lock_guard lock(mu_);
    return last_;
  }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string out;
      {
        std::lock_guard lock(mu_);
        last_ = req;
        ++requests_;
        out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      }
      for (size_t at = 0; at < out.size();) {
        const ssize_t n = ::write(c, out.data() + at, out.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;     // guarded by mu_
  std::string body_;     // guarded by mu_
  std::string last_;     // guarded by mu_
  int requests_ = 0;     // guarded by mu_
  std::jthread thread_;
};

constexpr std::string_view kSummary = R"({
  "billingCycleStart": "2025-01-01T00:00:00.000Z",
  "billingCycleEnd": "2025-01-31T00:00:00+02:00",
  "membershipType": "pro",
  "individualUsage": {"plan": {"used": 100, "limit": 400, "totalPercentUsed": 12.5}},
  "teamUsage": {}
})";

class CursorUsageTest : public ::testing::Test {
 protected:
  CursorUsageTest() {
    token = "eyJhbGciOiJIUzI1NiJ9." + base::Base64Encode(R"({"sub":"auth0|user_9","exp":1800000000})",
                                                          base::kRawURLBase64) + ".sig";
    home.Write(".cursor/auth.json", R"({"accessToken":")" + token + R"("})");
    source = {.web_url = standin.URL() + "/",
              .login = {.store = CredentialStore::kFile, .home = home.str()},
              .clock = &clock};
  }

  testutil::TempDir home;
  base::FakeClock clock{base::Time{.unix_sec = 1'700'000'000}};
  UsageStandin standin;
  std::string token;
  UsageSource source;
};

TEST_F(CursorUsageTest, AnswersByStatus) {
  struct Case {
    int status;
    std::string want_error;  // "" for a usage record
    bool sign_in = false;
  };
  const std::vector<Case> cases = {
      {200, ""},
      {401, "Cursor refused this login; sign in again", true},
      {403, "Cursor refused this login; sign in again", true},
      {429, "Cursor rate-limited the usage check; trying again later"},
      {500, "Cursor usage check failed (HTTP 500)"},
      {302, "Cursor usage check failed (HTTP 302)"},
  };
  for (const auto& c : cases) {
    standin.Answer(c.status, std::string(kSummary));
    auto usage = FetchUsage(base::Background(), source);
    if (c.want_error.empty()) {
      ASSERT_TRUE(usage) << usage.error().Message();
      EXPECT_EQ(usage->plan, "pro");
      ASSERT_EQ(usage->windows.size(), 1u);
      const workers::UsageWindow& w = usage->windows[0];
      EXPECT_EQ(w.label, "Billing cycle");
      EXPECT_EQ(w.used_percent, 12.5);
      EXPECT_EQ(w.window_minutes, 30 * 24 * 60 - 120);
      EXPECT_EQ(base::FormatRFC3339(w.resets_at), "2025-01-30T22:00:00Z");
    } else {
      ASSERT_FALSE(usage) << c.status;
      EXPECT_EQ(usage.error().Message(), c.want_error);
      EXPECT_EQ(base::Is(usage.error(), workers::ErrNeedsLogin()), c.sign_in) << c.status;
    }
  }
}

TEST_F(CursorUsageTest, SendsTheSessionCookie) {
  standin.Answer(200, std::string(kSummary));
  ASSERT_TRUE(FetchUsage(base::Background(), source));
  const std::string req = standin.LastRequest();
  EXPECT_TRUE(req.starts_with("GET /api/usage-summary HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\nCookie: WorkosCursorSessionToken=user_9%3A%3A" + token + "\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nAccept: application/json\r\n"), std::string::npos) << req;
}

TEST_F(CursorUsageTest, LoginErrorsSendNothing) {
  clock.SetNow(base::Time{.unix_sec = 1'800'000'000});
  auto usage = FetchUsage(base::Background(), source);
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().Message(), "Cursor login expired");

  source.login.store = CredentialStore::kMemory;
  usage = FetchUsage(base::Background(), source);
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().Message(), "Cursor uses in-memory credentials; plan usage is unavailable outside the CLI");
  EXPECT_EQ(standin.Requests(), 0);
}

TEST_F(CursorUsageTest, TheCookieNeverTravelsInTheClearToAnotherMachine) {
  source.web_url = "http://usage.example";
  auto usage = FetchUsage(base::Background(), source);
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().Message(), "Cursor's usage address must be an https address");
}

TEST_F(CursorUsageTest, AnUnreachableVendor) {
  // A port that was free a moment ago and that nothing listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  source.web_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto usage = FetchUsage(base::Background(), source);
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().Message(), "could not reach Cursor for usage");
}

TEST(CursorParseUsageSummary, BodiesAndPercentages) {
  struct Case {
    std::string name, body;
    double percent = 0;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mean of auto and api", R"({"individualUsage":{"plan":{"autoPercentUsed":20,"apiPercentUsed":40}}})", 30},
      {"api alone", R"({"individualUsage":{"plan":{"apiPercentUsed":40,"used":1,"limit":2}}})", 40},
      {"auto alone", R"({"individualUsage":{"plan":{"autoPercentUsed":7}}})", 7},
      {"used of limit", R"({"individualUsage":{"plan":{"used":5,"limit":20}}})", 25},
      {"zero limit", R"({"individualUsage":{"plan":{"used":5,"limit":0}}})", 0,
       "Cursor reported no plan usage for this account"},
      {"no plan", R"({"individualUsage":{}})", 0, "Cursor reported no plan usage for this account"},
      {"no individual usage", R"({"membershipType":"free"})", 0, "Cursor reported no plan usage for this account"},
      {"not json", "<html>", 0, "Cursor returned an unexpected usage response"},
      {"wrong type", R"({"individualUsage":{"plan":{"used":"5"}}})", 0, "Cursor returned an unexpected usage response"},
  };
  for (const auto& c : cases) {
    auto usage = ParseUsageSummary(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(usage) << c.name << ": " << usage.error().Message();
      EXPECT_EQ(usage->windows.at(0).used_percent, c.percent) << c.name;
    } else {
      ASSERT_FALSE(usage) << c.name;
      EXPECT_EQ(usage.error().Message(), c.error) << c.name;
    }
  }
}

TEST(CursorParseUsageSummary, ACycleThatDoesNotParseHasNoResetTime) {
  auto usage = ParseUsageSummary(
      R"({"billingCycleStart":"2025-01-01T00:00:00Z","billingCycleEnd":"soon","individualUsage":{"plan":{"totalPercentUsed":1}}})");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->windows.at(0).window_minutes, 0);
  EXPECT_TRUE(usage->windows.at(0).resets_at.IsZero());

  usage = ParseUsageSummary(
      R"({"billingCycleStart":"2025-02-01T00:00:00Z","billingCycleEnd":"2025-01-01T00:00:00Z","individualUsage":{"plan":{"totalPercentUsed":1}}})");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->windows.at(0).window_minutes, 0);
  EXPECT_EQ(base::FormatRFC3339(usage->windows.at(0).resets_at), "2025-01-01T00:00:00Z");
}

}  // namespace
}  // namespace vorn::cursor
