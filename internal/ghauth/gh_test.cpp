#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/ghauth/bind.h"
#include "internal/ghauth/exec.h"
#include "internal/ghauth/gh.h"
#include "internal/ghauth/status.h"
#include "internal/ghauth/version.h"
#include "internal/testutil/testutil.h"

namespace vorn::ghauth {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kNoToken = "gh has no token for {}; log in with: gh auth login (gh 2.40 or newer)";

// A temporary home with an empty git configuration and a fake gh first on
// PATH. The fake logs "<args>|<GH_TOKEN>" per call, holds a token for "octo"
// only, prints $FAKE_USER for `api user`, and otherwise runs the branches a
// test gives it.
class FakeGhTest : public ::testing::Test {
 protected:
  FakeGhTest()
      : home_("HOME", tmp.str().c_str()),
        global_("GIT_CONFIG_GLOBAL", (tmp.path() / "gitconfig").c_str()),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
        ceiling_("GIT_CEILING_DIRECTORIES", tmp.path().parent_path().c_str()),
        token_("GH_TOKEN", nullptr),
        path_(tmp.path() / "bin") {
    tmp.Write("gitconfig", "");
    WriteGh("");
  }

  void WriteGh(const std::string& branches) {
    tmp.Write("bin/gh",
              R"sh(#!/bin/sh
[ "$*" = --version ] && { echo "gh version ${FAKE_GH_VERSION:-2.62.0} (2024-11-14)"; exit 0; }
printf '%s|%s\n' "$*" "${GH_TOKEN-}" >> ")sh" +
                  (tmp.path() / "calls").string() + R"sh("
case "$*" in
)sh" + branches + R"sh(
  "auth token --hostname github.com --user octo") echo "warning: noise" >&2; echo tok-octo ;;
  "auth token "*) echo "no oauth token found for github.com" >&2; exit 1 ;;
  "api user --jq "*) echo "$FAKE_USER" ;;
  *) echo "unexpected: $*" >&2; exit 9 ;;
esac
)sh",
              0755);
  }

  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::string all = testutil::ReadFile(tmp.path() / "calls");
    for (size_t start = 0; start < all.size();) {
      size_t nl = all.find('\n', start);
      out.push_back(all.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  void ClearCalls() const { std::filesystem::remove(tmp.path() / "calls"); }

  testutil::TempDir tmp;

 private:
  testutil::ScopedEnv home_, global_, nosystem_, ceiling_, token_;
  testutil::PathPrepend path_;
};

TEST_F(FakeGhTest, TokenAndEnv) {
  auto ctx = base::Background();
  EXPECT_EQ(Token(ctx, "octo").value_or("?"), "tok-octo");
  EXPECT_EQ(Token(ctx, "nobody").error().Message(), fmt::format(kNoToken, "nobody"));
  EXPECT_THAT(Calls(), ElementsAre("auth token --hostname github.com --user octo|",
                                   "auth token --hostname github.com --user nobody|"));
  ClearCalls();
  EXPECT_EQ(Token(ctx, "bad login").error().Message(), "invalid GitHub login \"bad login\"");
  EXPECT_THAT(Env(ctx, "octo"), ElementsAre("GH_TOKEN=tok-octo"));
  EXPECT_THAT(Env(ctx, "nobody"), IsEmpty());
  EXPECT_THAT(Env(ctx, ""), IsEmpty());
  EXPECT_EQ(Calls().size(), 2u);  // the invalid and the empty login never reach gh
}

TEST_F(FakeGhTest, AnOutdatedGhIsNamedOnceAndAskedForNothingElse) {
  const std::string outdated =
      "gh 2.23.0 is older than 2.40.0, which Vorn needs; update gh on this machine's page in the console";
  auto ctx = base::Background();
  {
    testutil::ScopedEnv old("FAKE_GH_VERSION", "2.23.0");
    EXPECT_EQ(Token(ctx, "octo").error().Message(), outdated);
    EXPECT_EQ(CheckVersion(ctx).error().Message(), outdated);
    EXPECT_THAT(Env(ctx, "octo"), IsEmpty());
    auto profile = Identity(ctx, "octo");
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().Message(), outdated);
    EXPECT_THAT(Calls(), IsEmpty());
  }
  // The version is read once per program file: the same file is still old
  // (the variable no longer matters), an updated one is not.
  EXPECT_FALSE(CheckVersion(ctx));
  WriteGh("  never) ;;");
  EXPECT_TRUE(CheckVersion(ctx));
  EXPECT_EQ(Token(ctx, "octo").value_or("?"), "tok-octo");
}

