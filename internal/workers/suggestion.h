// The next-message suggestion: agents are asked to end their final message
// with one line holding the owner's likely next message between the tags
// "<next-prompt>" and "</next-prompt>". These take it out of replies.
#pragma once

#include <string>
#include <string_view>

namespace vorn::workers {

inline constexpr std::string_view kSuggestionOpen = "<next-prompt>";
inline constexpr std::string_view kSuggestionClose = "</next-prompt>";

// The prompt with the request for a closing suggestion line appended; an
// empty (blank) prompt unchanged. For adapters whose program does not make
// suggestions by itself.
std::string AskForSuggestion(std::string_view prompt);

struct SplitText {
  std::string visible;
  std::string suggestion;
};

// Splits at the last "<next-prompt>": the text before it (trailing blanks,
// tabs and line ends removed) is visible; what follows up to the closing
// tag (or the end) is the suggestion, cleaned; anything after the closing
// tag is dropped. Without the tag everything is visible.
SplitText SplitSuggestion(std::string_view text);

// A partial reply without its suggestion: cut at the last "<next-prompt>",
// or, when the text ends with a beginning of that tag, without that ending;
// then trailing blanks, tabs and line ends removed. Otherwise unchanged.
std::string HideSuggestion(std::string_view text);

// White-space runs collapsed to one blank, ends trimmed, and straight or
// curly quotes and backticks stripped from both ends; longer than 300 bytes
// it is cut to a valid UTF-8 prefix of at most 300 bytes, and further at its
// last blank when there is one after the first byte.
std::string CleanSuggestion(std::string_view text);

}  // namespace vorn::workers
