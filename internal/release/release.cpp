/*
 * Turns version texts into three numbers, orders them and works out the next release. Parse is the
 * only reader of text: Latest runs it over the tags, NextVersion bumps what Latest finds, and
 * Resolve chooses between a bump and an explicit version. The functions keep no state and report
 * bad input through their return value.
 */
#include "internal/release/release.h"

#include <limits>

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace vorn::release {
namespace {

// A run of decimal digits without leading zeros and strictly below the
// 64-bit maximum: Next adds one to a number and must not overflow.
std::optional<int64_t> Number(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    int64_t digit = c - '0';
    // Tests before multiplying, so n * 10 + digit cannot overflow. With n = 922337203685477580 a
    // digit 8 gives the limit 922337203685477579 and is refused; a digit 7 passes, makes exactly
    // kMax and is refused after the loop.
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n == kMax) return std::nullopt;
  return n;
}

}  // namespace

std::string Version::String() const { return fmt::format("{}.{}.{}", Major, Minor, Build); }

std::string Version::Tag() const { return "v" + String(); }

bool Version::Less(const Version& o) const {
  if (Major != o.Major) return Major < o.Major;
  if (Minor != o.Minor) return Minor < o.Minor;
  return Build < o.Build;
}

Version Version::Next(std::string_view bump) const {
  if (bump == "major") return {Major + 1, 0, 0};
  if (bump == "minor") return {Major, Minor + 1, 0};
  return {Major, Minor, Build + 1};
}

bool ValidBump(std::string_view text) { return text == "build" || text == "minor" || text == "major"; }

std::optional<Version> Parse(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  int64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto n = Number(text.substr(0, dot));
    if (!n) return std::nullopt;
    parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::optional<Version> Latest(const std::vector<std::string>& tags) {
  std::optional<Version> best;
  for (const std::string& tag : tags) {
    std::string_view t = base::TrimSpace(tag);
    // Parse also accepts a text without "v", so the prefix has to be checked here.
    if (!t.starts_with('v')) continue;
    auto v = Parse(t);
    if (v && (!best || best->Less(*v))) best = v;
  }
  return best;
}

Version NextVersion(const std::vector<std::string>& tags, std::string_view bump) {
  auto latest = Latest(tags);
  return latest ? latest->Next(bump) : kFirst;
}

base::Result<Version> Resolve(const std::vector<std::string>& tags, std::string_view text) {
  // Next takes an unknown word as "build", so only "" and the exact bump words may reach it;
  // "Minor" goes on to Parse and fails.
  if (text.empty() || ValidBump(text)) return NextVersion(tags, text);
  auto v = Parse(text);
  if (!v)
    return base::Failf("{} is neither a bump (build, minor, major) nor a version like 0.41.1", base::GoQuote(text));
  if (auto latest = Latest(tags); latest && !latest->Less(*v)) {
    return base::Failf("{} is not newer than the latest release {}", v->String(), latest->String());
  }
  return *v;
}

}  // namespace vorn::release
