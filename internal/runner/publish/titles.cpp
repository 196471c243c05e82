/*
 * Turns free text into one-line titles in small steps: split into lines, clean them, pick a
 * subject, then shorten it by code points. On the prompt path a walk over the cleaned lines picks
 * one clause or joins two, and the result is upper-cased before it is cut. The commit path strips
 * marks and finds the sentence end itself, without the prompt helpers. Views from the line
 * splitter point into a buffer owned by the caller, so that buffer must outlive them.
 */
#include "internal/runner/publish/titles.h"

#include <locale.h>
#include <re2/re2.h>
#include <wctype.h>

#include <optional>
#include <vector>

#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace vorn::publish {
namespace {

// A list item: a bullet, or a number of one to three digits or one letter
// followed by "." or ")", then white space.
const RE2& ListItem() {
  static const RE2 re(R"(^(?:[-*•+]\s+|(?:\d{1,3}|[A-Za-z])[.)]\s+))");
  return re;
}

// A leading heading, quote, bullet (with its task box) or list number mark.
const RE2& LeadingMarker() {
  static const RE2 re(R"(^(?:#{1,6}\s+|>\s+|[-*•+]\s+(?:\[[ xX]\]\s+)?|(?:\d{1,3}|[A-Za-z])[.)]\s+))");
  return re;
}

// Whole lines that introduce a list rather than say what to do.
const RE2& HeadingWords() {
  // Anchored at both ends and matched against cleaned text: "## A couple of bugs" counts, "Summary
  // of the fix" does not.
  static const RE2 re(R"((?i)^(?:(?:a\s+)?(?:few|couple(?:\s+of)?|two|three|several)\s+)"
                      R"((?:things|bugs|issues|items|points|questions|changes|fixes)|)"
                      R"(bugs?|issues?|tasks?|todo|questions?|context|summary|changes?)$)");
  return re;
}

// The \b keeps "so" from eating the start of "sort". One match takes one phrase; StripLeading
// repeats it, so "Hi, can you fix" loses "Hi, " and then "can you ".
const RE2& Politeness() {
  static const RE2 re(R"((?i)^(?:please|pls|hey|hi|hello|ok(?:ay)?|so|now|can you|could you|would you|will you|)"
                      R"(i want you to|i need you to|i'd like you to|let's|lets)\b[\s,:!-]*)");
  return re;
}

// lines of text, with "\r\n" read as "\n".
std::vector<std::string_view> Lines(std::string_view text, std::string& storage) {
  // The returned views point into storage, which must stay alive and unchanged while they are
  // used. A lone "\r" is kept, and empty text gives one empty line.
  storage.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    storage.push_back(text[i]);
  }
  std::vector<std::string_view> lines;
  std::string_view rest = storage;
  for (;;) {
    const size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    rest.remove_prefix(nl + 1);
  }
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(base::DecodeRune(s).second);
    ++count;
  }
  return count;
}

// The bytes of the first n code points of s.
std::string_view RunePrefix(std::string_view s, size_t n) {
  size_t at = 0;
  for (; n > 0 && at < s.size(); --n) at += base::DecodeRune(s.substr(at)).second;
  return s.substr(0, at);
}

// Compares whole code points: a search by bytes could match a single byte inside a multi-byte
// member such as "–".
bool RuneIn(std::string_view rune, std::string_view set) {
  for (size_t i = 0; i < set.size();) {
    const size_t n = base::DecodeRune(set.substr(i)).second;
    if (set.substr(i, n) == rune) return true;
    i += n;
  }
  return false;
}

// s without trailing code points found in set (which may hold multi-byte ones).
std::string_view TrimRightSet(std::string_view s, std::string_view set) {
  while (!s.empty()) {
    // Steps back over at most three continuation bytes to where the last code point may begin; for
    // "–" that is two steps. If the bytes from there are not one code point, the last byte is
    // judged alone.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::string_view last = s.substr(start);
    if (base::DecodeRune(last).second != last.size()) last = s.substr(s.size() - 1);  // not one whole rune
    if (!RuneIn(last, set)) break;
    s.remove_suffix(last.size());
  }
  return s;
}