TEST_F(FakeGhTest, AccountsReadsOutputOfAFailingStatus) {
  WriteGh(R"sh(  "auth status --hostname github.com") echo "  Logged in to github.com account octo"
    echo "  X Failed to log in to github.com account old (keyring)" >&2; exit 1 ;;)sh");
  EXPECT_EQ(Accounts(base::Background()), (Status{{"octo"}, "octo"}));
}

TEST_F(FakeGhTest, AccountsAskGhOncePerSignIn) {
  testutil::ScopedEnv config_dir("GH_CONFIG_DIR", nullptr), xdg("XDG_CONFIG_HOME", nullptr);
  WriteGh(
      R"sh(  "auth status --hostname github.com") echo "  Logged in to github.com account $(cat "$HOME/who")" ;;)sh");
  tmp.Write("who", "octo\n");
  auto ctx = base::Background();
  EXPECT_EQ(Accounts(ctx), (Status{{"octo"}, "octo"}));
  tmp.Write("who", "hub\n");  // not a sign-in gh wrote down: still the first answer
  EXPECT_EQ(Accounts(ctx), (Status{{"octo"}, "octo"}));
  EXPECT_EQ(Calls().size(), 1u);
  // A sign-in changes gh's hosts file, and so does the next sign-out.
  EXPECT_EQ(HostsFile(), tmp.str() + "/.config/gh/hosts.yml");
  tmp.Write(".config/gh/hosts.yml", "github.com:\n    user: hub\n");
  EXPECT_EQ(Accounts(ctx), (Status{{"hub"}, "hub"}));
  tmp.Write("who", "octo\n");
  tmp.Write(".config/gh/hosts.yml", "github.com:\n    user: octo\n");
  EXPECT_EQ(Accounts(ctx), (Status{{"octo"}, "octo"}));
  EXPECT_EQ(Calls().size(), 3u);
}

TEST_F(FakeGhTest, RepoAccess) {
  WriteGh(R"sh(  "api repos/octo/write --jq .permissions.push") echo true ;;
  "api repos/octo/read --jq .permissions.push") echo false ;;
  "api repos/octo/odd --jq .permissions.push") echo null ;;
  "api repos/octo/hidden --jq .permissions.push") echo "gh: Not Found (HTTP 404)" >&2; exit 1 ;;
  "api repos/octo/broken --jq .permissions.push") echo "gh: Server Error (HTTP 500)" >&2; exit 1 ;;)sh");
  // The account's token replaces one the runner itself may carry.
  testutil::ScopedEnv runner_token("GH_TOKEN", "runner-token");
  struct Case {
    std::string login, repo;
    Access want;
  } cases[] = {
      {"octo", "octo/write", Access::kWrite}, {"octo", "octo/read", Access::kRead},
      {"octo", "octo/hidden", Access::kNone}, {"octo", "octo/broken", Access::kUnknown},
      {"octo", "octo/odd", Access::kUnknown}, {"octo", "octo/has space", Access::kUnknown},
      {"octo", "octo/a/b", Access::kUnknown}, {"nobody", "octo/write", Access::kUnknown},
  };
  for (const auto& c : cases) {
    ClearCalls();
    EXPECT_EQ(RepoAccess(base::Background(), c.login, c.repo), c.want) << c.login << " " << c.repo;
    for (const auto& call : Calls()) {
      if (call.starts_with("api ")) {
        EXPECT_EQ(call, "api repos/" + c.repo + " --jq .permissions.push|tok-octo");
      }
    }
  }
  ClearCalls();
  RepoAccess(base::Background(), "octo", "octo/has space");
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(FakeGhTest, Identity) {
  struct Case {
    std::string user;
    std::string name, email, error;
  } cases[] = {
      {"583231 octo The  Octo Cat", "The Octo Cat", "583231+octo@users.noreply.github.com", ""},
      {"12 octo ", "octo", "12+octo@users.noreply.github.com", ""},
      {"12", "", "", "unexpected gh api user output"},
      {"x12 octo", "", "", "parse user id \"x12\": invalid syntax"},
      {"99999999999999999999 octo", "", "", "parse user id \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    testutil::ScopedEnv user("FAKE_USER", c.user.c_str());
    auto p = Identity(base::Background(), "octo");
    if (!c.error.empty()) {
      ASSERT_FALSE(p.has_value()) << c.user;
      EXPECT_EQ(p.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->email, c.email);
  }
  EXPECT_EQ(Calls().back(), R"sh(api user --jq "\(.id) \(.login) \(.name // "")"|tok-octo)sh");
}

TEST_F(FakeGhTest, RunFailuresNameTheCommand) {
  WriteGh(R"sh(  "api user/repos?"*) printf 'octo/a\nocto/b\n' ;;
  "repo clone octo/app /dest") echo "Cloning..." ;;
  "repo clone octo/gone /dest") printf '\nGraphQL: Could not resolve\nmore\n' >&2; exit 1 ;;
  "repo clone octo/cut /dest") kill -9 $$ ;;
  "api user --jq "*) exit 1 ;;)sh");
  auto ctx = base::Background();
  EXPECT_THAT(RepoList(ctx, "octo").value_or(std::vector<std::string>{}), ElementsAre("octo/a", "octo/b"));
  EXPECT_EQ(Calls().back(),
            "api user/repos?per_page=40&sort=pushed&affiliation=owner,collaborator,organization_member --jq "
            ".[] | select(.archived | not) | .full_name|tok-octo");
  EXPECT_TRUE(Clone("octo", "octo/app", "/dest").has_value());
  EXPECT_EQ(Clone("octo", "octo/gone", "/dest").error().Message(), "gh repo clone: GraphQL: Could not resolve");
  // A gh that printed nothing says why it stopped.
  EXPECT_EQ(Clone("octo", "octo/cut", "/dest").error().Message(), "gh repo clone: stopped by signal: killed");
  EXPECT_EQ(Identity(ctx, "octo").error().Message(), "gh api user: exit status 1");
  ClearCalls();
  EXPECT_EQ(Clone("nobody", "octo/app", "/dest").error().Message(), fmt::format(kNoToken, "nobody"));
  EXPECT_THAT(Calls(), ElementsAre("auth token --hostname github.com --user nobody|"));
}

