/*
 * Checks the placeholder functions against literal expected texts, with tables for branch names
 * and titles. One test runs an expanded command in /bin/sh, so the quoting is judged by a real
 * shell and not only by its spelling. The cases lean on edges such as values that look like
 * tokens, empty lists, multi-byte characters and unusable expressions.
 */
#include "internal/plugins/placeholders.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/process.h"

namespace vorn::plugins {
namespace {

TEST(ShellQuote, WrapsAndEscapesSingleQuotes) {
  EXPECT_EQ(ShellQuote("it's"), R"('it'\''s')");
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("$HOME `x` \"y\""), "'$HOME `x` \"y\"'");
}

TEST(ExpandCommand, QuotesEveryValue) {
  PlaceholderValues v;
  v.changed_files = {"a.js", "b c.js"};
  EXPECT_EQ(ExpandCommand("npm test -- {changed_files}", v), "npm test -- 'a.js' 'b c.js'");
  v.changed_files.clear();
  EXPECT_EQ(ExpandCommand("npm test -- {changed_files}", v), "npm test -- ");
  EXPECT_EQ(ExpandCommand("gh pr comment {pr_url}", v), "gh pr comment ''");

  // The title holds the text of another token that also has a value, so a second scan of inserted
  // text would show up as job/x in its place.
  v.title = "{branch}";
  v.branch = "job/x";
  v.failed_checks = {"lint", "unit tests"};
  EXPECT_EQ(ExpandCommand("{title} {branch} {failed_checks} {other} {", v),
            "'{branch}' 'job/x' 'lint' 'unit tests' {other} {");
}

TEST(ExpandCommand, ValuesReachTheShellUnchanged) {
  PlaceholderValues v;
  v.title = R"(it's "quoted" $(touch /tmp/never) `id` \ ; | &&)";
  // The shell's printf repeats its format for each argument, so every value lands on its own line.
  // The empty file name shows as the blank line at the end, which proves that '' arrives as an
  // argument.
  v.changed_files = {"a b.js", "c'd.js", ""};
  std::string command = ExpandCommand("printf '%s\\n' {title} {changed_files}", v);
  auto result = base::RunProcess(base::Background(), {.argv = {"/bin/sh", "-c", command}});
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->exit_code, 0) << result->stderr_data;
  EXPECT_EQ(result->stdout_data, v.title + "\na b.js\nc'd.js\n\n");
}

TEST(ExpandPrompt, PlainValues) {
  PlaceholderValues v;
  v.base = "main";
  v.title = "it's {slug}";
  v.slug = "s";
  v.changed_files = {"a.js", "b c.js"};
  v.failed_checks = {"lint", "unit tests"};
  EXPECT_EQ(ExpandPrompt("{base}: {title}\n{changed_files}\nFailed: {failed_checks}", v),
            "main: it's {slug}\na.js\nb c.js\nFailed: lint, unit tests");
}

TEST(BranchName, Cases) {
  struct Case {
    std::string tmpl, ticket, slug, want;
  };
  // In the last row the ticket is itself "{slug}": it stays unexpanded, giving "x/{slug}y", then
  // "x/-slug-y" and finally "x/slug-y".
  const Case cases[] = {
      {"{ticket}-{slug}", "ABC-12", "fix-login", "ABC-12-fix-login-1a2b3c4d"},
      {"{ticket}/{slug}", "", "fix-login", "fix-login-1a2b3c4d"},
      {"{ticket}", "", "fix-login", ""},
      {"feature//{slug}..", "", "a__b", "feature/a_b-1a2b3c4d"},
      {"{slug}", "", "Émilie's  fix!", "milie-s-fix-1a2b3c4d"},
      {"-._/", "", "", ""},
      {"x/{ticket}{slug}", "{slug}", "y", "x/slug-y-1a2b3c4d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BranchName(c.tmpl, c.ticket, c.slug, "1a2b3c4d"), c.want) << c.tmpl << " " << c.slug;
  }
}

TEST(TitleOf, Cases) {
  struct Case {
    std::string tmpl, ticket, title;
    int max;
    std::string want;
  };
  // In the third row the colon goes although the template has no {ticket}, because an empty ticket
  // alone triggers the trimming around {title}. In the last row the blank is at byte 6, past 8 /
  // 2, so the cut falls there.
  const Case cases[] = {
      {"{ticket}: {title}", "", "Fix login", 0, "Fix login"},
      {"[{ticket}] {title}", "ABC-12", "Fix login", 0, "[ABC-12] Fix login"},
      {"feat: {title}", "", "Fix login", 0, "feat Fix login"},
      {"feat: {title}", "ABC-12", "Fix login", 0, "feat: Fix login"},
      {"{title} ({ticket})", "", "Fix login", 0, "Fix login"},
      {"{ticket}", "", "Fix login", 0, "Fix login"},
      {"{title}", "{ticket}", "{ticket} x", 0, "{ticket} x"},
      {"", "", "Fix login  ", 0, "Fix login  "},
      // Cut at a word past half of the maximum, then trailing " ,;:-" dropped.
      {"", "", "Fix the login page, please do it now", 20, "Fix the login page"},
      {"", "", "Fix loginpagebuttonsandmore", 20, "Fix loginpagebuttons"},
      {"", "", "Fixing a bug, quickly now", 14, "Fixing a bug"},
      {"", "", "exactly twenty chars-", 21, "exactly twenty chars-"},
      // The maximum counts characters; the blank's position is in bytes.
      {"", "", "ééééééééé", 8, "éééééééé"},
      {"", "", "ééé éééééé", 8, "ééé"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TitleOf(c.tmpl, c.ticket, c.title, c.max), c.want) << c.tmpl << " | " << c.title;
  }
}

TEST(TicketOf, FirstNonEmptyMatchInOrder) {
  std::vector<std::string> texts = {"Fix login", "See ABC-12 and XYZ-9", "DEF-3"};
  EXPECT_EQ(TicketOf(R"([A-Z]+-\d+)", texts), "ABC-12");
  // This expression matches the empty string at the start of each text, which does not count as a
  // ticket.
  EXPECT_EQ(TicketOf("x*", texts), "");
  EXPECT_EQ(TicketOf("([", texts), "");
  EXPECT_EQ(TicketOf("", texts), "");
  EXPECT_EQ(TicketOf("D.F-\\d", texts), "DEF-3");
}

TEST(UsesChangedFiles, LooksAtTheCommandOnly) {
  protocol::PipelineStep step;
  step.run = "eslint {changed_files}";
  EXPECT_TRUE(UsesChangedFiles(step));
  step.run = "eslint .";
  step.prompt = "{changed_files}";
  EXPECT_FALSE(UsesChangedFiles(step));
}

}  // namespace
}  // namespace vorn::plugins
