// The sign-in client against the console stand-in, with a fake clock for the
// polling waits.
#include "internal/runner/deviceflow/deviceflow.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fake_clock.h"
#include "tests/standin/console_standin.h"

namespace vorn::deviceflow {
namespace {

using standin::Console;
using ::testing::ElementsAre;

Client ClientFor(const Console& console, const base::Clock& clock = base::SystemClock()) {
  return Client{.server_url = console.URL(), .client_id = "quorvane-runner", .clock = &clock};
}

TEST(DeviceFlow, RequestCodeMakesAddressesAbsolute) {
  Console console;
  // One address is absolute and the other a bare path: the first must come back untouched, the
  // second with the console's address in front.
  console.Set([](standin::Settings& s) {
    s.verification_uri = "https://elsewhere.example/device";
    s.verification_uri_complete = "/device?code=WXYZ-1234";
  });
  auto code = ClientFor(console).RequestCode(base::Background());
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(code->verification_uri, "https://elsewhere.example/device");
  EXPECT_EQ(code->verification_uri_complete, console.URL() + "/device?code=WXYZ-1234");
  EXPECT_EQ(code->user_code, Console::kUserCode);
  EXPECT_EQ(console.RequestsTo("POST", "/api/auth/device/code").at(0).body, R"({"client_id":"quorvane-runner"})");

  // The server address ends in a slash, so joining must give a single slash whether or not the
  // path starts with one. An empty path stays empty instead of turning into the console's root.
  Client slash{.server_url = "https://c.example/"};
  EXPECT_EQ(slash.Absolute("/device"), "https://c.example/device");
  EXPECT_EQ(slash.Absolute("device"), "https://c.example/device");
  EXPECT_EQ(slash.Absolute(""), "");
}

TEST(DeviceFlow, AnswersThatAreNotTheConsoles) {
  Console console;
  const std::string url = console.URL();
  struct Case {
    standin::Reply reply;
    // Compared as a prefix, because the text after "can't read: " comes from the JSON parser.
    std::string want;
  } cases[] = {
      {{200, "text/html; charset=utf-8", "<html></html>"}, url + " is not a Vorn console: it answered with a web page"},
      {{200, "application/json", "{oops"}, url + " answered something Vorn can't read: "},
      {{400, "application/json", R"({"error":"bad"})"}, "/api/auth/device/code: HTTP 400"},
      {{503, "application/json", "{}"}, "/api/auth/device/code: HTTP 503"},
  };
  for (const Case& c : cases) {
    console.Override("POST", "/api/auth/device/code", c.reply);
    auto code = ClientFor(console).RequestCode(base::Background());
    ASSERT_FALSE(code);
    EXPECT_TRUE(code.error().Message().starts_with(c.want)) << code.error().Message();
  }
  console.Override("POST", "/api/auth/device/code", {200, "text/html", "<html>"});
  // The loop compares wording; this checks that callers can recognise the same failure by its
  // error identity.
  EXPECT_TRUE(base::Is(ClientFor(console).RequestCode(base::Background()).error(), ErrNotConsole()));
}

TEST(DeviceFlow, RedeemsALinkCodeOnce) {
  Console console;
  console.Set([](standin::Settings& s) { s.link_codes = {"link-1"}; });
  auto token = ClientFor(console).Redeem(base::Background(), "link-1");
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, Console::kSessionToken);
  EXPECT_EQ(console.RequestsTo("POST", "/api/auth/device/token").at(0).body,
            R"({"grant_type":"urn:ietf:params:oauth:grant-type:device_code","device_code":"link-1",)"
            R"("client_id":"quorvane-runner"})");
  // ClientFor builds a new client here, so the refusal comes from the console's memory of the
  // spent code, not from state in the client.
  auto again = ClientFor(console).Redeem(base::Background(), "link-1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "the link is no longer valid (invalid_grant)");

  // A 200 answer that carries no token still counts as a refused link.
  console.Override("POST", "/api/auth/device/token", {200, "application/json", "{}"});
  EXPECT_EQ(ClientFor(console).Redeem(base::Background(), "x").error().Message(),
            "the link is no longer valid (no token)");
}

// Runs WaitForToken on a thread; the test moves the fake clock through each
// wait and reads the waits asked for.
struct Waiter {
  // Declared before result: members are destroyed in reverse order, and a future from std::async
  // waits for its thread when destroyed, so the clock outlives the polling that uses it.
  base::FakeClock clock;
  std::future<base::Result<std::string>> result;

