// Relay tokens, credential trades and the relay's machine calls against the
// console stand-in.
#include <gtest/gtest.h>

#include "cmd/vorn/machine_tokens.h"
#include "internal/base/fake_clock.h"
#include "internal/base/log.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/relayapi/relayapi.h"
#include "internal/runner/tokens/tokens.h"
#include "internal/testutil/testutil.h"
#include "tests/standin/console_standin.h"

namespace vorn {
namespace {

using standin::Console;

// The clock stands still between the two Token calls, so the ttl is exactly the time the first
// token has left at the second call. With 61 seconds left it is handed out again and one fetch is
// counted; with 60 the source fetches a second token.
TEST(RelayTokens, AreReusedOnlyWithMoreThanAMinuteLeft) {
  Console console;
  base::FakeClock clock;
  // Console and source read the same fake clock, so expiry is set and judged on one time line,
  // without sleeping.
  console.Set([&](standin::Settings& s) { s.now = [&clock] { return clock.Now().unix_sec; }; });
  struct Case {
    int64_t ttl;
    int fetches;
  } cases[] = {{61, 1}, {60, 2}};
  for (const Case& c : cases) {
    console.Set([&](standin::Settings& s) { s.token_ttl = c.ttl; });
    // The console's count runs on across both cases, so a case is judged by the difference from
    // this starting value.
    const int before = console.TokensIssued();
    auto src = tokens::NewRunnerSource(console.URL() + "/", Console::kRunnerCredential, clock);
    auto first = src->Token(base::Background());
    ASSERT_TRUE(first) << first.error().Message();
    auto second = src->Token(base::Background());
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(console.TokensIssued() - before, c.fetches) << "ttl " << c.ttl;
    // Comparing the tokens confirms the count: one fetch must give the same token twice, two
    // fetches must give two different ones.
    EXPECT_EQ(*first == *second, c.fetches == 1) << "ttl " << c.ttl;
  }
  // The machine source POSTs with its credential; the trailing "/" of the
  // address is cut.
  auto calls = console.RequestsTo("POST", "/api/runner/token");
  // Guards the calls[0] below, which would be undefined on an empty list.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].target, "/api/runner/token");
  EXPECT_EQ(calls[0].Header("authorization"), std::string("Bearer ") + Console::kRunnerCredential);
}

TEST(RelayTokens, SessionSourceAndConsoleFailures) {
  Console console;
  auto session = tokens::NewSessionSource(console.URL(), Console::kSessionToken);
  ASSERT_TRUE(session->Token(base::Background()));
  // The session source asks with GET on /api/auth/token, whereas the runner source POSTs to
  // /api/runner/token. One Token call must cost exactly one request.
  ASSERT_EQ(console.RequestsTo("GET", "/api/auth/token").size(), 1u);

  console.Set([](standin::Settings& s) { s.revoked = {Console::kRunnerCredential}; });
  auto revoked = tokens::NewRunnerSource(console.URL() + "/", Console::kRunnerCredential)->Token(base::Background());
  ASSERT_FALSE(revoked);
  // The error is matched by identity as well as by text, so callers can branch on ErrLoginRevoked
  // whatever the message says.
  EXPECT_TRUE(base::Is(revoked.error(), tokens::ErrLoginRevoked()));
  // The way back names the console the token was asked of.
  EXPECT_EQ(revoked.error().Message(),
            "this machine's console login expired or was revoked (was it removed from the console?): run `vorn login "
            "--server " +
                console.URL() + "` again");

  // The 500 case has a well-formed JSON body and still reports its status, so the status is judged
  // before the body. A 200 whose body is not JSON ends in the same error as one with an empty
  // token.
  struct Case {
    standin::Reply reply;
    std::string want;
  } cases[] = {
      {{500, "application/json", "{}"}, "token exchange: HTTP 500"},
      {{200, "application/json", R"({"token":""})"}, "token exchange: empty token"},
      {{200, "text/plain", "nope"}, "token exchange: empty token"},
  };
  for (const Case& c : cases) {
    // Each round replaces the reply set by the round before, and a new source is built for it, so
    // no state carries over between cases.
    console.Override("GET", "/api/auth/token", c.reply);
    auto got = tokens::NewSessionSource(console.URL(), Console::kSessionToken)->Token(base::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }

  std::string gone_url;
  {
    // The address is copied out while the console lives; the end of this scope then stops it, so
    // the request below goes to an address where nobody answers.
    Console gone;
    gone_url = gone.URL();
  }
  auto unreachable = tokens::NewSessionSource(gone_url, "s")->Token(base::Background());
  ASSERT_FALSE(unreachable);
  // Just the prefix is compared, since the cause after the colon is not fixed here.
  EXPECT_TRUE(unreachable.error().Message().starts_with("reach " + gone_url + ": ")) << unreachable.error().Message();
}

TEST(ExchangeSession, MapsTheConsoleAnswers) {
  Console console;
  auto ok = tokens::ExchangeSession(base::Background(), console.URL(), Console::kSessionToken, "run_1");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, Console::kRunnerCredential);
  // at(0) throws when no request was recorded, which gtest reports as a failure of this test.
  auto req = console.RequestsTo("POST", "/api/runner/credential").at(0);
  // The body is compared as text, so an extra field or a space in the JSON fails here.
  EXPECT_EQ(req.body, R"({"runner_id":"run_1"})");
  EXPECT_EQ(req.Header("content-type"), "application/json");

  // An empty want stands for success. The 201 case fails for its empty credential and not for its
  // status, so 201 passes the status check as 200 does; 404 and 405 share one message.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {200, R"({"runner_credential":"c2"})", ""},
      {401, "{}",
       "this machine's console login expired or was revoked (was it removed from the console?): run "
       "`vorn login --server " +
           console.URL() + "` again"},
      {404, "{}", "the console cannot issue a runner credential"},
      {405, "{}", "the console cannot issue a runner credential"},
      {500, "{}", "runner credential: HTTP 500"},
      {201, R"({"runner_credential":""})", "runner credential: empty response"},
  };
  for (const Case& c : cases) {
    console.Override("POST", "/api/runner/credential", {c.status, "application/json", c.body});
    auto got = tokens::ExchangeSession(base::Background(), console.URL(), Console::kSessionToken, "run_1");
    // Success is checked by status alone here; the returned credential was already compared in the
    // first exchange above.
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.status;
    } else {
      ASSERT_FALSE(got) << c.status;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// upgradeCredentials at start and rename: the file changes only when the
// console issued a credential.
class Upgrade : public ::testing::Test {
 protected:
  // Memory and file start out with the same credentials, so a test can tell a change of the
  // returned value from a change on disk.
  void SetUp() override {
    creds_ = credentials::Credentials{.server_url = console_.URL(),
                                      .relay_url = console_.URL(),
                                      .session_token = Console::kSessionToken,
                                      .runner_id = "run_1",
                                      .runner_name = "Mac"};
    ASSERT_TRUE(credentials::Save(paths::CredentialsFile(), creds_));
  }
  credentials::Credentials Run() {
    // The sink appends to logged_, which lets tests check both what was logged and that nothing
    // was. At level info it takes in the success message as well as the warning.
    base::Logger log(base::LogFormat::kText, base::LogLevel::kInfo, [this](std::string_view r) { logged_ += r; });
    return cmd::UpgradeCredentials(base::Background(), log, creds_);
  }

  testutil::TempDir home_;
  // Must stay below home_: members are initialized in order of declaration, and this one reads
  // home_'s path. It also has to be in place before SetUp asks paths::CredentialsFile() where to
  // save.
  testutil::ScopedEnv env_{"QUORVANE_HOME", home_.str().c_str()};
  Console console_;
  credentials::Credentials creds_;
  std::string logged_;
};

TEST_F(Upgrade, TradesAndSavesTheMachineCredential) {
  auto got = Run();
  EXPECT_EQ(got.runner_credential, Console::kRunnerCredential);
  EXPECT_EQ(got.session_token, "");
  const std::string file = testutil::ReadFile(paths::CredentialsFile());
  EXPECT_NE(file.find(Console::kRunnerCredential), std::string::npos);
  // The search is for the key and not the token's value: a cleared session token leaves no field
  // behind in the file, not even an empty one.
  EXPECT_EQ(file.find("session_token"), std::string::npos);
  EXPECT_NE(logged_.find("this machine now uses its own credential"), std::string::npos);
}

TEST_F(Upgrade, ConsoleThatCannotIssueLeavesTheFileAloneAndLogsNothing) {
  // 405 is one of the two answers that mean the console cannot issue a credential, so the upgrade
  // is skipped quietly instead of being logged as a failure.
  console_.Override("POST", "/api/runner/credential", {405, "application/json", "{}"});
  const std::string before = testutil::ReadFile(paths::CredentialsFile());
  EXPECT_EQ(Run(), creds_);
  // Comparing the whole text would also reveal a rewrite that kept the values but changed the
  // layout.
  EXPECT_EQ(testutil::ReadFile(paths::CredentialsFile()), before);
  EXPECT_EQ(logged_, "");
}

TEST_F(Upgrade, OtherFailuresAreLoggedAndTheSessionStays) {
  // Unlike 404 and 405, a 500 is logged as a warning, and the session token stays so that the
  // trade can be tried again.
  console_.Override("POST", "/api/runner/credential", {500, "application/json", "{}"});
  EXPECT_EQ(Run(), creds_);
  EXPECT_NE(logged_.find("level=WARN msg=\"could not trade the console session for a machine credential; will "
                         "retry on the next start\" err=\"runner credential: HTTP 500\""),
            std::string::npos)
      << logged_;
}

TEST_F(Upgrade, CredentialsWithAMachineCredentialAreNotTradedAgain) {
  // Both credentials are now set in creds_, so the test also shows which one wins: no trade is
  // requested, and the token is fetched with the machine credential.
  creds_.runner_credential = Console::kRunnerCredential;
  EXPECT_EQ(Run(), creds_);
  EXPECT_TRUE(console_.RequestsTo("POST", "/api/runner/credential").empty());
  // And their tokens come from the machine credential.
  ASSERT_TRUE(cmd::MachineTokens(creds_)->Token(base::Background()));
  EXPECT_EQ(console_.RequestsTo("POST", "/api/runner/token").size(), 1u);
  EXPECT_TRUE(console_.RequestsTo("GET", "/api/auth/token").empty());
}

TEST(RelayAPI, RegistrationAndRenameAnswers) {
  Console console;
  const std::string token = *tokens::NewSessionSource(console.URL(), Console::kSessionToken)->Token(base::Background());

  auto runner = relayapi::RegisterRunner(base::Background(), console.URL() + "/", token, "Ada's Mac");
  ASSERT_TRUE(runner) << runner.error().Message();
  EXPECT_EQ(runner->id, Console::kRunnerID);
  EXPECT_EQ(runner->name, "Ada's Mac");
  EXPECT_EQ(console.RequestsTo("POST", "/runners").at(0).body, R"({"name":"Ada's Mac"})");

  // The body is a complete runner, so it is the status alone that makes this registration fail:
  // 200 is not accepted as proof of creation.
  console.Override("POST", "/runners", {200, "application/json", R"({"id":"x","name":"y"})"});
  auto not_created = relayapi::RegisterRunner(base::Background(), console.URL(), token, "n");
  ASSERT_FALSE(not_created);
  EXPECT_EQ(not_created.error().Message(), "register runner: HTTP 200");

  // The console's error text follows the status. When the body is not JSON there is no such text,
  // and the message ends in the space after 409.
  struct Case {
    standin::Reply reply;
    std::string want;
  } cases[] = {
      {{409, "application/json", R"({"error":"name already in use"})"}, "rename: HTTP 409 name already in use"},
      {{409, "text/html", "<html>"}, "rename: HTTP 409 "},
  };
  for (const Case& c : cases) {
    console.Override("PUT", "/runners/run_1/name", c.reply);
    auto got = relayapi::RenameRunner(base::Background(), console.URL(), token, "run_1", "n");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // An id can never lead to another path of the relay.
  ASSERT_TRUE(relayapi::RenameRunner(base::Background(), console.URL(), token, "../x", "n"));
  // The slash in "../x" is sent as %2F, so the id stays a single path segment between /runners/
  // and /name. back() is the rename just made.
  EXPECT_EQ(console.Requests().back().target, "/runners/..%2Fx/name");
}

}  // namespace
}  // namespace vorn
