/*
 * Reads a shell line in three steps that build on each other: SplitCommands cuts it into commands,
 * ShellWords cuts a command into words, and Unwrap drops what stands before the program that runs.
 * Quotes survive the first step because the second needs them to find word borders; Unwrap expects
 * words already freed of them. Variables and substitutions are never expanded.
 */
#include "internal/guard/words.h"

#include <algorithm>
#include <array>

#include "internal/base/strings.h"

namespace vorn::guard {
namespace {

constexpr std::array<std::string_view, 11> kWrappers = {"sudo",  "doas", "env",     "nohup",   "nice",  "time",
                                                        "command", "exec", "xargs", "timeout", "stdbuf"};

// Collects commands as the line is walked.
struct Splitter {
  std::vector<std::string> commands;
  std::string buf;

  // Blank pieces vanish here, so "a && b" gives two commands although the second "&" ends an empty
  // one.
  void End() {
    std::string_view trimmed = base::TrimSpace(buf);
    if (!trimmed.empty()) commands.emplace_back(trimmed);
    buf.clear();
  }
};

bool EndsCommandOutsideQuotes(char c) {
  switch (c) {
    case '\n':
    case '&':
    case '|':
    case ';':
    case '(':
    case ')':
    case '{':
    case '}':
    case '`':
      return true;
    default:
      return false;
  }
}

// "0123456789.smhd" only: a count or a duration given to a wrapper.
bool IsNumber(std::string_view word) {
  return !word.empty() && word.find_first_not_of("0123456789.smhd") == std::string_view::npos;
}

bool IsAssignment(std::string_view word) {
  // A leading "-" is excluded so that an option such as "--x=1" is not taken for an assignment.
  return word.find('=') != std::string_view::npos && !word.starts_with('-') && !word.starts_with('=');
}

bool IsWrapper(std::string_view word) {
  // Comparing the base name lets "/usr/bin/sudo" match "sudo".
  return std::find(kWrappers.begin(), kWrappers.end(), BaseName(word)) != kWrappers.end();
}

}  // namespace

// Every separator is ASCII and UTF-8 never uses ASCII bytes inside a longer
// sequence, so walking bytes finds exactly what walking code points would.
std::vector<std::string> SplitCommands(std::string_view line) {
  enum class Quote { kNone, kSingle, kDouble };
  Splitter s;
  Quote quote = Quote::kNone;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const bool next_is_paren = i + 1 < line.size() && line[i + 1] == '(';
    // This comes before the backslash test because a backslash is plain inside single quotes: the
    // second quote in 'a\' closes the string.
    if (quote == Quote::kSingle) {
      s.buf += c;
      if (c == '\'') quote = Quote::kNone;
      continue;
    }
    if (c == '\\') {
      s.buf += c;
      // The escaped byte is copied unexamined, so "a\;b" stays one command and an escaped quote
      // does not change the state.
      if (i + 1 < line.size()) s.buf += line[++i];
      continue;
    }
    if (quote == Quote::kDouble) {
      if (c == '$' && next_is_paren) {
        s.End();
        // Inside double quotes the parenthesis would otherwise be copied into the next command.
        ++i;
      } else if (c == '`') {
        s.End();
      } else {
        s.buf += c;
        if (c == '"') quote = Quote::kNone;
      }
      continue;
    }
    if (c == '$' && next_is_paren) {
      s.End();
      ++i;
    } else if (EndsCommandOutsideQuotes(c)) {
      s.End();
    } else {
      s.buf += c;
      if (c == '\'') quote = Quote::kSingle;
      if (c == '"') quote = Quote::kDouble;
    }
  }
  s.End();
  return std::move(s.commands);
}

std::vector<std::string> ShellWords(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty word from no word: a "" b gives three words, while two blanks in a row add
  // none.
  bool have = false;
  char quote = 0;
  for (const char c : command) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (have) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before it is used again.
      word.clear();
      have = false;
    } else if (c == '\'' || c == '"') {
      quote = c;
      have = true;
    } else {
      word += c;
      have = true;
    }
  }
  // An open quote ends with the command. SplitCommands can leave one: echo "$(ls)" starts with the
  // piece echo ", which gives "echo" and an empty word.
  if (have) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> Unwrap(std::vector<std::string> words) {
  size_t at = 0;
  // Assignments and wrappers may alternate: "env A=1 sudo -u bob timeout 30s ls" passes env, A=1,
  // sudo with its user, then timeout with its duration, and stops at ls.
  while (at < words.size()) {
    if (IsAssignment(words[at])) {
      ++at;
      continue;
    }
    if (!IsWrapper(words[at])) break;
    ++at;
    while (at < words.size() && (words[at].starts_with('-') || IsNumber(words[at]))) {
      const bool takes_name = words[at] == "-u" || words[at] == "-g";
      ++at;
      if (takes_name && at < words.size()) ++at;
    }
  }
  // When every word was skipped, at equals the size and the result is empty.
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(at));
  return words;
}

// The result is a view into the storage behind word and must not outlive it; "bin/" gives an empty
// name.
std::string_view BaseName(std::string_view word) {
  const size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

}  // namespace vorn::guard
