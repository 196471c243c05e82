/*
 * Fills named tokens in templates with one job's values and shapes the results into commands,
 * prompts, branch names and titles; it also picks a ticket reference out of texts by regular
 * expression. Substitution goes through ReplaceOnce, which does not scan a value again after
 * inserting it, so a title reading {branch} stays literal. Commands and prompts share Expand and
 * differ in its quote flag alone. Branch names are cleaned after substitution, so characters
 * brought in by a value are treated like the template's own.
 */
#include "internal/plugins/placeholders.h"

#include <array>
#include <utility>

#include <re2/re2.h>

#include "internal/plugins/text.h"

namespace vorn::plugins {
namespace {

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string QuotedList(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const std::string& item : items) quoted.push_back(ShellQuote(item));
  return Join(quoted, " ");
}

using Replacement = std::pair<std::string_view, std::string>;

// One left-to-right pass over tmpl: each token found is replaced by its value
// and scanning resumes after the token; everything else is copied.
template <size_t N>
std::string ReplaceOnce(std::string_view tmpl, const std::array<Replacement, N>& repl) {
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    bool replaced = false;
    if (tmpl[i] == '{') {
      for (const auto& [token, value] : repl) {
        // Tokens include their closing brace, so none is a prefix of another and the order of the
        // array does not affect the result.
        if (tmpl.substr(i).starts_with(token)) {
          out += value;
          i += token.size();
          replaced = true;
          break;
        }
      }
    }
    // A brace that opens no listed token is copied like other text, so {other} or a lone {
    // survives.
    if (!replaced) out += tmpl[i++];
  }
  return out;
}

// With quote set, each single value becomes one complete shell word, so its token must stand
// outside quotes in the template. An empty single value becomes '' and keeps its place as an
// argument, while an empty list becomes no text at all.
std::string Expand(std::string_view tmpl, const PlaceholderValues& v, bool quote) {
  auto single = [&](const std::string& s) { return quote ? ShellQuote(s) : s; };
  std::array<Replacement, 8> repl = {{
      {"{base}", single(v.base)},
      {"{branch}", single(v.branch)},
      {"{ticket}", single(v.ticket)},
      {"{title}", single(v.title)},
      {"{slug}", single(v.slug)},
      {"{pr_url}", single(v.pr_url)},
      {"{changed_files}", quote ? QuotedList(v.changed_files) : Join(v.changed_files, "\n")},
      {"{failed_checks}", quote ? QuotedList(v.failed_checks) : Join(v.failed_checks, ", ")},
  }};
  return ReplaceOnce(tmpl, repl);
}

bool BranchChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '_' || c == '.' || c == '-';
}
bool Separator(char c) { return c == '-' || c == '/' || c == '_' || c == '.'; }

// Keeps branch characters, turns every run of other characters into one
// hyphen, then shortens every run of separators to its first character.
std::string SanitizeBranch(std::string_view s) {
  std::string hyphenated;
  for (size_t i = 0; i < s.size();) {
    if (BranchChar(s[i])) {
      hyphenated += s[i++];
      continue;
    }
    while (i < s.size() && !BranchChar(s[i])) ++i;
    hyphenated += '-';
  }
  std::string out;
  // The second pass is needed because separators can meet only after the first: "a /b" becomes
  // "a-/b" and then "a-b".
  for (size_t i = 0; i < hyphenated.size();) {
    char c = hyphenated[i];
    out += c;
    ++i;
    if (Separator(c)) {
      while (i < hyphenated.size() && Separator(hyphenated[i])) ++i;
    }
  }
  return out;
}

std::string_view TrimLeftChars(std::string_view s, std::string_view chars) {
  size_t pos = s.find_first_not_of(chars);
  return pos == std::string_view::npos ? std::string_view() : s.substr(pos);
}
std::string_view TrimRightChars(std::string_view s, std::string_view chars) {
  size_t pos = s.find_last_not_of(chars);
  return pos == std::string_view::npos ? std::string_view() : s.substr(0, pos + 1);
}

std::string RemoveAll(std::string_view s, std::string_view token) {
  std::string out;
  size_t last = 0;
  for (size_t pos = s.find(token); pos != std::string_view::npos; pos = s.find(token, last)) {
    out.append(s.substr(last, pos - last));
    last = pos + token.size();
  }
  out.append(s.substr(last));
  return out;
}

