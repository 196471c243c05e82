/*
 * Checks flag parsing, the exact error texts and the usage list on a demo set with string,
 * boolean, integer and duration flags. The Fixture sends output to a string stream, so a test can
 * compare everything that was written. Table-driven tests build a new Fixture for each case,
 * because parsing leaves its results in the bound variables. kUsage must be changed together with
 * the Fixture's definitions, since the error and help tests compare the whole list.
 */
#include "internal/base/flags.h"
#include "internal/base/quote.h"

#include <sstream>

#include <gtest/gtest.h>

namespace vorn::base {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The flag set holds pointers to the members below it, so they have to stay at the same address
// while it parses. FlagSet can't be copied, and that keeps a Fixture from being copied as well.
struct Fixture {
  FlagSet fs{"demo"};
  std::ostringstream out;
  std::string server;
  bool dry = false;
  bool v = false;
  // Starts at 0 while the flag's default is 7, so a test that reads 7 shows that defining the flag
  // wrote the default.
  int days = 0;
  Duration every{};

  Fixture() {
    fs.SetOutput(&out);
    fs.StringVar(&server, "server", "http://localhost:3000", "console web URL");
    fs.BoolVar(&dry, "dry-run", false, "show what would go");
    fs.BoolVar(&v, "v", false, "verbose");
    // The backquotes and the line break in the next usage text are there to exercise value naming
    // and the indenting of continuation lines.
    fs.IntVar(&days, "days", 7, "look back `N` days");
    fs.DurationVar(&every, "every", 1h, "how often\nsecond line");
  }
};

TEST(FlagsTest, ParsesTheAcceptedForms) {
  Fixture f;
  // Mixes one and two hyphens with values after "=" and after a blank. The last "-v" comes after
  // "rest", so it is left over and v stays false.
  ASSERT_TRUE(f.fs.Parse(Args{"--server=https://x", "-dry-run", "--days", "0x10", "-every=90s", "-v=false", "rest",
                              "-v"}));
  EXPECT_EQ(f.server, "https://x");
  EXPECT_TRUE(f.dry);
  EXPECT_EQ(f.days, 16);
  EXPECT_EQ(f.every, 90s);
  EXPECT_FALSE(f.v);
  EXPECT_EQ(f.fs.Args(), (Args{"rest", "-v"}));  // stops at the first non-flag
  EXPECT_EQ(f.out.str(), "");
}

TEST(FlagsTest, DefaultsAndTerminators) {
  // Pairs of the arguments given and those expected to be left. Only the flag-ending "--" is
  // dropped. A lone "-" stays in the result.
  const std::pair<Args, Args> cases[] = {
      {{}, {}},
      {{"--", "-v"}, {"-v"}},
      {{"-", "-v"}, {"-", "-v"}},  // a lone hyphen is an argument
      {{"--server", "--", "x"}, {"x"}},  // "--" taken as the value
  };
  for (const auto& [args, rest] : cases) {
    Fixture f;
    ASSERT_TRUE(f.fs.Parse(args));
    EXPECT_EQ(f.fs.Args(), rest);
    EXPECT_EQ(f.days, 7);
    EXPECT_EQ(f.every, 1h);
  }
}

TEST(FlagsTest, IntegerSyntax) {
  // Covers each base prefix, signs and underscores, and the smallest 32-bit value as the lower
  // edge of the range.
  const std::pair<const char*, int> good[] = {
      {"42", 42}, {"-7", -7}, {"+3", 3}, {"0", 0}, {"010", 8}, {"0o17", 15}, {"0b101", 5}, {"1_000", 1000},
      {"0x_ff", 255}, {"-2147483648", -2147483648},
  };
  for (const auto& [text, want] : good) {
    Fixture f;
    // The number is an argument of its own, so "-7" also shows that a value with a leading hyphen
    // is not taken for a flag.
    ASSERT_TRUE(f.fs.Parse(Args{"-days", text})) << text;
    EXPECT_EQ(f.days, want) << text;
  }
  // The two range errors arise at different places: 2147483648 fits 64 bits and fails only when
  // narrowed to int, while the 20-digit number already overflows the 64-bit parse.
  const std::pair<const char*, const char*> bad[] = {
      {"abc", "parse error"}, {"08", "parse error"}, {"1__0", "parse error"}, {"_1", "parse error"},
      {"1_", "parse error"},  {"0x", "parse error"}, {"", "parse error"},    {"2147483648", "value out of range"},
      {"99999999999999999999", "value out of range"},
  };
  for (const auto& [text, why] : bad) {
    Fixture f;
    auto st = f.fs.Parse(Args{"-days", text});
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().Message(), fmt::format("invalid value {} for --days: {}", GoQuote(text), why));
  }
}

