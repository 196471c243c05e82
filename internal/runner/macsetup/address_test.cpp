/*
 * Checks the address helpers with tables of inputs and exact expected results. Most tables mix
 * ordinary input with values just outside the rules, and an empty expected string stands for a
 * refusal or for nothing found. Each check prints its input, so a failing row can be told from its
 * neighbours. The inputs are literals, and nothing is fetched.
 */
#include "internal/runner/macsetup/address.h"

#include <gtest/gtest.h>

namespace vorn::macsetup {
namespace {

// The middle of the error text; the tests put the quoted input before it and the short default
// address after it.
const std::string kAddressHelp = " is not a console address. It is what your browser shows when Vorn is open, like ";

TEST(ConsoleURLTest, NormalisesWhatTheOwnerTypes) {
  struct Case {
    std::string in;
    std::string want;  // "" when it fails
  };
  // The rows cover a missing scheme, surrounding blanks, repeated slashes and a cut query or
  // fragment. The refused ones include "#only-a-fragment", which is empty once the fragment is
  // gone.
  for (const Case& c : std::vector<Case>{
           {"c.example/team/", "https://c.example/team"},
           {"  https://c.example//  ", "https://c.example"},
           {"http://localhost:8080", "http://localhost:8080"},
           {"https://c.example/a?x=1#link=abc", "https://c.example/a"},
           {"c.example#frag", "https://c.example"},
           {"ftp://c.example", ""},
           {"two words", ""},
           {"https://two words", ""},
           {"https:///path", ""},
           {"", ""},
           {"   ", ""},
           {"#only-a-fragment", ""},
       }) {
    auto got = ConsoleURL(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.in;
    } else {
      // ASSERT ends the test at an error, so the next line does not read a value that is not
      // there.
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(ConsoleURLTest, TheErrorQuotesTheTrimmedTextAndShowsTheDefaultConsole) {
  EXPECT_EQ(ConsoleURL("  two words ").error().Message(), "\"two words\"" + kAddressHelp + "console.vorn.dev");
  EXPECT_EQ(ConsoleURL("").error().Message(), "\"\"" + kAddressHelp + "console.vorn.dev");
  // Quotes and the tab inside the input must appear escaped in the message.
  EXPECT_EQ(ConsoleURL("say \"hi\"\tnow").error().Message(),
            "\"say \\\"hi\\\"\\tnow\"" + kAddressHelp + "console.vorn.dev");
}

TEST(SplitLinkTest, TakesOnlyAWellFormedCode) {
  // The shortest code allowed, with "_" and "-" among its characters; substr(1) makes it one too
  // short.
  const std::string sixteen = "Abcdefgh_-123456";
  struct Case {
    std::string in;
    std::string before;
    std::string code;
  };
  // Lengths 15, 16, 200 and 201 test both limits. The last rows spoil a good code with a forbidden
  // character, a parameter before it, or a second fragment. In every row the address part
  // survives.
  for (const Case& c : std::vector<Case>{
           {"https://c.example", "https://c.example", ""},
           {"https://c.example#link=" + sixteen, "https://c.example", sixteen},
           {"https://c.example#link=" + sixteen.substr(1), "https://c.example", ""},
           {"https://c.example#link=" + std::string(200, 'a'), "https://c.example", std::string(200, 'a')},
           {"https://c.example#link=" + std::string(201, 'a'), "https://c.example", ""},
           {"https://c.example#link=" + sixteen + "!", "https://c.example", ""},
           {"https://c.example#x=1&link=" + sixteen, "https://c.example", ""},
           {"https://c.example#link=" + sixteen + "#more", "https://c.example", ""},
       }) {
    EXPECT_EQ(SplitLink(c.in), std::make_pair(c.before, c.code)) << c.in;
  }
}

TEST(HostTest, ShortAddressKeepsPortAndPath) {
  // The port and the inner path stay, while the scheme, query, fragment and closing slashes go.
  // The last three rows have no host to shorten to and come back unchanged.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://c.example", "c.example"},
           {"https://c.example/", "c.example"},
           {"http://localhost:8080/team/x//", "localhost:8080/team/x"},
           {"https://c.example/a?q=1#f", "c.example/a"},
           {"mailto:owner", "mailto:owner"},
           {"not an address", "not an address"},
           {"", ""},
       }) {
    EXPECT_EQ(Host(in), want) << in;
  }
}

TEST(ApprovalPageTest, SetsViaAndSortsTheParameters) {
  // Two "via" values around another parameter become a single one, sorted behind "user_code".
  // "one+two" and "%2F" must come out of decoding and encoding as they went in.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://c.example/device?via=mail&user_code=AB-CD&via=x",
            "https://c.example/device?user_code=AB-CD&via=mac-app"},
           {"https://c.example/device", "https://c.example/device?via=mac-app"},
           {"https://c.example/d?b=2&a=one+two&c=%2F", "https://c.example/d?a=one+two&b=2&c=%2F&via=mac-app"},
           {"", ""},
           {"://bad", "://bad"},
       }) {
    EXPECT_EQ(ApprovalPage(in), want) << in;
  }
}

TEST(ConsoleFromDownloadTest, TheFirstAddressThatIsNotGitHubNamesTheConsole) {
  struct Case {
    std::vector<std::string> list;
    std::string want;
  };
  // In the first two rows a GitHub address is passed over and the next one decides, once with a
  // path before "/downloads/" and once with a port. "notgithub.com" only ends like GitHub's name
  // and therefore counts as a console.
  for (const Case& c : std::vector<Case>{
           {{"https://objects.githubusercontent.com/release/Vorn.zip", "https://c.example/team/downloads/mac"},
            "https://c.example/team"},
           {{"https://github.com/o/r/releases/download/v1/Vorn.zip", "https://c.example:8443/get"},
            "https://c.example:8443"},
           {{" https://c.example/downloads/ "}, "https://c.example"},
           {{"https://c.example/a//downloads/x/downloads/y"}, "https://c.example/a"},
           {{"ftp://c.example/x", "nonsense", "file:///Users/o/Vorn.zip", "https://d.example/"}, "https://d.example"},
           {{"https://notgithub.com/x"}, "https://notgithub.com"},
           {{"https://github.com", "https://api.github.com/x"}, ""},
           {{}, ""},
       }) {
    // An empty list has no first entry to print, hence the fixed text.
    EXPECT_EQ(ConsoleFromDownload(c.list), c.want) << (c.list.empty() ? "(empty)" : c.list[0]);
  }
}

TEST(QuarantineEventTest, OnlyAUUIDInTheFourthField) {
  const std::string uuid = "0B7E4C9A-1F2D-4E3B-9A8C-7D6E5F4A3B2C";
  // substr(1) leaves 35 characters and fails on length. The row with the quotes is split at its
  // own ";", so its fourth field is too short. The row ending in "G" has the right length and
  // fails on that one character.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"0083;65a1b2c3;Safari;" + uuid + "\n", uuid},
           {"0083;65a1b2c3;Safari;" + uuid + ";extra", uuid},
           {"0083;65a1b2c3;Safari", ""},
           {"0083;65a1b2c3;Safari;" + uuid.substr(1), ""},
           {"0083;65a1b2c3;Safari;x' or '1'='1'; select 'xxxxxxxx", ""},
           {"0083;65a1b2c3;Safari;0B7E4C9A-1F2D-4E3B-9A8C-7D6E5F4A3B2G", ""},
           {"", ""},
       }) {
    EXPECT_EQ(QuarantineEvent(in), want) << in;
  }
}

}  // namespace
}  // namespace vorn::macsetup
