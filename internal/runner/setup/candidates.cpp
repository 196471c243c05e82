/*
 * Proposes project names for folders and reads the user's numbered choice among rows. Candidates
 * cleans and sorts the paths, counts their base names, and then hands out names in path order,
 * passing each through SafeName and numbering it while it is taken. ParseSelection turns an answer
 * into zero-based row indexes or an error. The functions keep no state between calls.
 */
#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/setup/setup.h"

namespace vorn::setup {
namespace {

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Parent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool Kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The length of the well-formed UTF-8 sequence at the start of s, or 1 for
// a byte that does not begin one.
size_t CodePointLength(std::string_view s) {
  // s must not be empty; SafeName calls this only while text remains.
  const auto b = static_cast<unsigned char>(s[0]);
  // The lead byte gives the length. Continuation bytes, 0xC0 and 0xC1 fall through to 1, while
  // 0xF5 and above land in the three-byte branch and are sent back to 1 by the next line.
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 1;
  if (b >= 0xF5 || n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  // Overlong three- and four-byte forms, surrogates and code points past
  // U+10FFFF are not well formed.
  const auto c1 = static_cast<unsigned char>(n > 1 ? s[1] : 0);
  if ((b == 0xE0 && c1 < 0xA0) || (b == 0xED && c1 >= 0xA0) || (b == 0xF0 && c1 < 0x90) || (b == 0xF4 && c1 >= 0x90)) {
    return 1;
  }
  return n;
}

}  // namespace

std::string SafeName(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    if (Kept(static_cast<unsigned char>(text[0]))) {
      out += text[0];
      text.remove_prefix(1);
      continue;
    }
    // One dash per code point, and at least one byte is consumed each time, so the loop ends on
    // malformed input too.
    out += '-';
    text.remove_prefix(CodePointLength(text));
  }
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::vector<Repo> Candidates(const std::vector<std::string>& paths, const std::vector<std::string>& taken) {
  std::vector<std::string> cleaned;
  for (const std::string& p : paths) {
    std::string c = paths::Clean(p);
    // Duplicates go before the counting below; otherwise one folder given twice would look like a
    // repeated base name and get its parent's name in front.
    if (std::ranges::find(cleaned, c) == cleaned.end()) cleaned.push_back(std::move(c));
  }
  // Numbers are handed out in this order, so the names do not depend on the order the paths came
  // in.
  std::ranges::sort(cleaned);
  // The keys are views into the strings of cleaned, which must not change from here on.
  std::map<std::string_view, int> bases;
  for (const std::string& p : cleaned) ++bases[BaseName(p)];

  std::set<std::string> used(taken.begin(), taken.end());
  std::vector<Repo> out;
  for (const std::string& p : cleaned) {
    const std::string_view base = BaseName(p);
    // For "/app" the parent is empty and this gives "-app"; SafeName then trims the dash.
    const std::string proposed = bases[base] > 1 ? fmt::format("{}-{}", BaseName(Parent(p)), base) : std::string(base);
    // Uniqueness is decided on the safe names, which are what the allowlist
    // keys on.
    const std::string safe = SafeName(proposed);
    std::string name = safe;
    // The number is added to safe, not to the last attempt: with "web" and "web-2" taken, the
    // result is "web-3", not "web-2-3". An empty name skips both the loop and the set.
    for (int i = 2; !name.empty() && used.contains(name); ++i) name = fmt::format("{}-{}", safe, i);
    if (!name.empty()) used.insert(name);
    out.push_back({.Name = std::move(name), .Path = p});
  }
  return out;
}

base::Result<std::vector<size_t>> ParseSelection(std::string_view answer, size_t n) {
  const std::string a = base::AsciiLower(base::TrimSpace(answer));
  std::vector<size_t> rows;
  if (a.empty() || a == "none") return rows;
  if (a == "all") {
    for (size_t i = 0; i < n; ++i) rows.push_back(i);
    return rows;
  }
  std::string_view rest = a;
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \t,");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::string_view piece = rest.substr(0, rest.find_first_of(" \t,"));
    rest.remove_prefix(piece.size());
    std::string_view digits = piece;
    if (digits.starts_with('+')) digits.remove_prefix(1);  // from_chars takes "-" but not "+"
    long long v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // from_chars stops at the first character it cannot use, so "1.5" parses as 1 with end short
    // of the piece; a number too large for long long sets ec.
    const bool whole = ec == std::errc() && end == digits.data() + digits.size();
    // v < 1 is tested first, so the cast to unsigned never sees a negative number.
    if (!whole || v < 1 || static_cast<unsigned long long>(v) > n) {
      return base::Failf("{} is not one of 1\u2013{}", base::GoQuote(piece), n);
    }
    if (std::ranges::find(rows, static_cast<size_t>(v - 1)) == rows.end()) rows.push_back(static_cast<size_t>(v - 1));
  }
  return rows;
}

}  // namespace vorn::setup