// Sorted by name, not by order of definition. The booleans show no default because false is their
// zero value, and only the one-letter flag has its help on the same line.
constexpr const char* kUsage =
    "Usage of demo:\n"
    "  --days N\n"
    "    \tlook back N days (default 7)\n"
    "  --dry-run\n"
    "    \tshow what would go\n"
    "  --every duration\n"
    "    \thow often\n"
    "    \tsecond line (default 1h0m0s)\n"
    "  --server string\n"
    "    \tconsole web URL (default \"http://localhost:3000\")\n"
    "  --v\tverbose\n";

TEST(FlagsTest, ErrorsAreWrittenWithTheFlagListAndKeepTheParsedPrefix) {
  // Each case starts with a valid -dry-run, whose effect must survive the error that follows.
  const std::pair<Args, std::string> cases[] = {
      {{"-dry-run", "-x", "after"}, "unknown flag --x"},
      {{"-dry-run", "--days=abc"}, "invalid value \"abc\" for --days: parse error"},
      {{"-dry-run", "-every", "soon"}, "invalid value \"soon\" for --every: parse error"},
      {{"-dry-run", "-v=maybe"}, "invalid value \"maybe\" for --v: use true or false"},
      {{"-dry-run", "--server"}, "flag --server needs a value"},
      {{"-dry-run", "---x"}, "bad flag syntax: ---x"},
      {{"-dry-run", "-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, want] : cases) {
    Fixture f;
    auto st = f.fs.Parse(args);
    ASSERT_FALSE(st) << want;
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_FALSE(Is(st.error(), ErrHelp()));
    // Compares the whole output, so the message must come first, once, with the list right after
    // it.
    EXPECT_EQ(f.out.str(), want + "\n" + kUsage);
    EXPECT_TRUE(f.dry) << "the flag before the bad one stays parsed";
  }
  Fixture f;
  ASSERT_FALSE(f.fs.Parse(Args{"-x", "after"}));
  // The unknown flag itself has been taken off, and parsing went no further than that.
  EXPECT_EQ(f.fs.Args(), Args{"after"});
}

TEST(FlagsTest, HelpIsDistinguishedAndPrintsUsage) {
  for (const char* h : {"-h", "--help", "-help", "--h"}) {
    Fixture f;
    auto st = f.fs.Parse(Args{h});
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrHelp())) << h;
    EXPECT_EQ(st.error().Message(), "flag: help requested");
    // A help request writes the list alone, with no error line before it.
    EXPECT_EQ(f.out.str(), kUsage);
  }
  // A defined -h is an ordinary flag.
  FlagSet fs("x");
  bool h = false;
  fs.BoolVar(&h, "h", false, "");
  // The defined flag is found before the built-in help is considered, so parsing succeeds.
  ASSERT_TRUE(fs.Parse(Args{"-h"}));
  EXPECT_TRUE(h);
}

TEST(FlagsTest, QuietSetsWriteNothing) {
  FlagSet fs("start");
  std::string format;
  fs.StringVar(&format, "log-format", "text", "text or json");
  fs.SetOutput(nullptr);
  // Without an output the error is still returned, it just isn't written.
  EXPECT_FALSE(fs.Parse(Args{"--nope"}));

  std::ostringstream out;
  FlagSet quiet("");
  quiet.SetOutput(&out);
  // A null function counts as a custom usage that writes nothing, so only the error line remains
  // in the output.
  quiet.SetUsage(nullptr);
  EXPECT_FALSE(quiet.Parse(Args{"--nope"}));
  EXPECT_EQ(out.str(), "unknown flag --nope\n");
}

}  // namespace
}  // namespace vorn::base
