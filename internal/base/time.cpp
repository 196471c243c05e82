/*
 * Parses and prints durations and RFC 3339 times, does the arithmetic on Time, and provides the
 * system clock. A Time is whole seconds since the Unix epoch plus nsec from 0 to 999,999,999, with
 * the zone offset kept beside them for display. Floor division keeps nsec non-negative before
 * 1970, and sums that may not fit 64 bits go through 128-bit integers. Parsers return an error
 * quoting the input instead of a partial value.
 */
#include "internal/base/time.h"

#include <limits>

#include "internal/base/context.h"

namespace vorn::base {
namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;
constexpr uint64_t kSignBit = uint64_t{1} << 63;

// Floor division and the matching non-negative remainder.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// For a = -1 and b = 1,000,000,000 the quotient is -1 and the remainder 999,999,999, where plain %
// would give -1.
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// ---------------------------------------------------------------------------
// Durations

// Quotes text the way duration errors show it: ASCII as is (with `"` and `\`
// escaped), every other byte, and every control byte, as \xNN.
std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying, so x * 10 cannot wrap. Exactly 2^63 is let through, because the
    // most negative duration has that magnitude.
    if (x > kSignBit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kSignBit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; past what fits it stops gaining precision.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Digits beyond the precision are still consumed, so that the unit is what comes next in s.
    if (overflow) continue;
    if (x > (kSignBit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kSignBit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Microseconds may be written with "u", the micro sign U+00B5 or the Greek letter U+03BC. 0 means
// an unknown unit, which ParseDuration turns into an error before dividing by it.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60 * uint64_t{1'000'000'000};
  if (u == "h") return 3600 * uint64_t{1'000'000'000};
  return 0;
}

// Writes v's last prec digits as a fraction, trailing zeros (and a bare point)
// left out; returns v with those digits removed.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits come out lowest first, and zeros are skipped until one is not zero: 1500 with prec 3
    // gives ".5" and returns 1.
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

// ---------------------------------------------------------------------------
// Civil dates

std::chrono::year_month_day CivilDay(int64_t local_sec, int64_t& sec_of_day) {
  // Rounding down puts times before 1970 on the right day: -1 gives day -1 and second 86399, that
  // is 23:59:59 on 31 December 1969.
  int64_t days = FloorDiv(local_sec, 86400);
  sec_of_day = local_sec - days * 86400;
  return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{days}}};
}

void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  // The width is a minimum: 7 becomes "07" at width 2, and a longer number is written in full.
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// Parses exactly the digits of s as a number in [lo, hi].
bool ParseField(std::string_view s, int lo, int hi, int& out) {
  // The caller's slice fixes how many digits there are; the slices taken in ParseRFC3339 have at
  // most four, so x cannot overflow.
  int x = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    x = x * 10 + (c - '0');
  }
  if (x < lo || x > hi) return false;
  out = x;
  return true;
}

}  // namespace

// Reads pairs of number and unit from left to right and adds them up as unsigned nanoseconds,
// applying the sign at the end. "1h30m" is 3,600 s plus 1,800 s, so 5,400,000,000,000 ns.
Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Failf("time: invalid duration {}", QuoteForError(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero alone needs no unit, with or without a sign; "5" fails further down for lack of one.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    // "1.s" and ".5s" both have a digit on one side of the point; ".s" has none and is refused.
    if (!pre && !post) return invalid();

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Failf("time: missing unit in duration {}", QuoteForError(orig));
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Failf("time: unknown unit {} in duration {}", QuoteForError(unit_text), QuoteForError(orig));
    }
    // Dividing the limit tests the product before it is made, as v * unit could wrap.
    if (v > kSignBit / unit) return invalid();
    v *= unit;
    // For "1.5h" v is already one hour, f is 5 and scale 10, so 5 * (3,600 s / 10) adds 1,800 s.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kSignBit) return invalid();
    }
    total += v;
    if (total > kSignBit) return invalid();
  }
  // A total of 2^63 is valid only here: the unsigned negation leaves its bits as they are, and the
  // cast gives the smallest int64_t.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kSignBit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

