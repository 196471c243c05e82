/*
 * Table-driven checks of duration text, RFC 3339 text, Time arithmetic and the system clock. The
 * formatting tests also parse the expected text back, so a formatter and its parser must agree
 * with the table and with each other. Extreme values sit at both ends of the 64-bit nanosecond
 * count, where overflow would show first. In the table loops an ASSERT comes before a Result is
 * read, since a failed ASSERT leaves the test at once.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/base/context.h"

namespace vorn::base {
namespace {

// These limits are about 292 years either way. They serve both as the longest durations the parser
// accepts and as the values Sub saturates to.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DurationTest, ParseValid) {
  struct Case {
    std::string_view text;
    int64_t ns;
  };
  // Units may come in any order and their parts add up: 10.5s4m is 10.5 s + 240 s = 250.5 s.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole numbers need integer
  // arithmetic. The long 0.83... fraction comes to about 2,988,372,539,827.7 ns and loses its
  // remainder. A magnitude of 2^63 ns is accepted only with a minus sign.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-1s", -1'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"90m", 5'400'000'000'000},
      {"2.5s", 2'500'000'000},
      {"5.s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1.004s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},
      {"12\u03bcs", 12'000},
      {"13ms", 13'000'000},
      {"10.5s4m", 250'500'000'000},
      {"-2m3.4s", -123'400'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"39h9m14.425s", 140'954'425'000'000},
      {"0.3333333333333333333h", 1'200'000'000'000},
      {"0.830103483285477580700h", 2'988'372'539'827},
      {"9007199254740993ns", 9'007'199'254'740'993},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // A unit runs on to the next digit, so in "1s 2m" the space belongs to it. 3000000h is 1.08e19
  // ns, which fits an unsigned 64-bit count but not a signed one. 9223372036854ms775us808ns passes
  // the limit only with its last nanosecond, so the running sum needs checking as well as each
  // part.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"-", R"(time: invalid duration "-")"},
      {"h", R"(time: invalid duration "h")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s 2m", R"(time: unknown unit "s " in duration "1s 2m")"},
      {"3\x85\x85", R"(time: unknown unit "\x85\x85" in duration "3\x85\x85")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().Message(), c.message);
  }
}

TEST(DurationTest, Format) {
  struct Case {
    int64_t ns;
    std::string_view text;
  };
  // Below one second the largest fitting unit is used, with a fraction if needed; from a minute up
  // the smaller units stay even at zero, so 120 s is 2m0s. kMin has no positive counterpart in
  // int64_t, so a formatter cannot simply negate it.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'100, "1.1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {2'200'000, "2.2ms"},
      {100'000'000, "100ms"},
      {3'300'000'000, "3.3s"},
      {15'000'000'000, "15s"},
      {120'000'000'000, "2m0s"},
      {245'001'000'000, "4m5.001s"},
      {480'000'000'001, "8m0.000000001s"},
      {3'600'000'000'000, "1h0m0s"},
      {5'400'000'000'000, "1h30m0s"},
      {18'367'001'000'000, "5h6m7.001s"},
      {-1'000'000'000, "-1s"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(Duration(c.ns)), c.text) << c.ns;
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(back->count(), c.ns) << c.text;
  }
}

Time At(int64_t unix_sec, int32_t nsec = 0, int32_t offset_sec = 0) { return Time{unix_sec, nsec, offset_sec}; }

TEST(RFC3339Test, FormatAndParseBack) {
  struct Case {
    Time t;
    std::string_view text;
  };
  // nsec counts forward from unix_sec even before 1970: -1 s and 500,000,000 ns is half a second
  // before the epoch, 23:59:59.5. The offset moves only the printed clock: 22:13:20 plus 5 h 30
  // min is 03:43:20 on the next day.
  const Case cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {At(0), "1970-01-01T00:00:00Z"},
      {At(1'700'000'000, 250'000'000), "2023-11-14T22:13:20.25Z"},
      {At(1'700'000'000, 1), "2023-11-14T22:13:20.000000001Z"},
      {At(1'700'000'000, 123'456'789), "2023-11-14T22:13:20.123456789Z"},
      {At(1'700'000'000, 0, 5 * 3600 + 1800), "2023-11-15T03:43:20+05:30"},
      {At(1'700'000'000, 500'000'000, -7 * 3600), "2023-11-14T15:13:20.5-07:00"},
      {At(1'709'208'000), "2024-02-29T12:00:00Z"},
      {At(-1, 500'000'000), "1969-12-31T23:59:59.5Z"},
      {At(253'402'300'799, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      {At(951'782'400), "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().Message();
    // == compares offset_sec too, so the parser must keep the written offset and not only the
    // instant.
    EXPECT_EQ(*back, c.t) << c.text;
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(RFC3339Test, ParseNormalisesAndTruncates) {
  // Extra fraction digits beyond nanoseconds are dropped, not rounded.
  auto t = ParseRFC3339("2023-11-14T22:13:20.1234567899Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->nsec, 123'456'789);
  // A zero offset written as +00:00 is the same as Z.
  auto plus = ParseRFC3339("2023-11-14T22:13:20+00:00");
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ(FormatRFC3339(*plus), "2023-11-14T22:13:20Z");
  // Same instant, different offsets.
  auto a = ParseRFC3339("2023-11-15T03:43:20+05:30");
  auto b = ParseRFC3339("2023-11-14T22:13:20Z");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_FALSE(*a == *b);
  EXPECT_EQ(FormatRFC3339(a->UTC()), "2023-11-14T22:13:20Z");
}

TEST(RFC3339Test, ParseRejects) {
  // 2023 is no leap year, April has 30 days, and second 60 is refused although RFC 3339 allows it
  // for leap seconds. A dot needs at least one digit after it, and a sign does not count as one of
  // the four year digits.
  const std::string_view bad[] = {
      "",
      "2023-11-14",
      "2023-11-14T22:13:20",
      "2023-11-14 22:13:20Z",
      "2023-11-14t22:13:20Z",
      "2023-11-14T22:13:20z",
      "2023-02-29T00:00:00Z",
      "2023-04-31T00:00:00Z",
      "2023-13-01T00:00:00Z",
      "2023-11-14T24:00:00Z",
      "2023-11-14T22:60:00Z",
      "2023-11-14T22:13:60Z",
      "2023-11-14T22:13:20+0530",
      "2023-11-14T22:13:20+24:00",
      "2023-11-14T22:13:20.Z",
      "2023-11-14T22:13:20ZZ",
      "2023-1-14T22:13:20Z",
      "+023-11-14T22:13:20Z",
  };
  for (std::string_view text : bad) {
    auto t = ParseRFC3339(text);
    EXPECT_FALSE(t.has_value()) << text;
  }
  EXPECT_EQ(ParseRFC3339("x").error().Message(), R"(parsing time "x": not an RFC 3339 time)");
}

TEST(TimeTest, Arithmetic) {
  Time t = At(10, 900'000'000);
  EXPECT_EQ(t.Add(std::chrono::milliseconds(200)), At(11, 100'000'000));
  EXPECT_EQ(t.Add(std::chrono::milliseconds(-950)), At(9, 950'000'000));
  // 10.9 s - 20 s is -9.1 s, held as -10 s plus 900,000,000 ns because nsec stays non-negative.
  EXPECT_EQ(t.Add(-std::chrono::seconds(20)), At(-10, 900'000'000));
  EXPECT_EQ(At(11, 100'000'000).Sub(t), std::chrono::milliseconds(200));
  EXPECT_EQ(t.Sub(At(11, 100'000'000)), std::chrono::milliseconds(-200));
  // Differences too large for a Duration saturate.
  EXPECT_EQ(At(253'402'300'799).Sub(Time{}).count(), kMax);
  // The two instants lie 315,537,897,599 s apart, some 9,999 years against the 292 a Duration can
  // hold.
  EXPECT_EQ(Time{}.Sub(At(253'402'300'799)).count(), kMin);
  EXPECT_TRUE(t.Before(At(11)));
  EXPECT_TRUE(At(11).After(t));
  // Offsets travel with Add.
  EXPECT_EQ(At(0, 0, 3600).Add(std::chrono::seconds(1)).offset_sec, 3600);
}

TEST(TimeTest, UnixNanoAndSystemClockConversions) {
  // -1,500,000,000 ns has to split into -2 s and 500,000,000 ns; plain division, which rounds
  // toward zero, would leave a negative nsec.
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{1'700'000'000'123'456'789}, int64_t{-1'500'000'000}}) {
    Time t = Time::FromUnixNano(ns);
    EXPECT_GE(t.nsec, 0);
    EXPECT_LT(t.nsec, 1'000'000'000);
    EXPECT_EQ(t.UnixNano(), ns);
    EXPECT_EQ(Time::FromSys(t.ToSys()), t);
  }
  EXPECT_EQ(Time::FromUnixNano(-1), At(-1, 999'999'999));
  EXPECT_EQ(Time::FromSys(std::chrono::system_clock::time_point{}, 3600), At(0, 0, 3600));
}

TEST(TimeTest, SystemClockIsNowAndSleepHonoursContext) {
  Time before = Time::FromSys(std::chrono::system_clock::now());
  Time now = Now();
  EXPECT_FALSE(now.Before(before));
  EXPECT_EQ(now.offset_sec, 0);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The context is cancelled beforehand, so the hour is not waited out; a Sleep that ignored ctx
  // would hang the test here.
  auto st = SystemClock().Sleep(ctx, std::chrono::hours(1));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), Canceled()));
}

}  // namespace
}  // namespace vorn::base