  // The console is captured by reference and must outlive the Waiter; the code is copied. With a
  // deferred launch nothing would run until get(), and Pass would find no sleeper.
  void Start(const Console& console, Code code) {
    result = std::async(std::launch::async, [this, &console, code] {
      return ClientFor(console, clock).WaitForToken(base::Background(), code);
    });
  }
  // Lets n waits pass, each as long as it asked.
  void Pass(int n) {
    for (int i = 0; i < n; ++i) {
      // Sleeps().back() belongs to the current wait only once the client is asleep, so this check
      // has to come before the advance.
      ASSERT_TRUE(clock.WaitForSleepers(1));
      clock.Advance(clock.Sleeps().back());
    }
  }
};

Code DeviceCode(int64_t interval, int64_t expires_in = 600) {
  return Code{.device_code = "dev-standin", .expires_in = expires_in, .interval = interval};
}

TEST(WaitForToken, PendingAndSlowDownStretchTheWaits) {
  Console console;
  console.Set([](standin::Settings& s) { s.device_errors = {"authorization_pending", "slow_down", "slow_down"}; });
  Waiter w;
  w.Start(console, DeviceCode(5));
  w.Pass(4);
  auto token = w.result.get();
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, Console::kSessionToken);
  using std::chrono::seconds;
  // The client waits before it polls. Pending keeps the wait at 5 s, and each slow_down adds 5 s:
  // 5, 5, 10, 15. The fourth poll finds the error list used up and gets the token.
  EXPECT_THAT(w.clock.Sleeps(), ElementsAre(seconds(5), seconds(5), seconds(10), seconds(15)));
  EXPECT_EQ(console.RequestsTo("POST", "/api/auth/device/token").size(), 4u);
}

TEST(WaitForToken, AnIntervalOfZeroPollsEverySecond) {
  Console console;
  console.Set([](standin::Settings& s) { s.device_errors = {"authorization_pending"}; });
  Waiter w;
  w.Start(console, DeviceCode(0));
  w.Pass(2);
  ASSERT_TRUE(w.result.get());
  EXPECT_THAT(w.clock.Sleeps(), ElementsAre(std::chrono::seconds(1), std::chrono::seconds(1)));
}

TEST(WaitForToken, EndsWithTheConsolesRefusalOrExpiry) {
  struct Case {
    std::string error;
    std::string want;
  } cases[] = {
      {"access_denied", "login was denied in the browser"},
      {"expired_token", "login code expired; run `vorn login --server <console>` again"},
      {"server_melted", "device token: server_melted"},
      {"", "device token: the console answered without a token"},
  };
  for (const Case& c : cases) {
    Console console;
    console.Set([&](standin::Settings& s) { s.device_errors = {c.error}; });
    Waiter w;
    w.Start(console, DeviceCode(1));
    w.Pass(1);
    auto got = w.result.get();
    ASSERT_FALSE(got);
    std::string want = c.want;
    // The console's address differs per case, so the table holds a placeholder; 9 is the length of
    // "<console>".
    if (const size_t at = want.find("<console>"); at != std::string::npos) want.replace(at, 9, console.URL());
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST(WaitForToken, ExpiresWhenTheCodeLifetimePasses) {
  Console console;
  // Ten pending answers are more than the three polls use up, so the ending must come from the
  // client's own deadline.
  console.Set([](standin::Settings& s) { s.device_errors.assign(10, "authorization_pending"); });
  Waiter w;
  w.Start(console, DeviceCode(2, 5));
  w.Pass(3);  // polls at 2 s and 4 s, then the wait up to 6 s passes the deadline
  auto got = w.result.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "login code expired; run `vorn login --server " + console.URL() + "` again");
  EXPECT_TRUE(base::Is(got.error(), deviceflow::ErrExpired()));
  // The poll at 6 s still goes out: the 5 s lifetime is checked before a wait starts, not between
  // the wait and its poll.
  EXPECT_EQ(console.RequestsTo("POST", "/api/auth/device/token").size(), 3u);

  base::FakeClock clock;
  // Runs on the test's own thread, where nobody advances the clock: a lifetime of 0 has to fail
  // before the first wait, or this call would hang.
  auto at_once = ClientFor(console, clock).WaitForToken(base::Background(), DeviceCode(1, 0));
  ASSERT_FALSE(at_once);
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST(WaitForToken, StopsWhenTheContextEnds) {
  Console console;
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto result = std::async(std::launch::async, [&, ctx = ctx] {
    return ClientFor(console, clock).WaitForToken(ctx, DeviceCode(5));
  });
  // Makes sure the cancel lands inside the first wait. The clock is not moved, so no poll can have
  // been sent.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  auto got = result.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::Canceled()));
  EXPECT_TRUE(console.RequestsTo("POST", "/api/auth/device/token").empty());
}

}  // namespace
}  // namespace vorn::deviceflow
