/*
 * Checks the title functions by comparing exact results. One table drives the four entry points
 * through a single loop that picks the function by a tag in each row; a second test calls the
 * helper functions directly, so a broken helper shows up apart from the titles built on it. The
 * long expected values are put together from repeated pieces, which keeps the counted lengths
 * readable.
 */
#include "internal/runner/publish/titles.h"

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

namespace vorn::publish {
namespace {

enum class Fn { kPromptTitle, kCommitSubject, kSummary, kTitle };

// want is the title or, for Summary rows, the subject. The initializer of want_body lets the other
// rows leave it out; they do not compare it.
struct TitleCase {
  const char* name;
  Fn fn;
  std::string input;
  std::string want;
  std::string want_body = "";  // Summary only
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The parts one after the other (appending keeps GCC 12 from a false
// -Wstringop-overread on chains of temporary strings).
std::string Cat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// s and the ellipsis of a shortened text.
std::string Cut(const std::string& s) { return Cat({s, "…"}); }

TEST(Titles, EveryFunctionOverItsExamples) {
  // 180 characters, ten words to each 60. The cut at 60 ends in a blank at offset 59, so the title
  // keeps 59 characters and the ellipsis: ten words, as 6 + 48 + 5.
  const std::string five_words = Repeat("abcde ", 30);
  const TitleCase cases[] = {
      {"greeting and can-you removed, first sentence kept", Fn::kPromptTitle,
       "Hi, can you fix the login page? It crashes.", "Fix the login page"},
      {"a greeting that is the whole first sentence leaves nothing", Fn::kPromptTitle, "Hi! Add dark mode please", ""},
      {"short heading skipped, two list items joined", Fn::kPromptTitle,
       "Two things to do:\n- add a logout button\n- fix the footer — it overlaps",
       "Add a logout button & fix the footer"},
      {"heading words alone are skipped too", Fn::kPromptTitle, "## A couple of bugs\n1. crash on save\n2) slow load",
       "Crash on save & slow load"},
      {"fence lines skipped, first code line raised", Fn::kPromptTitle, "```go\nreturn nil;\n```", "Return nil"},
      {"only headings: the first cleaned line is the fallback", Fn::kPromptTitle, "Context:\nSummary", "Context"},
      {"a first clause then an ordinary line", Fn::kPromptTitle, "Fix the build\nalso run the tests", "Fix the build"},
      {"a list item after the first clause ends at its dash", Fn::kPromptTitle,
       "Clean up - the old code\n* drop v1 – unused", "Clean up & drop v1"},
      {"dot after a digit ends no sentence", Fn::kPromptTitle, "bump python to 3.5 and rebuild",
       "Bump python to 3.5 and rebuild"},
      {"dot after a letter ends the sentence", Fn::kPromptTitle, "Rename utils.go. Then run tests", "Rename utils.go"},
      {"markdown removed: links, images, emphasis, task box, quote", Fn::kPromptTitle,
       "> - [x] **please** see [the docs](http://x) and ![logo](l.png)!", "See the docs and logo"},
      {"crlf lines", Fn::kPromptTitle, "Tasks:\r\n- one thing\r\n- other", "One thing & other"},
      {"a non-ASCII first letter is raised", Fn::kPromptTitle, "été fini", "Été fini"},
      {"a 100-letter word is cut at 60", Fn::kPromptTitle, std::string(100, 'x'),
       Cut(Cat({"X", std::string(59, 'x')}))},
      {"a long line is cut at its last blank within 60", Fn::kPromptTitle, five_words,
       Cut(Cat({"Abcde ", Repeat("abcde ", 8), "abcde"}))},
      {"a cut ending in '&' drops it", Fn::kPromptTitle, Cat({Repeat("word ", 6), "& ", std::string(40, 'z')}),
       Cut(Cat({"Word ", Repeat("word ", 4), "word"}))},
      {"an empty prompt", Fn::kPromptTitle, "  \n\n", ""},

      {"heading skipped, emphasis removed, first sentence", Fn::kCommitSubject,
       "## Summary\n**Fixed** the flaky test. Also cleaned up.", "Fixed the flaky test"},
      {"version dots are not sentence ends", Fn::kCommitSubject, "Bumped to release 1.2. Then more",
       "Bumped to release 1.2"},
      {"lines of marks alone are skipped", Fn::kCommitSubject, "***\n> `Done`: moved files;", "Done: moved files"},
      {"nothing but headings", Fn::kCommitSubject, "# One\n## Two", ""},
      {"long subject cut at a word", Fn::kCommitSubject, Repeat("abcdefg ", 12),
       Cut(Cat({Repeat("abcdefg ", 7), "abcdefg"}))},
      {"long word cut at 71", Fn::kCommitSubject, std::string(80, 'y'), Cut(std::string(71, 'y'))},

      {"heading subject, body trimmed", Fn::kSummary, "# Add dark mode.\n\nIt follows the system.\nTested.\n\n",
       "Add dark mode", "It follows the system.\nTested."},
      {"blank lines and bare marks before the subject", Fn::kSummary, "\n  ##  \r\nSubject..\r\nbody", "Subject.",
       "body"},
      {"long subject", Fn::kSummary, Cat({std::string(70, 's'), " tail end"}), Cut(std::string(70, 's'))},
      {"empty note", Fn::kSummary, " \n# \n", "", ""},

      {"empty prompt", Fn::kTitle, "", "agent: agent changes"},
      {"first line of the trimmed prompt", Fn::kTitle, "\n  Fix it  \nmore", "agent: Fix it"},
      {"long first line", Fn::kTitle, Cat({std::string(63, 'a'), " bc"}), Cut(Cat({"agent: ", std::string(63, 'a')}))},
      {"exactly 64", Fn::kTitle, std::string(64, 'q'), "agent: " + std::string(64, 'q')},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message. The checks below are not fatal, so one bad row does not
    // hide the ones after it.
    SCOPED_TRACE(c.name);
    switch (c.fn) {
      case Fn::kPromptTitle: EXPECT_EQ(PromptTitle(c.input), c.want); break;
      case Fn::kCommitSubject: EXPECT_EQ(CommitSubject(c.input), c.want); break;
      // The outer parentheses are needed: the comma inside the braces would otherwise split the
      // macro's arguments.
      case Fn::kSummary: EXPECT_EQ(Summary(c.input), (NoteSummary{c.want, c.want_body})); break;
      case Fn::kTitle: EXPECT_EQ(Title(c.input), c.want); break;
    }
  }
}

TEST(Titles, PartsOfPromptTitle) {
  EXPECT_EQ(FirstPromptSentence("Done! Next"), "Done");
  EXPECT_EQ(FirstPromptSentence("Why? Because"), "Why");
  // Punctuation at the end has no white space after it, so it stays here; CleanPromptPart trims it
  // later.
  EXPECT_EQ(FirstPromptSentence("end."), "end.");
  EXPECT_EQ(FirstPromptSentence("see (a). then"), "see (a)");
  // The dot ends nothing because a digit comes before it, while the one after "(a)" above follows
  // a bracket and does.
  EXPECT_EQ(FirstPromptSentence("item 2. next"), "item 2. next");
  EXPECT_EQ(FirstPromptSentence("wow!next"), "wow!next");
  EXPECT_EQ(FirstPromptSentence("ça. suite"), "ça");
  // The first hyphen has no white space after it, so the second is the separator; the outer blanks
  // are trimmed.
  EXPECT_EQ(HeadClause("  a -b - c  "), "a -b");
  EXPECT_EQ(HeadClause("no dash"), "no dash");
  EXPECT_EQ(UpperFirst(""), "");
  // The literal is split because a hex escape takes in the hex digits that follow it, and "abc"
  // would count as more of them.
  EXPECT_EQ(UpperFirst("\xff"
                       "abc"),
            "\xff"
            "abc");
  EXPECT_EQ(UpperFirst("ßx"), "ßx");  // no single upper-case letter
  EXPECT_EQ(UpperFirst("ωmega"), "Ωmega");
  // The marks "### " and "3. " go first, then "Okay ", "so " and "lets ", and last the final dot.
  EXPECT_EQ(CleanPromptPart("### 3. Okay so lets ship it."), "ship it");
  // The dash part stays, as HeadClause is applied only when a title joins two clauses.
  EXPECT_EQ(CleanPromptPart("Hello there - world..."), "there - world");
}

}  // namespace
}  // namespace vorn::publish
