#include <gtest/gtest.h>

#include "internal/workers/prompts.h"
#include "internal/workers/suggestion.h"

namespace vorn::workers {
namespace {

TEST(Prompts, FreshConversationNotes) {
  EXPECT_EQ(LostSessionPrompt("  \n", "Go on"),
            "[Vorn: your earlier conversation in this worktree could not be resumed, so this is a fresh session. "
            "Before answering, catch up from the branch: its recent commits, `git status`, and the notes in "
            ".vorn/.]\n\nGo on");
  EXPECT_EQ(LostSessionPrompt(" user: hi\nagent: hello \n", "Go on"),
            "[Vorn: your earlier conversation in this worktree could not be resumed, so this is a fresh session. "
            "Before answering, catch up from the branch: its recent commits, `git status`, and the notes in "
            ".vorn/. The conversation so far, most recent last:\n\nuser: hi\nagent: hello\n]\n\nGo on");
  EXPECT_EQ(CarriedPrompt(" \n", "next"), "next");
  EXPECT_EQ(CarriedPrompt("\nDid A.\n", "next"),
            "[Vorn: this conversation continues in a fresh session (it was compacted, or rewound). What came "
            "before this message:\n\nDid A.\n]\n\nnext");
  EXPECT_EQ(RetryPrompt("p"),
            "[Vorn: your last try at this message stopped on a temporary error. If you had already started on "
            "it, carry on from where you stopped instead of starting over.]\n\np");
}

TEST(Suggestion, SplitTakesTheLastTag) {
  SplitText s = SplitSuggestion("Done.\n<next-prompt>\u201CShip it\u201D</next-prompt>");
  EXPECT_EQ(s.visible, "Done.");
  EXPECT_EQ(s.suggestion, "Ship it");

  s = SplitSuggestion("a <next-prompt>x</next-prompt>\nb\n<next-prompt>  `Run   the\ttests`  \n");
  EXPECT_EQ(s.visible, "a <next-prompt>x</next-prompt>\nb");
  EXPECT_EQ(s.suggestion, "Run the tests");

  s = SplitSuggestion("no tag \n");
  EXPECT_EQ(s.visible, "no tag \n");
  EXPECT_EQ(s.suggestion, "");
}

TEST(Suggestion, HideDropsTheTagAndItsBeginning) {
  EXPECT_EQ(HideSuggestion("All set <next-pro"), "All set");
  EXPECT_EQ(HideSuggestion("All set\n<"), "All set");
  EXPECT_EQ(HideSuggestion("All set\n<next-prompt>Merge"), "All set");
  EXPECT_EQ(HideSuggestion("a < b"), "a < b");
  EXPECT_EQ(HideSuggestion("keep trailing  "), "keep trailing  ");
}

TEST(Suggestion, CleanCutsLongTextAtAWord) {
  EXPECT_EQ(CleanSuggestion("  \"'Hi'\"  "), "Hi");
  EXPECT_EQ(CleanSuggestion("\u2018\u2019"), "");
  std::string words;
  while (words.size() < 400) words += "word ";
  std::string cut = CleanSuggestion(words);
  EXPECT_LE(cut.size(), 300u);
  EXPECT_EQ(cut.back(), 'd');
  // One long run without blanks is cut at a UTF-8 boundary, never inside é.
  std::string run = "a";
  while (run.size() < 400) run += "\xC3\xA9";
  cut = CleanSuggestion(run);
  EXPECT_EQ(cut.size(), 299u);
  EXPECT_EQ(cut.substr(cut.size() - 2), "\xC3\xA9");
}

TEST(Suggestion, AskAppendsTheRequest) {
  EXPECT_EQ(AskForSuggestion("  "), "  ");
  EXPECT_EQ(AskForSuggestion("Fix it"),
            "Fix it\n\n(For the console: end your final message with one line <next-prompt>…</next-prompt> "
            "holding the message the user is most likely to send you next, in their voice, under 15 words. Put "
            "nothing after it.)");
}

}  // namespace
}  // namespace vorn::workers