// text when it has at most keep code points; else its first cut code points,
// ended before their last blank when that blank lies at a byte offset above
// min_blank, without trailing code points of trim, and "…".
std::string Shorten(std::string_view text, size_t keep, size_t cut, size_t min_blank, std::string_view trim) {
  if (RuneCount(text) <= keep) return std::string(text);
  std::string_view head = RunePrefix(text, cut);
  const size_t blank = head.rfind(' ');
  // Both offsets are in bytes, while keep and cut count code points. With six "word " and "& "
  // before a long word, the last blank is at 31, above 30, so the title ends there and the trim
  // removes "&". A lower blank would leave the cut inside the word.
  if (blank != std::string_view::npos && blank > min_blank) head = head.substr(0, blank);
  return std::string(TrimRightSet(head, trim)) + "…";
}

// Removes every match of re from s.
std::string RemoveAll(std::string s, const RE2& re) {
  RE2::GlobalReplace(&s, re, "");
  return s;
}

// s without a leading match of re, trimmed, repeated until nothing changes.
std::string StripLeading(std::string_view s, const RE2& re) {
  for (;;) {
    re2::StringPiece rest(s.data(), s.size());
    if (!RE2::Consume(&rest, re) || rest.size() == s.size()) return std::string(s);
    s = base::TrimSpace(std::string_view(rest.data(), rest.size()));
  }
}

size_t WordCount(std::string_view s) {
  size_t words = 0;
  bool in_word = false;
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    const bool space = base::IsSpaceRune(r);
    if (!space && !in_word) ++words;
    in_word = !space;
    s.remove_prefix(n);
  }
  return words;
}

bool IsLetter(std::string_view rune) {
  static const RE2 letter(R"(\pL)");
  return RE2::FullMatch(re2::StringPiece(rune.data(), rune.size()), letter);
}

// A prompt line as the title walk sees it.
struct PromptLine {
  bool list_item = false;
  bool heading = false;
  std::string clean;
};

// Steps the walk skips: blank lines and code fences (nullopt), and lines that
// clean to nothing (empty clean text).
std::optional<PromptLine> ReadPromptLine(std::string_view line) {
  const std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty() || trimmed.starts_with("```")) return std::nullopt;
  PromptLine out;
  // The list test here and the colon test below use the uncleaned line, since cleaning removes
  // both marks. "Two things to do:" has a colon and four words, so it is a heading.
  out.list_item = RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), ListItem());
  out.clean = CleanPromptPart(line);
  out.heading = (trimmed.ends_with(':') && WordCount(out.clean) <= 5) || RE2::PartialMatch(out.clean, HeadingWords());
  return out;
}

// The title text before upper-casing and shortening.
std::string PromptTitleText(const std::vector<std::string_view>& lines) {
  std::optional<std::string> first;
  for (std::string_view line : lines) {
    auto read = ReadPromptLine(line);
    if (!read || read->clean.empty()) continue;
    // Headings are skipped only until a first clause is found. After that the next line with text
    // decides: a list item is joined on, other text ends the walk; blank and fence lines in
    // between change nothing.
    if (!first) {
      if (!read->heading) first = read->clean;
      continue;
    }
    if (read->list_item) return HeadClause(*first) + " & " + HeadClause(read->clean);
    break;
  }
  if (first) return *first;
  for (std::string_view line : lines) {
    std::string clean = CleanPromptPart(line);
    if (!clean.empty()) return clean;
  }
  return "";
}

}  // namespace

std::string CleanPromptPart(std::string_view line) {
  static const RE2 image(R"(!\[([^\]]*)\]\([^)]*\))");
  static const RE2 link(R"(\[([^\]]+)\]\([^)]*\))");
  static const RE2 emphasis(R"([*_`~]+)");
  std::string s(base::TrimSpace(line));
  // Images go before links, whose pattern would also match inside an image and leave its "!"
  // behind.
  RE2::GlobalReplace(&s, image, R"(\1)");
  RE2::GlobalReplace(&s, link, R"(\1)");
  s = std::string(base::TrimSpace(RemoveAll(std::move(s), emphasis)));
  // Marks must be gone before the sentence cut, or the dot of "a. fix it" would end the sentence
  // after "a". Politeness comes after the cut, so "Hi! Add dark mode" shrinks to "Hi" and then to
  // nothing.
  s = StripLeading(s, LeadingMarker());
  s = std::string(base::TrimSpace(FirstPromptSentence(s)));
  s = StripLeading(s, Politeness());
  return std::string(TrimRightSet(s, " \t.!?,;:-–—"));
}