// Without a ticket: drops the {ticket} tokens and the separators that stand
// next to {title}, which are left dangling once the ticket is gone.
std::string WithoutTicket(std::string_view tmpl) {
  constexpr std::string_view kSeparators = " :-/[]()#";
  size_t at = tmpl.find("{title}");
  // A template without {title} counts wholly as the text before it, and the join below adds the
  // token: "{ticket}" becomes "{title}".
  std::string before(at == std::string_view::npos ? tmpl : tmpl.substr(0, at));
  std::string after(at == std::string_view::npos ? std::string_view()
                                                 : tmpl.substr(at + std::string_view("{title}").size()));
  before = RemoveAll(before, "{ticket}");
  after = RemoveAll(after, "{ticket}");
  std::string joined = std::string(TrimRightChars(before, kSeparators)) + " {title} " +
                       std::string(TrimLeftChars(after, kSeparators));
  return std::string(TrimSpace(joined));
}

// Number of code points in s (bytes that are not UTF-8 continuation bytes).
size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Byte length of the first n code points of s.
size_t PrefixBytes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t seen = 0; i < s.size(); ++i) {
    // Stops at the lead byte of code point n + 1, so the continuation bytes of the last kept
    // character stay with it. For "éé" and n = 1 the result is 2.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) break;
  }
  return i;
}

std::string CutAtWord(std::string_view text, int max) {
  if (max <= 0 || CountChars(text) <= static_cast<size_t>(max)) return std::string(text);
  std::string_view kept = text.substr(0, PrefixBytes(text, static_cast<size_t>(max)));
  size_t blank = kept.rfind(' ');
  // The blank is used only past max / 2, so that a long last word does not cost most of the text.
  // With max 20, "Fix loginpagebuttonsandmore" has its blank at 3, not past 10, and is cut inside
  // the word.
  if (blank != std::string_view::npos && blank > static_cast<size_t>(max / 2)) {
    kept = kept.substr(0, blank);
  }
  return std::string(TrimRightChars(kept, " ,;:-"));
}

}  // namespace

std::string ExpandCommand(std::string_view tmpl, const PlaceholderValues& values) {
  return Expand(tmpl, values, true);
}

std::string ExpandPrompt(std::string_view tmpl, const PlaceholderValues& values) {
  return Expand(tmpl, values, false);
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quoted run, adds an
      // escaped quote and opens a new run; the shell joins them into one word.
      out += R"('\'')";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string BranchName(std::string_view tmpl, std::string_view ticket, std::string_view slug,
                       std::string_view suffix) {
  std::array<Replacement, 2> repl = {{{"{ticket}", std::string(ticket)},
                                      {"{slug}", std::string(slug)}}};
  std::string name = SanitizeBranch(ReplaceOnce(tmpl, repl));
  std::string_view trimmed = TrimRightChars(TrimLeftChars(name, "-/_."), "-/_.");
  // Tested before the suffix is added, otherwise an empty template would give a branch made of a
  // hyphen and the suffix.
  if (trimmed.empty()) return "";
  return std::string(trimmed) + "-" + std::string(suffix);
}

std::string TitleOf(std::string_view tmpl, std::string_view ticket, std::string_view title,
                    int max) {
  std::string result;
  if (tmpl.empty()) {
    result = std::string(title);
  } else {
    // Must run before substitution: WithoutTicket looks for the {title} token, and this way
    // brackets or colons inside the title itself are not trimmed.
    std::string shaped = ticket.empty() ? WithoutTicket(tmpl) : std::string(tmpl);
    std::array<Replacement, 2> repl = {{{"{ticket}", std::string(ticket)},
                                        {"{title}", std::string(title)}}};
    result = std::string(TrimSpace(ReplaceOnce(shaped, repl)));
  }
  return CutAtWord(result, max);
}

std::string TicketOf(std::string_view pattern, std::span<const std::string> texts) {
  if (pattern.empty()) return "";
  RE2::Options opts;
  // An invalid expression simply means no ticket, so RE2 is kept from logging it.
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) return "";
  for (const std::string& text : texts) {
    re2::StringPiece match;
    // Submatch 0 is the whole match, so groups in the expression do not narrow the result. An
    // empty match moves on to the next text instead of searching further in this one.
    if (re.Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1) && !match.empty()) {
      return std::string(match.data(), match.size());
    }
  }
  return "";
}

bool UsesChangedFiles(const protocol::PipelineStep& step) {
  return step.run.find("{changed_files}") != std::string::npos;
}

}  // namespace vorn::plugins
