/*
 * Table-driven checks of the naming helpers and the selection parser, made on plain strings
 * without touching the file system. The expected lists also fix the order of results: Candidates
 * answers in path order, ParseSelection in the order the user typed.
 */
#include "internal/runner/setup/setup.h"

#include <gtest/gtest.h>

namespace vorn::setup {
namespace {

TEST(FriendlyName, PrefersComputerThenHostThenSystemName) {
  struct Case {
    std::string computer, host, system, want;
  } cases[] = {
      {"  Ada's MacBook \n", "ada.local", "darwin", "Ada's MacBook"},
      {" \t ", "studio.local", "darwin", "studio"},
      {"", " build-box ", "linux", "build-box"},
      {"", "192.168.1.20", "darwin", "My Mac"},
      {"", "fe80::1", "darwin", "My Mac"},
      {"", "10.0.0.1.local", "linux", "My computer"},
      {"", "1.2.3", "darwin", "1.2.3"},
      {"", ".local", "darwin", "My Mac"},
      {"", "", "linux", "My computer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FriendlyName(c.computer, c.host, c.system), c.want) << c.computer << "|" << c.host;
  }
}

}  // namespace
}  // namespace vorn::setup

namespace vorn::setup {
namespace {

TEST(SafeName, KeepsTheSafeCharactersAndTurnsEveryOtherCodePointIntoOneDash) {
  // Neighbouring dashes are not merged: in the "caf" case the accented letter gives one and the
  // space another, hence "caf--bar".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"My Repo!", "My-Repo"}, {"!!!", ""},
      {"a.b_c-d", "a.b_c-d"},  {"caf\xc3\xa9 bar", "caf--bar"},  // é is one code point
      {"x\xff\xfey", "x--y"},                                    // two undecodable bytes
      {"\xe2\x82\xac", ""},                                      // € alone
      {"--a--", "a"},          {".hidden.", ".hidden."},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeName(c.in), c.want) << c.in;
}

TEST(Candidates, ProposesBaseNamesOrParentAndBaseWhenABaseNameRepeats) {
  // "app" occurs twice and gets its parent in front. The two spellings of the tool folder clean to
  // one path, so "tool" counts once and stays short.
  EXPECT_EQ(Candidates({"/h/dev/a/app", "/h/code/b/app", "/h/dev/tool/", "/h/dev//tool"}),
            (std::vector<Repo>{{"b-app", "/h/code/b/app"}, {"a-app", "/h/dev/a/app"}, {"tool", "/h/dev/tool"}}));
  // Parent and base are both equal here, so the prefix does not separate the folders and the
  // second in path order is numbered.
  EXPECT_EQ(Candidates({"/h/dev/x/app", "/h/work/x/app"}),
            (std::vector<Repo>{{"x-app", "/h/dev/x/app"}, {"x-app-2", "/h/work/x/app"}}));
}

// Base names are counted before they are made safe, so "web" and "web!" count as different and get
// no parent in front; the numbering alone separates them. A space sorts before '-', which puts "my
// app" ahead of "my-app".
TEST(Candidates, NamesAreUniqueOnceMadeSafeAndNeverTakeAnAllowedName) {
  // "my app" and "my-app" are one name once made safe; so are "web!" and
  // "web", which is also allowed already.
  EXPECT_EQ(Candidates({"/h/dev/my app", "/h/dev/my-app", "/h/dev/web!", "/h/code/web"}, {"web", "web-2"}),
            (std::vector<Repo>{{"web-3", "/h/code/web"},
                               {"my-app", "/h/dev/my app"},
                               {"my-app-2", "/h/dev/my-app"},
                               {"web-4", "/h/dev/web!"}}));
  // Names that are empty once made safe stay empty, however many.
  EXPECT_EQ(Candidates({"/h/dev/!!", "/h/dev/??"}), (std::vector<Repo>{{"", "/h/dev/!!"}, {"", "/h/dev/??"}}));
}

TEST(ParseSelection, ReadsNumbersNoneAndAll) {
  // In "3, 1 3" the rows come out as 2 and 0: the typed order is kept and the repeated 3 is
  // dropped.
  struct Case {
    std::string answer;
    std::vector<size_t> want;
  } cases[] = {
      {"3, 1 3", {2, 0}}, {"  ALL ", {0, 1, 2}}, {"", {}},       {" None", {}},
      {"2,,,1", {1, 0}},  {"+2", {1}},           {"\t1\t", {0}},
  };
  for (const Case& c : cases) {
    auto got = ParseSelection(c.answer, 3);
    ASSERT_TRUE(got) << c.answer << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.answer;
  }
  // Each input fails in its own way: below or above the range, negative, not a number, a bad piece
  // after a good one, a number followed by other text, and one too large for long long.
  for (std::string bad : {"0", "4", "-1", "two", "1 x", "1.5", "99999999999999999999"}) {
    auto got = ParseSelection(bad, 3);
    ASSERT_FALSE(got) << bad;
  }
  // The message quotes the piece that failed, not the whole answer, even though "1" before it was
  // valid.
  EXPECT_EQ(ParseSelection("1 0", 3).error().Message(), "\"0\" is not one of 1\u20133");
  EXPECT_EQ(ParseSelection("x\"y", 2).error().Message(), "\"x\\\"y\" is not one of 1\u20132");
}

}  // namespace
}  // namespace vorn::setup
