/*
 * Turns raw terminal output into the lines, sign-in details and failure message shown to the
 * owner. CleanLines is the common base: it strips escapes over the whole text first, then settles
 * each line separately. Summarize runs it once, searches all the lines for an address and a code,
 * and only then cuts and masks what is shown. FailureLine and LastLine clean the output again for
 * themselves. Nothing is kept between calls except compiled patterns.
 */
#include "internal/runner/machinesetup/text.h"

#include <re2/re2.h>

#include "internal/base/strings.h"

namespace vorn::machinesetup {
namespace {

constexpr char kEsc = '\x1b';

// The length of the escape sequence at the start of s (s[0] is ESC), or 0
// when s does not begin one.
size_t EscapeLength(std::string_view s) {
  // A lone ESC at the end of the text starts no sequence; StripANSI keeps it and DropControl
  // removes it later.
  if (s.size() < 2) return 0;
  const auto in = [](char c, int lo, int hi) { return static_cast<unsigned char>(c) >= lo && c <= hi; };
  if (s[1] == '[') {
    // After "ESC [" come parameter bytes, then intermediate bytes, then one final byte. For
    // "ESC[1;32m" i stops at 6, on the "m", and the length is 7. A sequence cut off before its
    // final byte gives 0.
    size_t i = 2;
    while (i < s.size() && in(s[i], 0x30, 0x3f)) ++i;
    while (i < s.size() && in(s[i], 0x20, 0x2f)) ++i;
    return i < s.size() && in(s[i], 0x40, 0x7e) ? i + 1 : 0;
  }
  if (s[1] == ']') {
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      // Inside an OSC an ESC has to be followed by a backslash; otherwise the sequence counts as
      // broken and nothing is skipped.
      if (s[i] == kEsc) return i + 1 < s.size() && s[i + 1] == '\\' ? i + 2 : 0;
    }
    return 0;
  }
  return in(s[1], 0x40, 0x5a) || in(s[1], 0x5c, 0x5f) ? 2 : 0;
}

std::string DropControl(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    const auto u = static_cast<unsigned char>(c);
    // The test uses the unsigned value, so the bytes of UTF-8 characters, 0x80 and up, are not
    // mistaken for controls.
    if ((u < 0x20 && c != '\t') || u == 0x7f) continue;
    out += c;
  }
  return out;
}

// The result is a view into s, so the caller's text must outlive it.
std::string_view TrimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// FirstURL and FirstCode share this pattern, so both agree on where an address ends.
const RE2& URLPattern() {
  static const RE2 re(R"(https://[^\s"'<>`]+)");
  return re;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) {
    if (!all.empty()) all += '\n';
    all += l;
  }
  return all;
}

}  // namespace

std::string StripANSI(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == kEsc) {
      if (size_t n = EscapeLength(text.substr(i)); n > 0) {
        i += n;
        continue;
      }
    }
    // An ESC that begins no known sequence is copied like an ordinary byte, so the loop moves on
    // in either case.
    out += text[i++];
  }
  return out;
}

std::vector<std::string> CleanLines(std::string_view text) {
  // rest and line are views into this string, so it has to live until the loop ends.
  const std::string stripped = StripANSI(text);
  std::vector<std::string> lines;
  std::string_view rest = stripped;
  while (true) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // "\r\n" ends a line like "\n"; carriage returns at the end count for
    // nothing; of the rest only what follows the last one is still shown.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (size_t cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
    // Controls go only after the carriage return cut; done earlier, this would delete the "\r" and
    // join the old and new states of a line.
    std::string clean = DropControl(line);
    const std::string_view trimmed = TrimRightBlanks(clean);
    if (!base::Blank(trimmed)) lines.emplace_back(trimmed);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

std::string FirstURL(std::string_view text) {
  // The added parentheses form the group that PartialMatch copies into match.
  static const RE2 capture("(" + URLPattern().pattern() + ")");
  std::string match;
  if (!RE2::PartialMatch(text, capture, &match)) return "";
  std::string_view found = match;
  while (!found.empty() && std::string_view(".,;:)]}").find(found.back()) != std::string_view::npos) {
    found.remove_suffix(1);
  }
  return std::string(found);
}

std::string FirstCode(std::string_view text) {
  std::string rest(text);
  // Addresses are blanked first so that a code inside a query is not taken; the space keeps the
  // words on either side apart.
  RE2::GlobalReplace(&rest, URLPattern(), " ");
  static const RE2 code(R"(\b([A-Z0-9]{4,5}-[A-Z0-9]{4,5})\b)");
  std::string found;
  return RE2::PartialMatch(rest, code, &found) ? found : "";
}

std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    // This also skips an empty secret, which find would match at every position.
    if (secret.size() < 4) continue;
    // The search resumes behind the mask, which is 12 bytes long because each bullet takes three
    // in UTF-8.
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kMask.size())) {
      out.replace(at, secret.size(), kMask);
    }
  }
  return out;
}

Summary Summarize(std::string_view raw, const std::vector<std::string>& secrets, bool sign_in, size_t limit) {
  Summary s;
  std::vector<std::string> lines = CleanLines(raw);
  if (sign_in) {
    // The search covers all lines, before the cut and the masking, so an address that has scrolled
    // out of the shown part is still found.
    const std::string all = Joined(lines);
    s.url = FirstURL(all);
    s.code = FirstCode(all);
  }
  const size_t skip = lines.size() > limit ? lines.size() - limit : 0;
  for (size_t i = skip; i < lines.size(); ++i) s.lines.push_back(Redact(lines[i], secrets));
  return s;
}

std::string FailureLine(std::string_view output) {
  const std::vector<std::string> lines = CleanLines(output);
  // Starts at 1 because a usage line needs a message before it. CleanLines has already dropped
  // blank lines, so an empty line between the two does no harm.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (base::TrimSpace(lines[i]).starts_with("Usage:") && !base::Blank(lines[i - 1])) {
      return std::string(base::TrimSpace(lines[i - 1]));
    }
  }
  return LastLine(output);
}

std::string LastLine(std::string_view output) {
  const std::vector<std::string> lines = CleanLines(output);
  return lines.empty() ? "" : std::string(base::TrimSpace(lines.back()));
}

}  // namespace vorn::machinesetup
