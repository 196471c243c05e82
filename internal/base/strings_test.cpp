/*
 * Checks the text helpers on plain, non-ASCII and malformed input, since trimming decodes UTF-8
 * while splitting and lower-casing work on bytes.
 */
#include "internal/base/strings.h"

#include <gtest/gtest.h>

namespace vorn::base {
namespace {

TEST(TrimSpace, TrimsASCIIAndUnicodeSpaceOnly) {
  // Each input is trimmed whole; the malformed ones must come back byte for byte.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\u00a0\u3000x\u2009", "x"},
      {"\xc0\xa0x", "\xc0\xa0x"},  // an overlong form is not a no-break space
      {"\xe2\x80", "\xe2\x80"},    // a truncated sequence stays
      {"é", "é"},
      {" \r\n ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  EXPECT_TRUE(Blank("\u2028 "));
  EXPECT_EQ(FirstLine("\n  one \ntwo"), "one");
  EXPECT_EQ(TrimTrailingSlashes("https://x//"), "https://x");
}

TEST(Strings, FieldsLowerAndDotsAreByteWise) {
  // The double newline is one separator, and the outer blanks yield no empty fields.
  EXPECT_EQ(Fields("  a\tb\n\nc  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \t\n").empty());
  EXPECT_EQ(AsciiLower("GitHub.COM/Ä"), "github.com/Ä");  // bytes above ASCII untouched
  EXPECT_TRUE(ContainsAny("remote: GH006 protected", {"nope", "GH006"}));
  EXPECT_FALSE(ContainsAny("", {"x"}));
  EXPECT_EQ(EscapeDots("a.b.c"), "a\\.b\\.c");
}

}  // namespace
}  // namespace vorn::base
