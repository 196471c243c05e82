/*
 * Tests of the usage check run the real Adapter against a small HTTP server on a thread, with a
 * temporary home, a fake claude program and, where needed, a shell script in place of the Keychain
 * tool. The fixture ties these together: StoreLogin writes the login, Answer sets the reply, and
 * the recorded request heads and probe runs show what was sent or started. Further tests cover the
 * Keychain item's name, an address where nothing listens, and the help probe's cache, which has no
 * need of the server.
 */
#include "internal/workers/claude/usage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/build_paths.h"
#include "internal/workers/claude/adapter.h"
#include "internal/workers/claude/probes.h"
#include "internal/workers/claude/test_fixture.h"
#include "internal/workers/failure.h"

namespace vorn::claude {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The vendor's usage address on 127.0.0.1: answers every request with the
// status and body set, and keeps each request's head.
class UsageStandin {
 public:
  UsageStandin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays zero, so the system picks a free one and parallel runs do not collide;
    // getsockname below reads it back.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket listens and the port is known, so URL can be used as soon as
    // the constructor returns.
    thread_ = std::thread([this] { Serve(); });
  }
  ~UsageStandin() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The socket is shut down first because Serve blocks in accept; joining before that would wait
    // forever.
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Stops at the blank line that ends the head. That is the whole request here, as a GET
      // carries no body. A client that hangs up early leaves a partial entry.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string out;
      {
        std::lock_guard lock(mu_);
        // Kept before the reply is written, so a test that has its answer finds the request in the
        // list.
        requests_.push_back(req);
        out = fmt::format(
            "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
            "close\r\n\r\n{}",
            status_, body_.size(), body_);
      }
      (void)::write(c, out.data(), out.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;                   // guarded by mu_
  std::string body_;                   // guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
  std::thread thread_;
};

// Covers each way a window can turn out: complete, with an unreadable reset time, with a null
// value, of the wrong type, and under a key that is not in the table. Only the first two survive.
const std::string kWindows =
    R"({"five_hour":{"utilization":12.5,"resets_at":"2025-06-01T10:00:00.5+02:00"},"seven_day":{"utilization":40,"resets_at":"soon"},"seven_day_opus":{"utilization":null},"seven_day_sonnet":"odd","extra":{"utilization":1}})";

// Doubled braces print as single ones. Login("tok-1", 0) gives a login with an empty refresh token
// and an expiry of 0, which is never treated as expired. The values are not escaped, so they must
// hold no quotes.
std::string Login(const std::string& token, int64_t expires_at, const std::string& refresh = "") {
  return fmt::format(R"({{"claudeAiOauth":{{"accessToken":"{}","refreshToken":"{}","expiresAt":{}}}}})", token, refresh,
                     expires_at);
}

int64_t NowMs() { return base::Now().UnixNano() / 1'000'000; }

class UsageTest : public ::testing::Test {
 protected:
  // Each adapter gets its own ProgramVersion, since the process-wide one would carry the version
  // found by one test into the next. The slash added to the host checks that it is trimmed before
  // the path is joined. The security path has no file behind it until a test writes one.
  Adapter Make() {
    return Adapter({.usage_host = server.URL() + "/",
                    .keychain_program = fake.tmp().str() + "/security",
                    .version = std::make_shared<ProgramVersion>()});
  }
  // The folder is ".claude" for the default account and ".claude-" plus the name for another. A
  // second call replaces the login.
  void StoreLogin(const std::string& folder, const std::string& json) {
    fake.tmp().Write("home/" + folder + "/.credentials.json", json);
  }