std::string FirstPromptSentence(std::string_view text) {
  std::string_view prev;  // the code point before the one looked at
  for (size_t i = 0; i < text.size();) {
    const size_t n = base::DecodeRune(text.substr(i)).second;
    const char c = text[i];
    const size_t next = i + n;
    if ((c == '!' || c == '?' || c == '.') && next < text.size() &&
        base::IsSpaceRune(base::DecodeRune(text.substr(next)).first)) {
      const bool ends = c != '.' || prev == "\"" || prev == ")" || prev == "]" || prev == "'" || IsLetter(prev);
      if (ends) return std::string(text.substr(0, i));
    }
    prev = text.substr(i, n);
    i = next;
  }
  return std::string(text);
}

std::string HeadClause(std::string_view text) {
  static const RE2 dash(R"(\s+[—–-]\s+)");
  re2::StringPiece match;
  const re2::StringPiece whole(text.data(), text.size());
  if (!dash.Match(whole, 0, whole.size(), RE2::UNANCHORED, &match, 1)) return std::string(base::TrimSpace(text));
  return std::string(base::TrimSpace(text.substr(0, match.data() - text.data())));
}

std::string UpperFirst(std::string_view text) {
  if (text.empty()) return "";
  auto [r, n] = base::DecodeRune(text);
  // A width of one marks a byte that is not UTF-8, as a real U+FFFD takes three bytes. Re-encoding
  // it would change the text.
  if (r == 0xFFFD && n == 1) return std::string(text);
  // A locale of its own makes the result independent of the process locale. If it cannot be made,
  // just a to z are raised.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  char32_t upper = r;
  if (utf8 != static_cast<locale_t>(nullptr)) {
    upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), utf8));
  } else if (r >= 'a' && r <= 'z') {
    upper = r - 32;
  }
  std::string out;
  base::AppendRune(out, upper);
  out.append(text.substr(n));
  return out;
}

std::string PromptTitle(std::string_view prompt) {
  std::string storage;
  const std::string text = UpperFirst(PromptTitleText(Lines(prompt, storage)));
  return Shorten(text, 60, 60, 30, " ,;:&");
}

std::string CommitSubject(std::string_view reply) {
  static const RE2 marks(R"([*_`#>]+)");
  static const RE2 sentence_end(R"([.!?](\s|$))");
  std::string subject;
  for (std::string_view rest = reply;;) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // Tested before the marks are removed, since they include "#". Lines of marks alone, such as
    // "***", clean to nothing and are passed over too.
    if (!base::TrimSpace(line).starts_with('#')) {
      subject = std::string(base::TrimSpace(RemoveAll(std::string(line), marks)));
      if (!subject.empty()) break;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  re2::StringPiece match;
  // Unlike in prompts, the character before the dot does not matter, but white space or the end
  // must follow: "release 1.2. Then more" is cut at its second dot.
  if (sentence_end.Match(subject, 0, subject.size(), RE2::UNANCHORED, &match, 1)) {
    subject.resize(match.data() - subject.data());
  }
  const std::string_view trimmed = TrimRightSet(base::TrimSpace(subject), ".:;,");
  // 71 code points and the ellipsis make 72, so a shortened subject is no longer than one kept
  // whole.
  return Shorten(trimmed, 72, 71, 36, " ,;:");
}

NoteSummary Summary(std::string_view note) {
  std::string storage;
  const auto lines = Lines(note, storage);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view subject = base::TrimSpace(lines[i]);
    // A line of "#" marks alone makes the search return npos; the minimum turns that into removing
    // the whole line.
    subject.remove_prefix(std::min(subject.find_first_not_of('#'), subject.size()));
    subject = base::TrimSpace(subject);
    if (subject.empty()) continue;
    if (subject.ends_with('.')) subject.remove_suffix(1);
    NoteSummary out;
    // Unlike Shorten, this cut ignores word ends: it takes 71 code points and trims white space.
    out.subject =
        RuneCount(subject) > 72 ? std::string(base::TrimSpace(RunePrefix(subject, 71))) + "…" : std::string(subject);
    std::string body;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (j > i + 1) body += '\n';
      body += lines[j];
    }
    out.body = std::string(base::TrimSpace(body));
    return out;
  }
  return {};
}

std::string Title(std::string_view prompt) {
  std::string_view line = base::FirstLine(prompt);
  if (line.empty()) return "agent: agent changes";
  if (RuneCount(line) <= 64) return "agent: " + std::string(line);
  return "agent: " + std::string(base::TrimSpace(RunePrefix(line, 64))) + "…";
}

}  // namespace vorn::publish