TEST(Exec, ACommandStoppedAtItsTimeLimitSaysSo) {
  detail::Command cmd;
  cmd.argv = {"sh", "-c", "sleep 30"};
  cmd.limit = std::chrono::milliseconds(200);
  auto out = detail::Exec(base::Background(), cmd);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "stopped at its time limit of 200ms");
}

TEST_F(FakeGhTest, WithoutGh) {
  std::filesystem::remove(tmp.path() / "bin" / "gh");
  testutil::ScopedEnv path("PATH", (tmp.path() / "bin").c_str());
  auto ctx = base::Background();
  EXPECT_EQ(Accounts(ctx), Status{});
  EXPECT_EQ(Token(ctx, "octo").error().Message(), fmt::format(kNoToken, "octo"));
  EXPECT_EQ(RepoAccess(ctx, "octo", "octo/app"), Access::kUnknown);
  // Without a login gh is started directly: its start error is the cause.
  EXPECT_EQ(RepoList(ctx, "").error().Message(),
            "gh api user/repos?per_page=40&sort=pushed&affiliation=owner,collaborator,organization_member: "
            "start gh: exec: \"gh\": executable file not found in $PATH");
}

// Runs a real command and returns its standard output.
std::string Sh(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.stdin_data = std::move(input);
  auto res = base::RunProcess(base::Background(), spec);
  EXPECT_TRUE(res && res->Success()) << spec.argv[1] << " " << (res ? res->stderr_data : res.error().Message());
  return res ? res->stdout_data : "";
}

class BindTest : public FakeGhTest {
 protected:
  BindTest() {
    Sh({"git", "init", "-q", repo()});
    setenv("FAKE_USER", "583231 octo The Octocat", 1);
  }
  ~BindTest() override { unsetenv("FAKE_USER"); }

  std::string repo() const { return (tmp.path() / "repo").string(); }
  std::string Git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo()});
    return Sh(args);
  }
  // The repository's own configuration without git's core settings.
  std::vector<std::string> LocalConfig() {
    std::vector<std::string> out;
    std::string all = Git({"config", "--local", "--list"});
    for (size_t start = 0; start < all.size();) {
      size_t nl = all.find('\n', start);
      std::string line = all.substr(start, nl - start);
      if (!line.starts_with("core.")) out.push_back(line);
      start = nl + 1;
    }
    return out;
  }
};

TEST_F(BindTest, WritesTheBindingOnceAndReadsItBack) {
  auto ctx = base::Background();
  const std::vector<std::string> want = {
      "quorvane.account=octo",
      "credential.https://github.com.helper=",
      "credential.https://github.com.helper=" + CredentialHelper("octo"),
      "user.name=The Octocat",
      "user.email=583231+octo@users.noreply.github.com",
      "url.https://github.com/.insteadof=git@github.com:",
      "url.https://github.com/.insteadof=ssh://git@github.com/",
  };
  ASSERT_TRUE(Bind(ctx, repo(), "octo").has_value());
  EXPECT_EQ(LocalConfig(), want);

  // Binding again rewrites the keys without piling up helper values (git
  // may move the rewritten section, so only the values are compared).
  ASSERT_TRUE(Bind(ctx, repo(), "octo").has_value());
  EXPECT_THAT(LocalConfig(), ::testing::UnorderedElementsAreArray(want));
  EXPECT_EQ(Git({"config", "--get-all", HelperKey()}), "\n" + CredentialHelper("octo") + "\n");

  EXPECT_EQ(RepoAccount(base::Background(), repo()), "octo");
  EXPECT_THAT(EnvForDir(ctx, repo()), ElementsAre("GH_TOKEN=tok-octo"));
}

