// Wall-clock times with an offset, Go-style durations and injectable clocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/event.h"

namespace vorn::base {

class Context;

using Duration = std::chrono::nanoseconds;
using std::chrono_literals::operator""ns;
using std::chrono_literals::operator""us;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""min;
using std::chrono_literals::operator""h;

// Parses Go's duration text: "1h30m", "2.5s", "90m", "-1s", "0"; units ns, us,
// µs (and μs), ms, s, m, h. Errors read `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view text);
// Go's form: "2m0s", "15s", "1h0m0s", "1.5s", "100ms", "0s".
std::string FormatDuration(Duration d);

// An instant with the UTC offset it is shown in. The default value is the zero
// time, 0001-01-01T00:00:00Z.
struct Time {
  int64_t unix_sec = kZeroUnix;   // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;               // 0..999,999,999
  int32_t offset_sec = 0;         // offset from UTC the time is shown in

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }
  static Time FromSys(std::chrono::system_clock::time_point tp, int32_t offset_sec = 0);
  static Time FromUnixNano(int64_t ns);
  std::chrono::system_clock::time_point ToSys() const;
  int64_t UnixNano() const;
  Time UTC() const { Time t = *this; t.offset_sec = 0; return t; }
  Time Add(Duration d) const;
  Duration Sub(const Time& earlier) const;

  // Same instant (offset ignored).
  bool Equal(const Time& o) const { return unix_sec == o.unix_sec && nsec == o.nsec; }
  bool Before(const Time& o) const { return unix_sec < o.unix_sec || (unix_sec == o.unix_sec && nsec < o.nsec); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Field-wise equality (instant and offset), what deep comparison of records wants.
  bool operator==(const Time& o) const = default;
};

// RFC 3339 with fractional seconds only when non-zero (trailing zeros trimmed),
// in the time's own offset ("Z" for zero offset).
std::string FormatRFC3339(const Time& t);
// Accepts RFC 3339 with or without fractional seconds, "Z" or "+hh:mm".
Result<Time> ParseRFC3339(std::string_view text);

// Time sources, injectable for tests.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock now, in UTC.
  virtual Time Now() const = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;
  // Sleeps for d or until ctx ends; returns ctx's error when it ended first.
  virtual Status Sleep(const Context& ctx, Duration d) const = 0;
  // Waits until one of events closes or Monotonic() reaches deadline.
  // Returns the index of a closed event (the lowest when several are), or
  // nothing when the deadline came first. The waiting form of timers and
  // tickers that must also wake for other events.
  virtual std::optional<size_t> WaitUntil(std::span<const Event> events,
                                          std::chrono::steady_clock::time_point deadline) const = 0;
};

// The machine's real clocks.
const Clock& SystemClock();
// Shorthand for SystemClock().Now().
Time Now();

}  // namespace vorn::base
