/*
 * Checks expiry parsing, the caching rule and the error sentinels without contacting a console.
 * JWT builds tokens around a chosen payload, Fetcher plays back scripted answers in place of HTTP,
 * and a fake clock makes the remaining lifetime exact to the second.
 */
#include "internal/runner/tokens/tokens.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/fake_clock.h"

namespace vorn::tokens {
namespace {

// The first and last parts are fixed text. ExpiryOf decodes just the middle part and checks no
// signature, so they need not fit the payload.
std::string JWT(std::string_view payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + base::Base64Encode(payload, base::kRawURLBase64) + ".c2ln";
}

TEST(ExpiryOf, ReadsOnlyAnIntegerExpClaim) {
  // The padded row depends on its shorter number: that payload is 16 bytes long, which base64 ends
  // with "==", while the payload with ten digits is 18 bytes and would get no padding.
  struct Case {
    std::string name;
    std::string token;
    int64_t want;  // 0: the zero time
  } cases[] = {
      {"exp", JWT(R"({"sub":"r","exp":1700000000})"), 1700000000},
      {"no exp", JWT(R"({"sub":"r"})"), 0},
      {"exp 0", JWT(R"({"exp":0})"), 0},
      {"exp as text", JWT(R"({"exp":"1700000000"})"), 0},
      {"exp with fraction", JWT(R"({"exp":1700000000.5})"), 0},
      {"not an object", JWT(R"([1700000000])"), 0},
      {"padded middle", "a." + base::Base64Encode(R"({"exp":17000000})", base::kURLBase64) + ".c", 0},
      {"two parts", "a." + base::Base64Encode(R"({"exp":1700000000})", base::kRawURLBase64), 0},
      {"four parts", JWT(R"({"exp":1700000000})") + ".x", 0},
      {"not base64", "a.!!!.c", 0},
      {"opaque", "plain-token", 0},
  };
  for (const Case& c : cases) {
    base::Time got = ExpiryOf(c.token);
    if (c.want == 0) {
      EXPECT_TRUE(got.IsZero()) << c.name;
    } else {
      EXPECT_EQ(got.unix_sec, c.want) << c.name;
    }
  }
}

// A caching source over a fetch that hands out the queued tokens (or the
// queued failure) and counts its calls.
struct Fetcher {
  // Used up in order. at() throws when the source fetches more often than the test planned, so a
  // surplus call cannot pass unnoticed.
  std::vector<base::Result<std::string>> answers;
  int calls = 0;
  FetchFunc Func() {
    // Captures this, so the Fetcher must stay in place for as long as the source built on it is
    // used.
    return [this](const base::Context&) -> base::Result<std::string> { return answers.at(calls++); };
  }
};

TEST(CachingSource, ReusesATokenOnlyWhileItLivesMoreThanAMinute) {
  base::FakeClock clock;
  const int64_t now = clock.Now().unix_sec;
  struct Case {
    std::string name;
    std::string first;
    bool reused;
  } cases[] = {
      {"61 s left", JWT(fmt::format(R"({{"exp":{}}})", now + 61)), true},
      {"60 s left", JWT(fmt::format(R"({{"exp":{}}})", now + 60)), false},
      {"already expired", JWT(fmt::format(R"({{"exp":{}}})", now - 5)), false},
      {"no expiry", JWT(R"({"sub":"r"})"), false},
      {"opaque", "opaque", false},
  };
  for (const Case& c : cases) {
    Fetcher f{{c.first, std::string("second")}};
    auto src = NewCachingSource(f.Func(), clock);
    // The first call returns what it fetched even when that token is already expired; the margin
    // is applied to cached tokens, not to fresh ones.
    ASSERT_EQ(*src->Token(base::Background()), c.first) << c.name;
    EXPECT_EQ(*src->Token(base::Background()), c.reused ? c.first : "second") << c.name;
    EXPECT_EQ(f.calls, c.reused ? 1 : 2) << c.name;
  }
}

TEST(CachingSource, AFailedFetchKeepsThePreviousTokenAndIsRetried) {
  base::FakeClock clock;
  const std::string first = JWT(fmt::format(R"({{"exp":{}}})", clock.Now().unix_sec + 120));
  Fetcher f{{first, base::Fail(base::Error("down")), std::string("third")}};
  auto src = NewCachingSource(f.Func(), clock);
  ASSERT_EQ(*src->Token(base::Background()), first);
  clock.Advance(std::chrono::seconds(61));  // 59 s left: refetch
  auto failed = src->Token(base::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "down");
  // The clock has not moved since the failure and the first token still has 59 s left, so the
  // source asks again and gets the third answer.
  EXPECT_EQ(*src->Token(base::Background()), "third");
  EXPECT_EQ(f.calls, 3);
}

TEST(Errors, AreRecognisedThroughWrapping) {
  base::Error wrapped = base::Wrap(ErrLoginRevoked(), "dial relay");
  EXPECT_TRUE(base::Is(wrapped, ErrLoginRevoked()));
  EXPECT_FALSE(base::Is(wrapped, ErrConsoleCannotIssue()));
}

}  // namespace
}  // namespace vorn::tokens