// Builds the text from right to left, each part inserted before the last. For 90.5 s it goes "s",
// ".5s", "30.5s", "m30.5s", "1m30.5s". Below one second a single smaller unit is used instead, so
// 1,500 ns gives "1.5µs".
std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Two's complement negation keeps the most negative value representable.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < static_cast<uint64_t>(kNanosPerSec)) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1'000) {
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

// ---------------------------------------------------------------------------
// Time

Time Time::FromSys(std::chrono::system_clock::time_point tp, int32_t offset_sec) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t = FromUnixNano(ns);
  t.offset_sec = offset_sec;
  return t;
}

Time Time::FromUnixNano(int64_t ns) {
  Time t;
  // Both halves round the same way, so -1 ns becomes second -1 with nsec 999,999,999.
  t.unix_sec = FloorDiv(ns, kNanosPerSec);
  t.nsec = static_cast<int32_t>(FloorMod(ns, kNanosPerSec));
  t.offset_sec = 0;
  return t;
}

int64_t Time::UnixNano() const {
  // Outside about 1678..2262 the result wraps, as the nanosecond count can't hold it.
  return static_cast<int64_t>(static_cast<uint64_t>(unix_sec) * kNanosPerSec + static_cast<uint64_t>(nsec));
}

std::chrono::system_clock::time_point Time::ToSys() const {
  using Rep = std::chrono::system_clock::duration;
  // Seconds times a billion can exceed 64 bits, so the product is held in 128 until it has been
  // clamped.
  __int128 ns = static_cast<__int128>(unix_sec) * kNanosPerSec + nsec;
  // Express in the system clock's own unit, saturating outside its range.
  constexpr __int128 per_tick = kNanosPerSec / Rep::period::den * Rep::period::num;
  __int128 ticks = ns / (per_tick > 0 ? per_tick : 1);
  constexpr auto lo = std::numeric_limits<Rep::rep>::min();
  constexpr auto hi = std::numeric_limits<Rep::rep>::max();
  if (ticks < lo) ticks = lo;
  if (ticks > hi) ticks = hi;
  return std::chrono::system_clock::time_point(Rep(static_cast<Rep::rep>(ticks)));
}

Time Time::Add(Duration d) const {
  int64_t dsec = d.count() / kNanosPerSec;
  // The remainder takes the sign of d, so the sum lies between -999,999,999 and 1,999,999,998 and
  // one carry is enough. Taking 0.3 s from nsec 100,000,000 gives -200,000,000, which becomes
  // 800,000,000 with one second borrowed.
  int64_t nsec_sum = nsec + d.count() % kNanosPerSec;
  if (nsec_sum >= kNanosPerSec) {
    ++dsec;
    nsec_sum -= kNanosPerSec;
  } else if (nsec_sum < 0) {
    --dsec;
    nsec_sum += kNanosPerSec;
  }
  Time t = *this;
  t.unix_sec += dsec;
  t.nsec = static_cast<int32_t>(nsec_sum);
  return t;
}

Duration Time::Sub(const Time& earlier) const {
  // Only the instants count: offset_sec plays no part, so equal moments in different zones differ
  // by zero.
  __int128 ns = (static_cast<__int128>(unix_sec) - earlier.unix_sec) * kNanosPerSec + (nsec - earlier.nsec);
  // Saturates like Go's Time.Sub when the difference does not fit.
  constexpr int64_t lo = std::numeric_limits<int64_t>::min();
  constexpr int64_t hi = std::numeric_limits<int64_t>::max();
  if (ns < lo) return Duration(lo);
  if (ns > hi) return Duration(hi);
  return Duration(static_cast<int64_t>(ns));
}

