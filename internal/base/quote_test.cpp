/*
 * Checks quoting, the printable test and the decoder against fixed expectations. A table runs
 * whole strings through GoQuote, while the other two tests call IsPrintRune and DecodeRune
 * directly, to pin range edges and byte lengths that quoted text shows only indirectly.
 */
#include "internal/base/quote.h"

#include <gtest/gtest.h>

namespace vorn::base {
namespace {

TEST(GoQuoteTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Expected values are mostly raw strings, so their backslashes are literal, while the inputs
  // hold the real bytes. The input that starts with NUL needs its explicit length of 7, since a
  // view made from a plain char pointer would stop at once and be empty.
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {std::string_view("\x00\x01\x1b[0m\x1f", 7), R"("\x00\x01\x1b[0m\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\"quoted\" and \\", R"("\"quoted\" and \\")"},
      {"'single'", R"("'single'")"},
      {"~!@#$%^&*()_+{}|:<>?`-=[];,./", R"("~!@#$%^&*()_+{}|:<>?`-=[];,./")"},
      // Printable non-ASCII is kept as UTF-8.
      {"caf\u00e9 \u65e5\u672c\u8a9e \u263a \U0001F600 \u00a1", "\"caf\u00e9 \u65e5\u672c\u8a9e \u263a \U0001F600 \u00a1\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD
      // Bytes outside valid UTF-8, one escape each.
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\xe2\x82", R"("\xe2\x82")"},            // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},            // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      // Non-printable runes.
      {"\u0085", R"("\u0085")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\u0378", R"("\u0378")"},  // unassigned
      {"\U000e0001", R"("\U000e0001")"},
      {"\U000f0000", R"("\U000f0000")"},
      {"\U0010ffff", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(GoQuote(c.in), c.out) << c.out;
}

// Probes both sides of the edges: '~' is the last printable ASCII character and 0x7F follows it.
// 0xA0 is a space, but only the ASCII space counts as printable; 0xD800 is a surrogate and 0xFFFE
// a noncharacter.
TEST(GoQuoteTest, PrintableBoundaries) {
  EXPECT_TRUE(IsPrintRune(' '));
  EXPECT_TRUE(IsPrintRune('~'));
  EXPECT_FALSE(IsPrintRune(0x7F));
  EXPECT_FALSE(IsPrintRune(0xA0));
  EXPECT_TRUE(IsPrintRune(0xFF));
  EXPECT_TRUE(IsPrintRune(0x100));
  EXPECT_TRUE(IsPrintRune(0x4E00));
  EXPECT_TRUE(IsPrintRune(0x1F600));
  EXPECT_FALSE(IsPrintRune(0xD800));
  EXPECT_FALSE(IsPrintRune(0xFFFE));
  EXPECT_FALSE(IsPrintRune(0x10FFFF));
}

TEST(DecodeRuneTest, LengthsAndInvalid) {
  EXPECT_EQ(DecodeRune("a"), std::make_pair(char32_t{'a'}, size_t{1}));
  // The trailing x shows that the length covers the first rune only.
  EXPECT_EQ(DecodeRune("\u00e9x"), std::make_pair(char32_t{0xE9}, size_t{2}));
  EXPECT_EQ(DecodeRune("\u20ac"), std::make_pair(char32_t{0x20AC}, size_t{3}));
  EXPECT_EQ(DecodeRune("\U0001F600"), std::make_pair(char32_t{0x1F600}, size_t{4}));
  // Three well-formed bytes whose value, 0, is too small for the form: only one byte is consumed.
  EXPECT_EQ(DecodeRune("\xe0\x80\x80"), std::make_pair(char32_t{0xFFFD}, size_t{1}));
  EXPECT_EQ(DecodeRune("\x80"), std::make_pair(char32_t{0xFFFD}, size_t{1}));
}

}  // namespace
}  // namespace vorn::base
