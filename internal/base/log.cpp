/*
 * Turns a message and its attributes into one line of key=value text or JSON and hands it to a
 * sink. Log drops records below the minimum level, reads the clock, builds the whole line in a
 * local string and only then takes the lock for the sink call. Copies of a logger share one state
 * block, including that lock. By default the time comes from the system clock and the line goes to
 * standard error.
 */
#include "internal/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/quote.h"

namespace vorn::base {

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

namespace {

// Whether a text value must be quoted to stay one readable token.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash alone does not force quoting, so C:\x stays bare.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    auto [r, size] = DecodeRune(s.substr(i));
    // Invalid bytes and a genuine U+FFFD are both quoted here; the JSON form tells them apart by
    // size.
    if (r == U'\uFFFD' || !IsPrintRune(r)) return true;
    i += size;
  }
  return false;
}

void AppendTextToken(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += GoQuote(s);
  } else {
    out += s;
  }
}

// A JSON string: controls escaped, invalid UTF-8 as U+FFFD, and U+2028 and
// U+2029 escaped so the line stays safe to embed in script.
void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20) {
            out += fmt::format("\\u{:04x}", b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    auto [r, size] = DecodeRune(s.substr(i));
    // Size 1 means a byte that did not decode; a real U+FFFD takes three bytes and is copied as it
    // is.
    if (r == U'\uFFFD' && size == 1) {
      out += "\\ufffd";
    } else if (r == U'\u2028' || r == U'\u2029') {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil ToCivil(int64_t local_sec) {
  using namespace std::chrono;
  int64_t days = local_sec / 86400;
  int64_t rem = local_sec % 86400;
  // Division truncates toward zero, so times before 1970 need a step back: -1 gives day 0 and rem
  // -1, corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60)};
}

// RFC 3339 with the fraction as asked: three digits always (text), or every
// digit up to the last non-zero one (JSON).
std::string FormatLogTime(const Time& t, bool millis) {
  // Adding the offset first makes the UTC calendar arithmetic yield local fields.
  const Civil c = ToCivil(t.unix_sec + t.offset_sec);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                                c.second);
  if (millis) {
    // Cuts rather than rounds, so 999999999 ns shows as .999 and never spills into the next
    // second.
    out += fmt::format(".{:03}", t.nsec / 1000000);
  } else if (t.nsec != 0) {
    // Padding to nine digits keeps leading zeros before the trailing ones go: 120450000 becomes
    // .12045. The non-zero check guarantees that the trimming stops at a digit.
    std::string frac = fmt::format("{:09}", t.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset_sec == 0) return out + "Z";
  // The sign is taken off before dividing: -16200 gives 4 and 30, written "-04:30".
  const int32_t off = t.offset_sec < 0 ? -t.offset_sec : t.offset_sec;
  return out + fmt::format("{}{:02}:{:02}", t.offset_sec < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

Time LocalNow() {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  Time t;
  t.unix_sec = ns / 1000000000;
  t.nsec = static_cast<int32_t>(ns % 1000000000);
  // Keeps nsec within 0 to 999999999 for clocks before 1970: -1 ns becomes second -1 with nsec
  // 999999999.
  if (t.nsec < 0) {
    t.nsec += 1000000000;
    --t.unix_sec;
  }
  const time_t secs = static_cast<time_t>(t.unix_sec);
  struct tm local {};
  if (localtime_r(&secs, &local) != nullptr) t.offset_sec = static_cast<int32_t>(local.tm_gmtoff);
  return t;
}

// A write may accept only part of the record, so the loop sends the remainder. Interrupted calls
// are retried; any other failure drops what is left.
void WriteStderr(std::string_view record) {
  while (!record.empty()) {
    ssize_t n = ::write(STDERR_FILENO, record.data(), record.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing log
    record.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LogValue::Text() const {
  switch (kind_) {
    case Kind::kString: return str_;
    case Kind::kInt: return std::to_string(int_);
    case Kind::kUint: return std::to_string(uint_);
    case Kind::kBool: return int_ ? "true" : "false";
    case Kind::kDuration: return FormatDuration(Duration(int_));
    case Kind::kNil: return "<nil>";
    // Items are joined without quotes of their own; AppendText then quotes the list as a whole,
    // since its blanks require it.
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < list_.size(); ++i) {
        if (i > 0) out += ' ';
        out += list_[i].Text();
      }
      return out + "]";
    }
  }
  return "";
}

void LogValue::AppendText(std::string& out) const { AppendTextToken(out, Text()); }

void LogValue::AppendJSON(std::string& out) const {
  switch (kind_) {
    case Kind::kString: AppendJSONString(out, str_); return;
    case Kind::kInt:
    case Kind::kDuration: out += std::to_string(int_); return;
    case Kind::kUint: out += std::to_string(uint_); return;
    case Kind::kBool: out += int_ ? "true" : "false"; return;
    case Kind::kNil: out += "null"; return;
    case Kind::kList:
      out += '[';
      for (size_t i = 0; i < list_.size(); ++i) {
        if (i > 0) out += ',';
        list_[i].AppendJSON(out);
      }
      out += ']';
      return;
  }
}

// Filled by position in the Logger constructor, so the field order must match the arguments there.
struct Logger::Impl {
  LogFormat format;
  LogLevel min_level;
  Sink sink;
  Now now;
  std::mutex mu;  // one record reaches the sink at a time
};

Logger::Logger() : Logger(LogFormat::kText, LogLevel::kInfo) {}

Logger::Logger(LogFormat format, LogLevel min_level, Sink sink, Now now)
    : impl_(std::make_shared<Impl>(format, min_level, sink ? std::move(sink) : Sink(WriteStderr),
                                   now ? std::move(now) : Now(LocalNow))) {}

bool Logger::Enabled(LogLevel level) const { return static_cast<int>(level) >= static_cast<int>(impl_->min_level); }

void Logger::Log(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) const {
  if (!Enabled(level)) return;
  // The clock is read outside the lock: a custom one may be called from several threads at once,
  // and records can reach the sink slightly out of time order.
  const Time now = impl_->now();
  std::string rec;
  if (impl_->format == LogFormat::kJSON) {
    rec = "{\"time\":\"" + FormatLogTime(now, false) + "\",\"level\":\"" + std::string(LevelName(level)) +
          "\",\"msg\":";
    AppendJSONString(rec, msg);
    for (const LogAttr& a : attrs) {
      rec += ',';
      AppendJSONString(rec, a.key);
      rec += ':';
      a.value.AppendJSON(rec);
    }
    rec += "}\n";
  } else {
    rec = "time=" + FormatLogTime(now, true) + " level=" + std::string(LevelName(level)) + " msg=";
    AppendTextToken(rec, msg);
    for (const LogAttr& a : attrs) {
      rec += ' ';
      AppendTextToken(rec, a.key);
      rec += '=';
      a.value.AppendText(rec);
    }
    rec += '\n';
  }
  // Formatting is already done, so threads wait only for the sink. A sink must not log through the
  // same logger, because this mutex is not recursive.
  std::lock_guard lock(impl_->mu);
  impl_->sink(rec);
}

}  // namespace vorn::base
