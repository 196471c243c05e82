/*
 * Checks the output cleaning, the sign-in search, the masking and the choice of a failure line on
 * literal texts, and the helpers that build a task's environment and find programs. The text cases
 * compare whole results, so an extra or missing line fails too. Only the program search touches
 * the disk, inside a temporary folder.
 */
#include "internal/runner/machinesetup/text.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/runner/machinesetup/env.h"
#include "internal/testutil/testutil.h"

namespace vorn::machinesetup {
namespace {

using ::testing::ElementsAre;

TEST(CleanLinesTest, ShowsWhatATerminalWouldShow) {
  struct Case {
    std::string name;
    std::string in;
    std::vector<std::string> want;
  };
  // The title case splits its literal after \x07 because the "d" of "done" would otherwise be read
  // as a further hex digit.
  const std::vector<Case> cases = {
      {"a redrawn progress line shows its last state", "progress 10%\rprogress 100%\r\n", {"progress 100%"}},
      {"escape sequences go",
       "\x1b[1;32mok\x1b[0m\n\x1b]0;title\x07"
       "done\n",
       {"ok", "done"}},
      {"a line of only an escape and blanks is dropped", "a\n\x1b[2K   \nb", {"a", "b"}},
      {"controls but tab go, high bytes stay, leading blanks stay", "  x\ty\x01\x7f \u2022\n", {"  x\ty \u2022"}},
      {"an OSC ended by ESC backslash", "\x1b]8;;https://x\x1b\\link\n", {"link"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanLines(c.in), c.want) << c.name;
}

TEST(SummarizeTest, KeepsTheLastLinesAndFindsTheSignInAddressAndCode) {
  std::string raw;
  for (int i = 1; i <= 100; ++i) raw += fmt::format("line {}\n", i);
  Summary s = Summarize(raw, {}, false, 40);
  ASSERT_EQ(s.lines.size(), 40u);
  EXPECT_EQ(s.lines.front(), "line 61");
  EXPECT_EQ(s.lines.back(), "line 100");

  // The address is followed by ")." and holds a code-like value in its query, so one input checks
  // both the trimming of punctuation and the blanking of addresses.
  s = Summarize("Open (https://example.com/device?c=WXYZ-9876).\nthen type ABCD-1234 there\ncode abc\n", {"abc"}, true,
                40);
  EXPECT_EQ(s.url, "https://example.com/device?c=WXYZ-9876");
  EXPECT_EQ(s.code, "ABCD-1234");         // the one inside the address is not taken
  EXPECT_EQ(s.lines.back(), "code abc");  // 3 bytes stay visible
  EXPECT_EQ(Summarize("http://plain.example\n", {}, true, 40).url, "");
}

TEST(RedactTest, MasksSecretsOfFourBytesOrMore) {
  // "abc" is in the list but has 3 bytes and stays; "abcd" is masked at both places, so the search
  // goes on after a replacement.
  EXPECT_EQ(Redact("pin abc, word abcd, again abcd", {"abc", "abcd"}), "pin abc, word ••••, again ••••");
  EXPECT_EQ(Redact("nothing", {}), "nothing");
}

TEST(FailureLineTest, PrefersTheMessageBeforeAUsageText) {
  EXPECT_EQ(FailureLine("error: bad flag\nUsage: prog [flags]\n  -x  a flag\n"), "error: bad flag");
  // The usage line comes first here, with no message before it, so the last visible line is the
  // answer.
  EXPECT_EQ(FailureLine("Usage: prog [flags]\n  -x  a flag\n"), "-x  a flag");
  EXPECT_EQ(FailureLine(""), "");
  EXPECT_EQ(LastLine("a\n  b  \n\n"), "b");
}

TEST(PathWithUserBinTest, PutsTheUserFolderFirstOnce) {
  struct Case {
    std::string path, want;
  };
  // The user folder is recognised in other spellings, with a trailing slash, "/./" or "//", and
  // moved to the front once. Empty entries vanish, but a repeated /usr/bin stays repeated.
  const std::vector<Case> cases = {
      {"/usr/bin::/home/me/.local/bin/:/usr/bin", "/home/me/.local/bin:/usr/bin:/usr/bin"},
      {"", "/home/me/.local/bin"},
      {"/home/me/.local/./bin:/bin:/home/me//.local/bin", "/home/me/.local/bin:/bin"},
      {"/opt/x/../bin", "/home/me/.local/bin:/opt/x/../bin"},  // other entries stay uncleaned
  };
  for (const auto& c : cases) EXPECT_EQ(PathWithUserBin(c.path, "/home/me"), c.want) << c.path;

  // Of two inherited PATH entries the last one, /b, is kept and gets the user folder. The extra
  // entries follow unchanged, their own PATH included.
  EXPECT_THAT(TaskEnv({"A=1", "PATH=/a", "B=2", "PATH=/b"}, "/h", {"C=3", "PATH=/c"}),
              ElementsAre("A=1", "B=2", "PATH=/h/.local/bin:/b", "C=3", "PATH=/c"));
  EXPECT_THAT(TaskEnv({"A=1"}, "/h", {}), ElementsAre("A=1", "PATH=/h/.local/bin"));
  // The last entry of a name wins, and PATHX must not pass for PATH.
  EXPECT_EQ(EnvValue({"PATH=/a", "PATHX=/x", "PATH=/b"}, "PATH"), "/b");
}

TEST(LookPathInTest, FindsTheFirstExecutableFile) {
  testutil::TempDir tmp;
  tmp.Write("a/gh", "not executable", 0644);
  tmp.Write("b/gh", "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(tmp.path() / "c" / "gh");
  // The search has to pass an empty entry, a folder named gh and a file without the execute bit
  // before it reaches b/gh.
  const std::string path = fmt::format(":{0}/c:{0}/a:{0}/b", tmp.str());
  EXPECT_EQ(LookPathIn("gh", path).value(), tmp.str() + "/b/gh");
  // A name containing a slash comes back as given, even with an empty search path.
  EXPECT_EQ(LookPathIn("./install.sh", "").value(), "./install.sh");
  auto missing = LookPathIn("nope", path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "nope is not installed (not on PATH)");
}

}  // namespace
}  // namespace vorn::machinesetup