  testing::FakeClaudeHome fake;
  UsageStandin server;
};

TEST_F(UsageTest, TheRequestCarriesTheFourHeadersAndTheAnswerGivesTheWindows) {
  // Expires an hour from now, as 3'600'000 is in milliseconds.
  StoreLogin(".claude", Login("tok-1", NowMs() + 3'600'000));
  server.Answer(200, kWindows);
  Adapter adapter = Make();
  auto usage = adapter.Usage(base::Background());
  ASSERT_TRUE(usage) << usage.error().Message();
  EXPECT_EQ(usage->plan, "");
  ASSERT_EQ(usage->windows.size(), 2u);
  // 10:00:00.5 at +02:00 is 08:00:00.5 in UTC; the fraction must survive.
  EXPECT_EQ(usage->windows[0], (workers::UsageWindow{"5h", 12.5, 300, *base::ParseRFC3339("2025-06-01T08:00:00.5Z")}));
  // "soon" is no time, so the reset time stays at its default while the 40 percent are kept.
  EXPECT_EQ(usage->windows[1], (workers::UsageWindow{"Weekly", 40, 10080, base::Time{}}));

  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string req = server.Requests()[0];
  EXPECT_TRUE(req.starts_with("GET /api/oauth/usage HTTP/1.1\r\n")) << req;
  EXPECT_THAT(req, HasSubstr("\r\nAuthorization: Bearer tok-1\r\n"));
  EXPECT_THAT(req, HasSubstr("\r\nAccept: application/json\r\n"));
  EXPECT_THAT(req, HasSubstr("\r\nanthropic-beta: oauth-2025-04-20\r\n"));
  EXPECT_THAT(req, HasSubstr("\r\nUser-Agent: claude-code/2.1.5\r\n"));

  // The version is probed once.
  ASSERT_TRUE(adapter.Usage(base::Background()));
  EXPECT_EQ(fake.Probes(), "--version\n");
}

TEST_F(UsageTest, AFailingVersionProbeNamesTheFallbackVersion) {
  // Makes the fake program exit with 1 on --version; the request must still go out.
  testutil::ScopedEnv fails("FAKE_CLAUDE_VERSION_EXIT", "1");
  StoreLogin(".claude", Login("tok-1", 0));
  server.Answer(200, kWindows);
  ASSERT_TRUE(Make().Usage(base::Background()));
  EXPECT_THAT(server.Requests().at(0), HasSubstr("\r\nUser-Agent: claude-code/2.1.0\r\n"));
}

TEST_F(UsageTest, AnswersOtherThanOKBecomeSentences) {
  StoreLogin(".claude", Login("tok-1", 0));
  struct Case {
    int status;
    std::string body;
    std::string message;
    bool needs_login;
  };
  // The 302 row shows that a redirect ends as an ordinary failed status. "[]" is valid JSON but no
  // object, while the last row is an object in which no window applies, so the two give different
  // sentences.
  const std::vector<Case> cases = {
      {401, "", "Claude refused this login; sign in again", true},
      {403, R"({"error":"forbidden"})", "Claude refused this login; sign in again", true},
      {429, "", "Anthropic rate-limited the usage check; trying again later", false},
      {500, "", "Anthropic usage check failed (HTTP 500)", false},
      {302, "", "Anthropic usage check failed (HTTP 302)", false},
      {200, "[]", "Anthropic returned an unexpected usage response", false},
      {200, R"({"five_hour":{"utilization":null},"seven_day":{"utilization":null}})",
       "Anthropic reported no usage limits for this account", false},
  };
  Adapter adapter = Make();
  for (const Case& c : cases) {
    server.Answer(c.status, c.body);
    auto usage = adapter.Usage(base::Background());
    ASSERT_FALSE(usage) << c.status;
    EXPECT_EQ(usage.error().Message(), c.message) << c.status;
    // Compared in both directions: a plain error wrongly marked as needing a login fails as well.
    EXPECT_EQ(base::Is(usage.error(), workers::ErrNeedsLogin()), c.needs_login) << c.status;
  }
}

TEST_F(UsageTest, StoredLoginsThatSendNoRequest) {
  struct Case {
    std::string login;
    std::string message;
    bool needs_login;
  };
  // A token one second past its expiry separates the first two rows: with a refresh token the
  // error is plain, without one it asks for a login. The others lack a usable token.
  const std::vector<Case> cases = {
      {Login("tok", NowMs() - 1000, "refresh"),
       "Claude Code renews its login the next time it runs; limits show after that", false},
      {Login("tok", NowMs() - 1000), "Claude login expired", true},
      {Login("", 0), "Claude Code is not logged in with a Claude account", true},
      {R"({"other":{}})", "Claude Code is not logged in with a Claude account", true},
      {"not json", "Claude Code is not logged in with a Claude account", true},
  };
  Adapter adapter = Make();
  for (const Case& c : cases) {
    // The same adapter sees each new file, so the login must be read again on every call.
    StoreLogin(".claude", c.login);
    auto usage = adapter.Usage(base::Background());
    ASSERT_FALSE(usage) << c.login;
    EXPECT_EQ(usage.error().Message(), c.message) << c.login;
    EXPECT_EQ(base::Is(usage.error(), workers::ErrNeedsLogin()), c.needs_login) << c.login;
  }
  // Both logs stay empty over all rows, which proves that the token is checked before the version
  // probe and the request.
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(fake.Probes(), "");
}

TEST_F(UsageTest, WithoutALoginFileTheKeychainIsAsked) {
  const std::string dir = fake.home() + "/.claude-work";
  // The script logs its arguments, then compares the third, the service name after -s, with the
  // hashed name of the work folder. On a match it prints the login; any other name exits with 44.
  // The mode 0755 is needed, as a file that cannot be executed counts as no Keychain at all.
  fake.tmp().Write("security",
                   "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/security.log\"\n"
                   "[ \"$3\" = \"" +
                       KeychainService(dir, true) +
                       "\" ] || exit 44\n"
                       "printf '%s' '" +
                       Login("tok-k", 0) + "'\n",
                   0755);
  server.Answer(200, kWindows);
  Adapter adapter = Make();
  auto usage = adapter.AccountUsage(base::Background(), "work");
  ASSERT_TRUE(usage) << usage.error().Message();
  EXPECT_THAT(server.Requests().at(0), HasSubstr("\r\nAuthorization: Bearer tok-k\r\n"));

  // The default account's item has its fixed name, even with the folder moved.
  testutil::ScopedEnv moved("CLAUDE_CONFIG_DIR", (fake.tmp().path() / "elsewhere").c_str());
  // The moved folder holds no login file, so the Keychain is asked under the fixed name, which the
  // script refuses. That yields the error, and the log proves which name was used.
  usage = adapter.Usage(base::Background());
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().Message(),
            "could not read Claude Code's login from the Keychain (allow access when macOS asks)");
  EXPECT_EQ(testutil::ReadFile(fake.tmp().path() / "security.log"),
            "find-generic-password -s " + KeychainService(dir, true) +
                " -w\nfind-generic-password -s Claude Code-credentials -w\n");
}