std::string FormatRFC3339(const Time& t) {
  int64_t sec_of_day = 0;
  // Adding the offset moves the instant to local time, so the date may differ from the UTC date.
  auto ymd = CivilDay(t.unix_sec + t.offset_sec, sec_of_day);
  std::string out;
  out.reserve(35);
  AppendInt(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  AppendInt(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  AppendInt(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  AppendInt(out, sec_of_day / 3600, 2);
  out += ':';
  AppendInt(out, sec_of_day / 60 % 60, 2);
  out += ':';
  AppendInt(out, sec_of_day % 60, 2);
  if (t.nsec != 0) {
    std::string frac = std::to_string(t.nsec);
    // to_string drops leading zeros, which matter in a fraction: 5,000,000 ns is padded to
    // "005000000" and then cut to "005".
    frac.insert(0, 9 - frac.size(), '0');
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (t.offset_sec == 0) {
    out += 'Z';
    return out;
  }
  // An offset of 19,800 s is 330 minutes and prints as "+05:30".
  int zone = t.offset_sec / 60;  // whole minutes; seconds of an offset are not shown
  if (zone < 0) {
    out += '-';
    zone = -zone;
  } else {
    out += '+';
  }
  AppendInt(out, zone / 60, 2);
  out += ':';
  AppendInt(out, zone % 60, 2);
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Failf("parsing time {}: not an RFC 3339 time", QuoteForError(text)); };
  std::string_view s = text;
  // 19 characters reach to the end of the seconds, which makes the fixed positions read below
  // valid.
  if (s.size() < 19) return bad();
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return bad();
  if (!ParseField(s.substr(0, 4), 0, 9999, year) || !ParseField(s.substr(5, 2), 1, 12, month)) return bad();
  using namespace std::chrono;
  // The last day depends on year and month, so those are parsed first: 29 February passes for 2024
  // and fails for 2023.
  unsigned last = static_cast<unsigned>(
      year_month_day_last{std::chrono::year{year}, month_day_last{std::chrono::month{static_cast<unsigned>(month)}}}
          .day());
  if (!ParseField(s.substr(8, 2), 1, static_cast<int>(last), day) || !ParseField(s.substr(11, 2), 0, 23, hour) ||
      !ParseField(s.substr(14, 2), 0, 59, minute) || !ParseField(s.substr(17, 2), 0, 59, second)) {
    return bad();
  }
  s.remove_prefix(19);

  int32_t nsec = 0;
  // A point without a digit after it is left in place, and the zone check below then refuses it.
  if (s.size() >= 2 && s[0] == '.' && IsDigit(s[1])) {
    size_t n = 1;
    int digits = 0;
    for (; n < s.size() && IsDigit(s[n]); ++n) {
      if (digits < 9) {  // digits past nanoseconds are dropped
        nsec = nsec * 10 + (s[n] - '0');
        ++digits;
      }
    }
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and becomes 500,000,000.
    for (; digits < 9; ++digits) nsec *= 10;
    s.remove_prefix(n);
  }

  int32_t offset = 0;
  if (s != "Z") {
    int oh = 0, om = 0;
    // Apart from "Z", the rest must be exactly a sign, two digits, a colon and two digits, so
    // trailing text is an error too.
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return bad();
    if (!ParseField(s.substr(1, 2), 0, 23, oh) || !ParseField(s.substr(4, 2), 0, 59, om)) return bad();
    offset = (oh * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
  }

  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  int64_t days = sys_days{ymd}.time_since_epoch().count();
  Time t;
  // The fields are local time, so the offset is taken off to reach UTC: 12:00+02:00 is stored as
  // 10:00. Keeping the offset lets FormatRFC3339 show the local time again.
  t.unix_sec = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nsec = nsec;
  t.offset_sec = offset;
  return t;
}

// ---------------------------------------------------------------------------
// Clocks

namespace {

// Holds no state and passes each call on to the standard clocks, SleepCtx or WaitAny, so one
// instance can serve the whole program.
class RealClock final : public Clock {
 public:
  Time Now() const override { return Time::FromSys(std::chrono::system_clock::now()); }
  std::chrono::steady_clock::time_point Monotonic() const override { return std::chrono::steady_clock::now(); }
  Status Sleep(const Context& ctx, Duration d) const override { return SleepCtx(ctx, d); }
  std::optional<size_t> WaitUntil(std::span<const Event> events,
                                  std::chrono::steady_clock::time_point deadline) const override {
    return WaitAny(events, deadline);
  }
};

}  // namespace

const Clock& SystemClock() {
  // Created on first use and never deleted, so the reference stays valid even for code that runs
  // while static objects are being destroyed.
  static const RealClock* clock = new RealClock();
  return *clock;
}

Time Now() { return SystemClock().Now(); }

}  // namespace vorn::base
