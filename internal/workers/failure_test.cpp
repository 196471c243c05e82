/*
 * Pins how failures are sorted and worded: failure text and HTTP status to a kind, a kind to its
 * name and advice, and how a TurnError is found again once wrapped. The expected sentences are
 * written out literally, so rewording an advice that appears here means changing it in both
 * places. Each test builds its own errors; what they share are the sentinel errors, which are
 * compared by identity.
 */
#include <gtest/gtest.h>

#include "internal/workers/failure.h"

namespace vorn::workers {
namespace {

using K = FailureKind;

// The rows fix the order of the rules as well as their patterns. "Model claude-9 is not supported;
// rate limit reached" must stop at the model rule, and "status 500: the error is usually
// transient" gives transient although a bare 500 would be overloaded.
TEST(ClassifyFailure, FirstMatchingRuleWins) {
  struct Case {
    const char* text;
    FailureKind want;
  };
  // Near misses matter as much as hits: 4290 must not be read as 429, "exit status 1" is no HTTP
  // status, and "does not exist" needs a model in the sentence.
  const Case cases[] = {
      {"API Error: 429 {...}", K::kRateLimited},
      {"HTTP 403 forbidden", K::kNone},  // a 403 is decided by its words only
      {"status: 503", K::kOverloaded},
      {"API error: 401 unauthorized", K::kAuth},
      {"Error: prompt is too long (status 400)", K::kContextFull},
      {"The model xyz does not exist", K::kModelUnsupported},
      {"the file does not exist", K::kNone},
      {"Model claude-9 is not supported; rate limit reached", K::kModelUnsupported},
      {"status 500: the error is usually transient", K::kTransient},
      {"Session abc already has an active writer", K::kSessionBusy},
      {"Please retry in a moment", K::kTransient},
      {"Claude AI usage limit reached|1700000000", K::kRateLimited},
      {"You exceeded your current quota", K::kRateLimited},
      {"Service Unavailable", K::kOverloaded},
      {"Invalid API key · Please run /login", K::kAuth},
      {"OAuth token has expired", K::kAuth},
      {"status 4290 is not a status", K::kNone},
      {"cli failed: exit status 1", K::kNone},
      {"", K::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyFailure(c.text), c.want) << c.text;
}

// A 403 is auth here, while the text "HTTP 403 forbidden" stays kNone above. 529 shows that the
// range from 500 has no narrow upper end.
TEST(FailureOfStatus, MapsErrorStatuses) {
  EXPECT_EQ(FailureOfStatus(429), K::kRateLimited);
  EXPECT_EQ(FailureOfStatus(401), K::kAuth);
  EXPECT_EQ(FailureOfStatus(403), K::kAuth);
  EXPECT_EQ(FailureOfStatus(500), K::kOverloaded);
  EXPECT_EQ(FailureOfStatus(529), K::kOverloaded);
  EXPECT_EQ(FailureOfStatus(404), K::kNone);
}

TEST(TurnError, TextJoinsMessageAndAdvice) {
  EXPECT_EQ((TurnError{K::kStalled, ""}).Text(),
            "The agent printed nothing for 30 minutes (3 hours while a command ran), so it was stopped. Send a "
            "message to continue");
  EXPECT_EQ((TurnError{K::kAuth, "cli failed: Not logged in."}).Text(),
            "cli failed: Not logged in. Sign the agent in again on this machine, then send a message");
  // The whole run of trailing stops and blanks goes before the advice is joined, so "too long. . "
  // is cut to "too long".
  EXPECT_EQ((TurnError{K::kContextFull, "too long. . "}).Text(),
            "too long. Compact the conversation, then send again");
  EXPECT_EQ((TurnError{K::kNone, "plain failure."}).Text(), "plain failure.");
}

TEST(TurnError, IsFoundThroughWrapping) {
  base::Error err = base::Wrap(TurnFailure(K::kSessionLost, "gone"), "run turn");
  EXPECT_EQ(FailureOf(err), K::kSessionLost);
  EXPECT_EQ(err.Message(), "run turn: gone. Send a message to continue in a fresh conversation");
  // ASSERT ends the test on null, which keeps the next line from dereferencing it.
  ASSERT_NE(base::As<TurnError>(err), nullptr);
  EXPECT_EQ(base::As<TurnError>(err)->message, "gone");
  EXPECT_EQ(FailureOf(base::Error("plain")), K::kNone);
}

TEST(FailureKind, TextsRoundTrip) {
  // The list is kept by hand: a new kind is covered once it is added here. kNone is left out
  // because its hint is empty.
  for (K k : {K::kAuth, K::kStalled, K::kTransient, K::kOverloaded, K::kSessionBusy, K::kSessionLost,
              K::kContextFull, K::kRateLimited, K::kModelUnsupported}) {
    EXPECT_EQ(ParseFailureKind(FailureKindText(k)), k);
    EXPECT_FALSE(FailureHint(k).empty());
  }
  EXPECT_EQ(ParseFailureKind(""), K::kNone);
  EXPECT_EQ(ParseFailureKind("weird"), std::nullopt);
  EXPECT_TRUE(RetriedAlone(K::kTransient));
  EXPECT_TRUE(RetriedAlone(K::kSessionBusy));
  EXPECT_FALSE(RetriedAlone(K::kRateLimited));
}

TEST(NeedsLogin, KeepsTheTextAndMatchesTheSentinel) {
  base::Error err = base::Wrap(NeedsLogin(base::Error("token expired")), "usage of work");
  EXPECT_TRUE(base::Is(err, ErrNeedsLogin()));
  EXPECT_EQ(err.Message(), "usage of work: token expired");
  // Equal text is not enough to match.
  EXPECT_FALSE(base::Is(base::Error("needs login"), ErrNeedsLogin()));
  EXPECT_FALSE(base::Is(ErrUsageUnavailable(), ErrNeedsLogin()));
}

}  // namespace
}  // namespace vorn::workers
