// The structured logger: one record per happening, a lower-case message and
// key/value attributes, as key=value text or as JSON lines.
//
//   log.Info("command received", {{"job", job_id}, {"seq", seq}, {"err", err}});
//   text: time=2024-05-01T10:00:00.000+02:00 level=INFO msg="command received" job=job_a seq=3 err="boom"
//   json: {"time":"2024-05-01T10:00:00+02:00","level":"INFO","msg":"command received","job":"job_a",...}
//
// Text values are written bare unless they are empty or hold a blank, '=',
// '"', a control or a non-printable character; then they are quoted with
// Go's %q. Text times have exactly three fraction digits; JSON times keep
// every non-zero fraction digit. Durations read "1m30s" in text and are
// nanoseconds in JSON; errors are their message; an ok Status is "<nil>"
// (null in JSON); lists read "[a b]" in text and are arrays in JSON.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vorn::base {

enum class LogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
enum class LogFormat { kText, kJSON };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(LogLevel level);

class LogValue {
 public:
  LogValue(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}
  LogValue(std::string_view s) : kind_(Kind::kString), str_(s) {}
  LogValue(const std::string& s) : kind_(Kind::kString), str_(s) {}
  LogValue(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  LogValue(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      int_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      uint_ = static_cast<uint64_t>(v);
    }
  }
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration), int_(std::chrono::duration_cast<Duration>(d).count()) {}
  LogValue(const Error& err) : kind_(Kind::kString), str_(err.Message()) {}
  // An ok status is "no error": "<nil>" in text, null in JSON.
  LogValue(const Status& st) : kind_(st ? Kind::kNil : Kind::kString), str_(st ? "" : st.error().Message()) {}
  template <class T>
    requires std::constructible_from<LogValue, const T&>
  LogValue(const std::vector<T>& items) : kind_(Kind::kList) {
    for (const T& item : items) list_.emplace_back(item);
  }

  void AppendText(std::string& out) const;
  void AppendJSON(std::string& out) const;

 private:
  enum class Kind { kString, kInt, kUint, kBool, kDuration, kNil, kList };
  // The value's plain text, before any quoting.
  std::string Text() const;

  Kind kind_;
  std::string str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  std::vector<LogValue> list_;
};

struct LogAttr {
  std::string_view key;
  LogValue value;
};

// Thread-safe; copies share the sink and write one record at a time, each
// with a single call of the sink (on standard error: a single write).
class Logger {
 public:
  // Receives one whole record, newline included.
  using Sink = std::function<void(std::string_view record)>;
  // The time stamped on each record.
  using Now = std::function<Time()>;

  // Text records at Info and above to standard error.
  Logger();
  // A null sink writes to standard error; a null now uses the system clock
  // in the local time zone.
  Logger(LogFormat format, LogLevel min_level, Sink sink = nullptr, Now now = nullptr);

  bool Enabled(LogLevel level) const;
  void Log(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) const;

  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kDebug, msg, {attrs.begin(), attrs.size()});
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kInfo, msg, {attrs.begin(), attrs.size()});
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kWarn, msg, {attrs.begin(), attrs.size()});
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kError, msg, {attrs.begin(), attrs.size()});
  }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorn::base
