#include "internal/workers/suggestion.h"

#include <vector>

#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace vorn::workers {
namespace {

constexpr size_t kMaxSuggestion = 300;

std::string_view TrimLineEnds(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Straight and curly quotes and the backtick.
bool IsQuote(char32_t r) {
  return r == U'"' || r == U'\'' || r == U'`' || r == U'\u201C' || r == U'\u201D' || r == U'\u2018' ||
         r == U'\u2019';
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool pending_blank = false;
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    if (base::IsSpaceRune(r)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string_view StripQuotes(std::string_view s) {
  struct Rune {
    char32_t r;
    size_t at, len;
  };
  std::vector<Rune> runes;
  for (size_t at = 0; at < s.size();) {
    auto [r, n] = base::DecodeRune(s.substr(at));
    runes.push_back({r, at, n});
    at += n;
  }
  size_t first = 0, last = runes.size();
  while (first < last && IsQuote(runes[first].r)) ++first;
  while (last > first && IsQuote(runes[last - 1].r)) --last;
  if (first == last) return {};
  return s.substr(runes[first].at, runes[last - 1].at + runes[last - 1].len - runes[first].at);
}

// The longest prefix of at most max bytes that ends on a rune boundary.
std::string_view ValidPrefix(std::string_view s, size_t max) {
  size_t end = 0;
  while (end < s.size()) {
    auto [r, n] = base::DecodeRune(s.substr(end));
    if (r == U'\uFFFD' && n == 1) break;  // not valid UTF-8 from here
    if (end + n > max) break;
    end += n;
  }
  return s.substr(0, end);
}

}  // namespace

std::string AskForSuggestion(std::string_view prompt) {
  if (base::Blank(prompt)) return std::string(prompt);
  std::string out(prompt);
  out +=
      "\n\n(For the console: end your final message with one line <next-prompt>…</next-prompt> holding the "
      "message the user is most likely to send you next, in their voice, under 15 words. Put nothing after "
      "it.)";
  return out;
}

SplitText SplitSuggestion(std::string_view text) {
  const size_t open = text.rfind(kSuggestionOpen);
  if (open == std::string_view::npos) return {std::string(text), ""};
  std::string_view rest = text.substr(open + kSuggestionOpen.size());
  if (size_t close = rest.find(kSuggestionClose); close != std::string_view::npos) rest = rest.substr(0, close);
  return {std::string(TrimLineEnds(text.substr(0, open))), CleanSuggestion(rest)};
}

std::string HideSuggestion(std::string_view text) {
  if (size_t open = text.rfind(kSuggestionOpen); open != std::string_view::npos) {
    return std::string(TrimLineEnds(text.substr(0, open)));
  }
  for (size_t n = kSuggestionOpen.size() - 1; n >= 1; --n) {
    if (text.ends_with(kSuggestionOpen.substr(0, n))) {
      return std::string(TrimLineEnds(text.substr(0, text.size() - n)));
    }
  }
  return std::string(text);
}

std::string CleanSuggestion(std::string_view text) {
  std::string s(StripQuotes(CollapseSpace(text)));
  if (s.size() <= kMaxSuggestion) return s;
  std::string_view cut = ValidPrefix(s, kMaxSuggestion);
  if (size_t blank = cut.rfind(' '); blank != std::string_view::npos && blank > 0) cut = cut.substr(0, blank);
  return std::string(cut);
}

}  // namespace vorn::workers