TEST_F(UsageTest, WithoutAKeychainProgramALoginWithoutAFileIsNotFound) {
  // Make() names a security program in the temporary folder that was never
  // written: a machine without a Keychain.
  Adapter adapter = Make();
  // Both kinds of account must end the same way, without a request.
  for (const std::string account : {"", "work"}) {
    auto usage = adapter.AccountUsage(base::Background(), account);
    ASSERT_FALSE(usage) << account;
    EXPECT_EQ(usage.error().Message(), "Claude Code's login was not found on this machine") << account;
    EXPECT_TRUE(base::Is(usage.error(), workers::ErrNeedsLogin())) << account;
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(KeychainServiceTest, ExtraAccountsAddAHashOfTheirFolder) {
  EXPECT_EQ(KeychainService("/Users/me/.claude", false), "Claude Code-credentials");
  // The SHA-256 of "/Users/me/.claude-work" begins with these digits.
  EXPECT_EQ(KeychainService("/Users/me/.claude-work", true), "Claude Code-credentials-1e91dd84");
}

TEST(UsageReachTest, AnUnreachableAddressIsSaid) {
  testing::FakeClaudeHome fake;
  fake.tmp().Write("home/.claude/.credentials.json", Login("tok", 0));
  // Binding to port zero reserves a free port, whose number is read before the socket is closed; a
  // connection to it should then be refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // nothing listens there now
  Adapter adapter({.usage_host = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                   .version = std::make_shared<ProgramVersion>()});
  auto usage = adapter.Usage(base::Background());
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().Message(), "could not reach Anthropic for usage");
}

TEST(SuggestionProbeTest, AReplacedProgramIsAskedAgain) {
  testing::FakeClaudeHome fake;
  const auto program = fake.tmp().path() / "bin/claude";
  std::filesystem::create_directories(program.parent_path());
  // A copy is used because the test changes the file's modification time, which must not touch the
  // shared fake.
  std::filesystem::copy_file(std::string(testutil::kFakesDir) + "/claude", program);
  SuggestionProbe probe;
  EXPECT_TRUE(probe.Suggests(program.string()));
  EXPECT_TRUE(probe.Suggests(program.string()));
  EXPECT_EQ(fake.Probes(), "--help\n");

  // A newer program without the option.
  testutil::ScopedEnv help("FAKE_CLAUDE_HELP", "Usage: claude [options]");
  // The file's content stays the same; the new time alone changes the key and forces a second
  // --help run. Five whole seconds are a difference that even a coarse file clock shows.
  std::filesystem::last_write_time(program, std::filesystem::last_write_time(program) + std::chrono::seconds(5));
  EXPECT_FALSE(probe.Suggests(program.string()));
  EXPECT_FALSE(probe.Suggests(program.string()));
  EXPECT_EQ(fake.Probes(), "--help\n--help\n");

  // Found on PATH through a link: keyed by the file it leads to.
  std::filesystem::create_symlink(program, fake.tmp().path() / "bin/claude-link");
  testutil::PathPrepend path(fake.tmp().path() / "bin");
  // The link resolves to the same file and time, so the kept answer serves and no third run is
  // logged.
  EXPECT_FALSE(probe.Suggests("claude-link"));
  EXPECT_EQ(fake.Probes(), "--help\n--help\n");
  // A name that is not found on PATH answers no before anything is run.
  EXPECT_FALSE(probe.Suggests("claude-missing"));
}

}  // namespace
}  // namespace vorn::claude
