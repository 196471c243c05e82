// Short titles made from what the owner and the agent wrote: a job's title
// from the prompt, a commit subject from the agent's reply, the subject and
// body of one of the agent's note files, and the fallback pull-request title.
//
// Pure text functions: they run nothing and keep no state. Lengths are counted
// in Unicode code points (a byte that is not UTF-8 counts as one); a "blank"
// is the space character.
#pragma once

#include <string>
#include <string_view>

namespace vorn::publish {

// A job's (or local chat's) title from the owner's prompt: the first clause
// that is not a heading, greeting or code fence, joined with " & " to the head
// of a list item right after it; first letter raised; at most 60 characters,
// or 60 cut at a word plus "…". "" when the prompt has nothing usable.
std::string PromptTitle(std::string_view prompt);

// A commit subject from the agent's reply: the first line that is not a
// markdown heading, stripped of emphasis, up to its first sentence end; at
// most 72 characters, or 71 cut at a word plus "…". "" when there is none.
std::string CommitSubject(std::string_view reply);

// A note file split into its subject line (leading "#" marks and one final "."
// removed, at most 71 characters plus "…") and the trimmed rest.
struct NoteSummary {
  std::string subject;
  std::string body;
  bool operator==(const NoteSummary&) const = default;
};
NoteSummary Summary(std::string_view note);

// The fallback pull-request title: "agent: " and the prompt's first line (at
// most 64 characters plus "…"), or "agent: agent changes" for an empty prompt.
std::string Title(std::string_view prompt);

// The parts of PromptTitle.

// One prompt line without markdown (images, links, emphasis, heading, quote,
// bullet, task box and list number marks), cut to its first sentence, without
// leading greetings and politeness phrases and without trailing punctuation.
std::string CleanPromptPart(std::string_view line);

// text up to (not including) its first sentence end: "!" or "?" followed by
// white space, or "." followed by white space and preceded by a letter, `"`,
// ")", "]" or "'". Punctuation at the very end ends nothing.
std::string FirstPromptSentence(std::string_view text);

// The trimmed part of text before the first " - " style dash separator
// (hyphen, en dash or em dash between white space); all of text without one.
std::string HeadClause(std::string_view text);

// text with its first character upper-cased; unchanged when empty or when it
// does not begin with valid UTF-8.
std::string UpperFirst(std::string_view text);

}  // namespace vorn::publish