TEST_F(BindTest, GitUsesTheAccountOverHTTPS) {
  ASSERT_TRUE(Bind(base::Background(), repo(), "octo").has_value());
  Git({"remote", "add", "scp", "git@github.com:octo/app.git"});
  Git({"remote", "add", "url", "ssh://git@github.com/octo/app.git"});
  EXPECT_EQ(Git({"remote", "get-url", "scp"}), "https://github.com/octo/app.git\n");
  EXPECT_EQ(Git({"remote", "get-url", "url"}), "https://github.com/octo/app.git\n");

  // A helper from the global configuration is forgotten for the origin.
  Sh({"git", "config", "--global", "credential.helper", "!echo password=from-global; :"});
  std::string answer = Sh({"git", "-C", repo(), "credential", "fill"}, "protocol=https\nhost=github.com\n\n");
  EXPECT_THAT(answer, HasSubstr("username=octo\n"));
  EXPECT_THAT(answer, HasSubstr("password=tok-octo\n"));
}

TEST_F(BindTest, Failures) {
  auto ctx = base::Background();
  EXPECT_EQ(Bind(ctx, repo(), "-octo").error().Message(), "invalid GitHub login \"-octo\"");
  WriteGh(R"sh(  "api user --jq "*) echo "HTTP 401: Bad credentials" >&2; exit 1 ;;)sh");
  EXPECT_EQ(Bind(ctx, repo(), "octo").error().Message(),
            "read octo's GitHub profile: gh api user: HTTP 401: Bad credentials");
  EXPECT_THAT(LocalConfig(), IsEmpty());

  WriteGh("");
  const std::string not_repo = (tmp.path() / "plain").string();
  std::filesystem::create_directories(not_repo);
  EXPECT_EQ(Bind(ctx, not_repo, "octo").error().Message(),
            "git config quorvane.account: fatal: not in a git directory");
}

TEST_F(BindTest, RepoAccountNeedsAValidLogin) {
  EXPECT_EQ(RepoAccount(base::Background(), repo()), "");
  EXPECT_THAT(EnvForDir(base::Background(), repo()), IsEmpty());
  Git({"config", "quorvane.account", "not valid"});
  EXPECT_EQ(RepoAccount(base::Background(), repo()), "");
  Git({"config", "quorvane.account", "nobody"});
  EXPECT_EQ(RepoAccount(base::Background(), repo()), "nobody");
  EXPECT_THAT(EnvForDir(base::Background(), repo()), IsEmpty());
}

TEST_F(BindTest, EnsureSSHOverHTTPS) {
  const std::string key = InsteadOfKey();
  struct Case {
    const char* what;
    std::vector<std::string> before;
    std::vector<std::string> after;
  } cases[] = {
      {"none", {}, {"git@github.com:", "ssh://git@github.com/"}},
      {"only the URL form, beside another rewrite",
       {"ssh://git@github.com/", "gh:"},
       {"gh:", "git@github.com:", "ssh://git@github.com/"}},
      {"both already, in any order, untouched",
       {"ssh://git@github.com/", "x:", "git@github.com:"},
       {"ssh://git@github.com/", "x:", "git@github.com:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::ProcessSpec unset;
    unset.argv = {"git", "-C", repo(), "config", "--unset-all", key};
    (void)base::RunProcess(base::Background(), unset);
    for (const auto& v : c.before) Git({"config", "--add", key, v});
    ASSERT_TRUE(EnsureSSHOverHTTPS(repo()).has_value());
    std::string got = Git({"config", "--get-all", key});
    std::string want;
    for (const auto& v : c.after) want += v + "\n";
    EXPECT_EQ(got, want);
  }
  const std::string not_repo = (tmp.path() / "plain").string();
  std::filesystem::create_directories(not_repo);
  EXPECT_EQ(EnsureSSHOverHTTPS(not_repo).error().Message(),
            "git config url.https://github.com/.insteadOf: fatal: not in a git directory");
}

}  // namespace
}  // namespace vorn::ghauth
