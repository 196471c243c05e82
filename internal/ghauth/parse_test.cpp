#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ghauth/bind.h"
#include "internal/ghauth/login.h"
#include "internal/ghauth/status.h"
#include "internal/ghauth/version.h"

namespace vorn::ghauth {
namespace {

using ::testing::ElementsAre;

TEST(ParseStatus, Table) {
  struct Case {
    const char* what;
    std::string output;
    Status want;
  } cases[] = {
      {"two accounts, second active",
       "github.com\n"
       "  \xe2\x9c\x93 Logged in to github.com account octo (keyring)\n"
       "  - Active account: false\n"
       "  \xe2\x9c\x93 Logged in to github.com account Hub-Bot (GH_CONFIG_DIR/hosts.yml)\n"
       "  - Active account: true\n",
       {{"octo", "Hub-Bot"}, "Hub-Bot"}},
      {"one account, older gh without marker", "  \xe2\x9c\x93 Logged in to github.com as octo (oauth_token)\r\n",
       {{"octo"}, "octo"}},
      {"failed login between account and marker",
       "  Logged in to github.com account octo (keyring)\n"
       "  X Failed to log in to github.com account octo (keyring)\n"
       "  - Active account: true\n"
       "  Logged in to github.com account other (keyring)\n"
       "  - Active account: false\n",
       {{"octo", "other"}, ""}},
      {"account line mentioning Failed is not an account",
       "  X Failed: Logged in to github.com account ghost\n  Logged in to github.com account octo\n",
       {{"octo"}, "octo"}},
      {"another host is ignored", "  Logged in to ghe.example.com account octo\n  Logged in to githubXcom account x\n",
       {{}, ""}},
      {"nothing", "You are not logged into any GitHub hosts.\n", {{}, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStatus(c.output), c.want) << c.what;
}

TEST(Resolve, PrefersThenFallsBackThenActive) {
  Status s{{"Octo", "hub-bot", "third"}, "third"};
  EXPECT_EQ(Resolve(s, "octo", "hub-bot"), "Octo");
  EXPECT_EQ(Resolve(s, "nobody", "HUB-BOT"), "hub-bot");
  EXPECT_EQ(Resolve(s, "", "nobody"), "third");
  EXPECT_EQ(Resolve(Status{}, "octo", "x"), "");
  EXPECT_TRUE(s.Has("OCTO"));
  EXPECT_FALSE(s.Has("oct"));
}

TEST(Older, Table) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"2.39.1", "2.40.0", true},
      {"gh version 2.40.0 (2024-01-01)", "2.40.0", false},
      {"dev", "2.40.0", false},
      {"2.40.0", "dev", false},
      {"2.9.0", "2.10.0", true},
      {"2.10.0", "2.9.0", false},
      {"1.99.99", "2.0.0", true},
      {"2.40.1", "2.40.10", true},
      {"99999999999999999999.0.0", "100000000000000000000.0.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Older(c.a, c.b), c.want) << c.a << " vs " << c.b;
  EXPECT_EQ(ParseVersion("gh version 2.40.0 (2024-01-01)\nhttps://github.com/cli/cli/releases/tag/v2.40.0"),
            "2.40.0");
  EXPECT_EQ(ParseVersion("v1.2"), "");
}

TEST(ValidLogin, Table) {
  for (const std::string& ok : std::vector<std::string>{"a", "octo", "Hub-Bot", "0x", "a-", std::string(39, 'a')}) EXPECT_TRUE(ValidLogin(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", "-a", "a b", "a_b", "a.b", std::string(40, 'a'), "octo\n"}) {
    EXPECT_FALSE(ValidLogin(bad)) << bad;
  }
}

TEST(Binding, FixedTexts) {
  EXPECT_EQ(NoreplyEmail(583231, "octocat"), "583231+octocat@users.noreply.github.com");
  EXPECT_EQ(HelperKey(), "credential.https://github.com.helper");
  EXPECT_EQ(InsteadOfKey(), "url.https://github.com/.insteadOf");
  EXPECT_THAT(SSHForms(), ElementsAre("git@github.com:", "ssh://git@github.com/"));
  EXPECT_EQ(CredentialHelper("octo"),
            "!f() { test \"$1\" = get || exit 0; echo username=octo; "
            "echo \"password=$(gh auth token --hostname github.com --user octo)\"; }; f");
}

}  // namespace
}  // namespace vorn::ghauth
