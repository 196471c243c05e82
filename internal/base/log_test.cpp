/*
 * Checks the logger's exact output by capturing records in memory under a fixed clock. Each test
 * builds a Captured, logs through it and compares the stored lines. The cases cover quoting, JSON
 * escaping, time formatting, level filtering and use from several threads.
 */
#include "internal/base/log.h"

#include <thread>

#include <gtest/gtest.h>

namespace vorn::base {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T10:00:00.120450Z shown at +02:00.
Time FixedTime() {
  Time t;
  t.unix_sec = 1714557600;
  t.nsec = 120450000;
  t.offset_sec = 7200;
  return t;
}

// The sink holds this, so a Captured must stay where it was built; a copy's logger would still
// append to the original's records. Logger copies must not log after it is gone.
struct Captured {
  std::vector<std::string> records;
  Logger logger;
  explicit Captured(LogFormat format, LogLevel level = LogLevel::kInfo, Time at = FixedTime())
      : logger(format, level, [this](std::string_view r) { records.emplace_back(r); }, [at] { return at; }) {}
};

TEST(LogTest, TextRecordsQuoteOnlyWhatNeedsIt) {
  Captured c(LogFormat::kText);
  const std::vector<std::string> loops = {"chats", "load"};
  c.logger.Info("command received", {{"job", "job_a"},
                                     {"seq", 3},
                                     {"n", uint64_t{18446744073709551615u}},
                                     {"ok", true},
                                     {"waited", 10s},
                                     {"err", Error("push failed: \"x\"")},
                                     {"none", Ok()},
                                     {"loops", loops},
                                     {"empty", ""},
                                     {"eq", "a=b"},
                                     {"nl", "a\nb"},
                                     {"utf", "café"},
                                     {"bad", "\xff"},
                                     {"path", "C:\\x"}});
  ASSERT_EQ(c.records.size(), 1u);
  // The 120450000 ns are cut to .120, and the +02:00 offset turns 10:00 into 12:00. The list is
  // quoted for its blank, while the path's lone backslash leaves it bare.
  EXPECT_EQ(c.records[0],
            "time=2024-05-01T12:00:00.120+02:00 level=INFO msg=\"command received\" job=job_a seq=3 "
            "n=18446744073709551615 ok=true waited=10s err=\"push failed: \\\"x\\\"\" none=<nil> "
            "loops=\"[chats load]\" empty=\"\" eq=\"a=b\" nl=\"a\\nb\" utf=café bad=\"\\xff\" path=C:\\x\n");
}

TEST(LogTest, JSONRecords) {
  Captured c(LogFormat::kJSON);
  c.logger.Warn("exiting", {{"loops", std::vector<std::string>{"a\"b"}},
                            {"pids", std::vector<int>{1, 2}},
                            {"waited", 1500ms},
                            {"err", Error("bad\tline\x01")},
                            {"none", Ok()},
                            {"odd", "\xff\xe2\x80\xa8<&>"}});
  ASSERT_EQ(c.records.size(), 1u);
  EXPECT_EQ(c.records[0],
            "{\"time\":\"2024-05-01T12:00:00.12045+02:00\",\"level\":\"WARN\",\"msg\":\"exiting\","
            "\"loops\":[\"a\\\"b\"],\"pids\":[1,2],\"waited\":1500000000,\"err\":\"bad\\tline\\u0001\","
            "\"none\":null,\"odd\":\"\\ufffd\\u2028<&>\"}\n");
}

TEST(LogTest, TimesInBothForms) {
  // The second case is one nanosecond before the epoch. With the offset, the local second is
  // -16201, which wraps to 70199 of the previous day, or 19:29:59.
  const std::tuple<Time, std::string, std::string> cases[] = {
      {Time{0, 0, 0}, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
      {Time{-1, 999999999, -16200}, "1969-12-31T19:29:59.999-04:30", "1969-12-31T19:29:59.999999999-04:30"},
  };
  for (const auto& [at, text, json] : cases) {
    Captured t(LogFormat::kText, LogLevel::kInfo, at);
    t.logger.Info("x");
    EXPECT_EQ(t.records.at(0), "time=" + text + " level=INFO msg=x\n");
    Captured j(LogFormat::kJSON, LogLevel::kInfo, at);
    j.logger.Info("x");
    EXPECT_EQ(j.records.at(0), "{\"time\":\"" + json + "\",\"level\":\"INFO\",\"msg\":\"x\"}\n");
  }
}

TEST(LogTest, LevelsBelowTheMinimumAreDropped) {
  Captured info(LogFormat::kText);
  info.logger.Debug("hidden");
  info.logger.Info("i");
  info.logger.Warn("w");
  info.logger.Error("e");
  // Info itself passes because the minimum is inclusive; only the Debug call is dropped.
  ASSERT_EQ(info.records.size(), 3u);
  EXPECT_NE(info.records[0].find("level=INFO"), std::string::npos);
  EXPECT_NE(info.records[1].find("level=WARN"), std::string::npos);
  EXPECT_NE(info.records[2].find("level=ERROR"), std::string::npos);

  Captured debug(LogFormat::kText, LogLevel::kDebug);
  debug.logger.Debug("shown");
  ASSERT_EQ(debug.records.size(), 1u);
  EXPECT_NE(debug.records[0].find("level=DEBUG msg=shown"), std::string::npos);
}

TEST(LogTest, CopiesShareOneSinkAndRecordsNeverInterleave) {
  Captured c(LogFormat::kText);
  Logger copy = c.logger;
  {
    // The inner scope matters: each jthread joins on destruction, so all writers have finished
    // before the records are read without a lock.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      // w is captured by value because the loop changes it while earlier threads still run.
      writers.emplace_back([&, w] {
        const Logger& l = w % 2 ? copy : c.logger;
        for (int i = 0; i < 200; ++i) l.Info("tick", {{"w", w}, {"i", i}});
      });
    }
  }
  // Four writers with 200 records each make 800, so none was lost.
  ASSERT_EQ(c.records.size(), 800u);
  // The first newline being the last character shows that each sink call held exactly one whole
  // record.
  for (const auto& r : c.records) EXPECT_EQ(r.find('\n'), r.size() - 1);
}

}  // namespace
}  // namespace vorn::base
