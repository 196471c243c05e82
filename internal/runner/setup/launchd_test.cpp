/*
 * Pins the generated property list byte for byte, and separately which of its parts are escaped.
 * The escaping helper is tested alone first, then through the complete text.
 */
#include "internal/runner/setup/launchd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::setup {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(XmlEscape, ReplacesTheFourMarkupCharactersAndKeepsApostrophes) {
  EXPECT_EQ(XmlEscape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e'f");
  EXPECT_EQ(XmlEscape("&amp;"), "&amp;amp;");  // one pass: never re-read
  EXPECT_EQ(XmlEscape(""), "");
}

TEST(LaunchdPlist, WritesTheAgentLineByLine) {
  // PATH is passed before HOME, but the expected text has HOME first, since the map sorts its
  // keys.
  const std::string plist =
      LaunchdPlist("app.example.agent", "app.example", "/Users/ada/Applications/V.app/vorn",
                   "/Users/ada/Library/Logs/x.log", {{"PATH", "/usr/bin:/bin"}, {"HOME", "/Users/ada"}});
  // Compares the whole text, so a change of a tab, a key or the order in the template fails here
  // and has to be made in both places.
  EXPECT_EQ(plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n"
            "\t<key>Label</key>\n\t<string>app.example.agent</string>\n"
            "\t<key>AssociatedBundleIdentifiers</key>\n\t<array>\n\t\t<string>app.example</string>\n\t</array>\n"
            "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>/Users/ada/Applications/V.app/vorn</string>\n"
            "\t\t<string>start</string>\n\t</array>\n"
            "\t<key>EnvironmentVariables</key>\n\t<dict>\n"
            "\t\t<key>HOME</key>\n\t\t<string>/Users/ada</string>\n"
            "\t\t<key>PATH</key>\n\t\t<string>/usr/bin:/bin</string>\n"
            "\t</dict>\n"
            "\t<key>RunAtLoad</key>\n\t<true/>\n\t<key>KeepAlive</key>\n\t<true/>\n"
            "\t<key>ThrottleInterval</key>\n\t<integer>10</integer>\n"
            "\t<key>StandardOutPath</key>\n\t<string>/Users/ada/Library/Logs/x.log</string>\n"
            "\t<key>StandardErrorPath</key>\n\t<string>/Users/ada/Library/Logs/x.log</string>\n"
            "</dict>\n</plist>\n");
}

TEST(LaunchdPlist, EscapesPathsAndVariablesButNotTheFixedNames) {
  // Markup characters in the label and the bundle identifier show that these two go in raw. The
  // resulting text is not well-formed XML, so callers must pass names without such characters.
  const std::string plist = LaunchdPlist("l&l", "b<b", "/tmp/R&D <x>/\"vorn\"", "/tmp/it's.log", {{"A<B", "x&y"}});
  EXPECT_THAT(plist, HasSubstr("<string>l&l</string>"));
  EXPECT_THAT(plist, HasSubstr("<string>b<b</string>"));
  EXPECT_THAT(plist, HasSubstr("<string>/tmp/R&amp;D &lt;x&gt;/&quot;vorn&quot;</string>"));
  EXPECT_THAT(plist, HasSubstr("<string>/tmp/it's.log</string>"));
  EXPECT_THAT(plist, HasSubstr("\t\t<key>A&lt;B</key>\n\t\t<string>x&amp;y</string>\n"));
  // With no variables the dict's opening and closing lines follow each other directly, without a
  // blank line between them.
  EXPECT_THAT(LaunchdPlist("l", "b", "p", "g", {}), HasSubstr("\t<dict>\n\t</dict>\n"));
  // Checks the whole text, so a second, unescaped copy of the path elsewhere would be caught too.
  EXPECT_THAT(plist, Not(HasSubstr("R&D")));
}

}  // namespace
}  // namespace vorn::setup
