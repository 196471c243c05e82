/*
 * Checks the publishing of a secret from request to stored body, mostly with gh replaced by hooks
 * that record each command. The Publishing fixture holds the answers as plain fields; Make wires
 * them into a Publisher, and a test then looks at the calls recorded and the tasks resolved.
 * KeyPair plays GitHub's side: it hands out the public key and opens the sealed body, so the tests
 * see the value GitHub would get. The last test leaves the gh hooks empty and runs a script named
 * gh, which covers the real child environment and standard input.
 */
#include "internal/runner/githubsecrets/githubsecrets.h"

#include <sodium.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/process.h"
#include "internal/testutil/testutil.h"

namespace vorn::githubsecrets {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Twelve characters that occur nowhere else in the requests, so finding them in an argument can
// only mean the value leaked there.
constexpr std::string_view kValue = "s3cr3t-value";

// A destination key pair, as GitHub holds one.
struct KeyPair {
  unsigned char pk[crypto_box_PUBLICKEYBYTES];
  unsigned char sk[crypto_box_SECRETKEYBYTES];
  KeyPair() {
    // sodium_init returns 1 when the library is already set up, which happens from the second
    // KeyPair on, so 0 and 1 both count as success.
    EXPECT_GE(sodium_init(), 0);
    crypto_box_keypair(pk, sk);
  }
  std::string Answer(std::string key_id = "kid-7") const {
    // The raw key may hold zero bytes, so the string is built with its length before it is
    // encoded.
    return nlohmann::json{{"key", base::Base64Encode(std::string(reinterpret_cast<const char*>(pk), sizeof pk))},
                          {"key_id", key_id}}
        .dump();
  }
  // The value a body carries, opened with the private key; nullopt when it
  // does not open.
  std::optional<std::string> Open(const std::string& body) const {
    const auto doc = nlohmann::json::parse(body);
    auto sealed = base::Base64Decode(doc.at("encrypted_value").get<std::string>());
    // The size check has to come before the subtraction below, which would wrap around for a short
    // input. A sealed box is 48 bytes longer than its content, so the 12-byte test value arrives
    // as 60 bytes and leaves a buffer of 12.
    if (!sealed || sealed->size() < crypto_box_SEALBYTES) return std::nullopt;
    std::string plain(sealed->size() - crypto_box_SEALBYTES, '\0');
    // Opening needs both halves of the pair and fails for a body sealed to a different key or
    // altered afterwards, so a match proves the right key was used.
    if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()),
                             reinterpret_cast<const unsigned char*>(sealed->data()), sealed->size(), pk, sk) != 0) {
      return std::nullopt;
    }
    return plain;
  }
};

// The repository is written "Acme/Site" while the fixture's origin says "acme/site", so each
// successful publication also exercises the case-blind comparison.
protocol::GitHubSecretPublication Request(std::string scope = "repository", std::string env = "",
                                          std::string app = "actions") {
  return {.task_id = "task-1",
          .repo = "site",
          .name = "DEPLOY_KEY",
          .target = {.repository = "Acme/Site",
                     .scope = std::move(scope),
                     .environment = std::move(env),
                     .application = std::move(app),
                     .account = "octo"}};
}

// A publisher whose gh calls are recorded and answered from the fixture.
class Publishing : public ::testing::Test {
  // Public: the failure table changes it through plain references.
 public:
  // The hooks read the fixture's fields when they are called, not when they are made, so a test
  // may still change an answer after Make has returned.
  Publisher Make() {
    Publisher pub;
    pub.Config = [this]() -> base::Result<localconfig::Config> {
      if (!config_ok) return base::Failf("parse runner.json: bad");
      localconfig::Config c;
      c.repos["site"] = "/work/site";
      return c;
    };
    pub.Resolve = [this](const base::Context&, const std::string& task) -> base::Result<protocol::GitHubSecretValue> {
      resolved.push_back(task);
      if (!answer) return base::Failf("invalid secret publication response");
      return *answer;
    };
    pub.Origin = [this](const base::Context&, const std::string& dir) -> base::Result<std::string> {
      // Confirms that the folder found through the allowlist for "site" is the one whose origin is
      // read.
      EXPECT_EQ(dir, "/work/site");
      return origin;
    };
    pub.Token = [this](const base::Context&, const std::string& login) -> base::Result<std::string> {
      if (login != "octo") return base::Failf("gh has no token for {}", login);
      return token;
    };
    pub.Run = [this](const base::Context&, const Command& c) -> base::Status {
      // Recorded before the outcome is decided, so a refused call is still visible. Args[2] is the
      // HTTP method: it follows "api" and "--method".
      calls.push_back(c);
      if (c.Args[2] == "GET" && !environment_ok) return base::Failf("gh: exit status 1");
      if (c.Args[2] == "PUT" && !store_ok) return base::Failf("gh: exit status 1");
      return {};
    };
    pub.Read = [this](const base::Context&, const Command& c) -> base::Result<std::string> {
      calls.push_back(c);
      // An empty answer stands for a gh that failed.
      if (key_answer.empty()) return base::Failf("gh: exit status 1");
      return key_answer;
    };
    return pub;
  }
  base::Status Publish(const protocol::GitHubSecretPublication& req) {
    // Unless a test supplied its own answer, the resolver returns the very request being
    // published, which is what passes the comparison in Publisher::Publish.
    if (!answer_set) answer = protocol::GitHubSecretValue{req, std::string(kValue)};
    return Make().Publish(base::Background(), req);
  }
  // The pointer refers into calls and is good until that vector changes. Null means no storing
  // call was made.
  const Command* Put() const {
    for (const Command& c : calls) {
      if (c.Args[2] == "PUT") return &c;
    }
    return nullptr;
  }

  // Must stay declared above key_answer, whose initialiser calls keys.Answer(); members are
  // initialised in the order of their declaration.
  KeyPair keys;
  bool config_ok = true;
  std::string origin = "git@github.com:acme/site.git";
  std::string token = "gho_account";
  bool environment_ok = true;
  bool store_ok = true;
  std::string key_answer = keys.Answer();
  std::optional<protocol::GitHubSecretValue> answer;
  // Tells an answer left empty on purpose, which makes the resolver fail, from one the test did
  // not touch.
  bool answer_set = false;
  std::vector<Command> calls;
  std::vector<std::string> resolved;
};

TEST_F(Publishing, StoresTheValueSealedForTheDestinationKey) {
  ASSERT_TRUE(Publish(Request()));
  // One key read and one store: a repository secret skips the environment check.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].Args, ElementsAre("api", "--method", "GET", "repos/Acme/Site/actions/secrets/public-key",
                                         "--header", "X-GitHub-Api-Version: 2026-03-10"));
  const Command* put = Put();
  ASSERT_NE(put, nullptr);
  EXPECT_THAT(put->Args, ElementsAre("api", "--method", "PUT", "repos/Acme/Site/actions/secrets/DEPLOY_KEY", "--header",
                                     "X-GitHub-Api-Version: 2026-03-10", "--input", "-", "--silent"));
  EXPECT_EQ(put->Dir, "/work/site");
  EXPECT_EQ(keys.Open(put->Stdin), std::string(kValue));
  // Opening the box proves the content; these two lines also fix the order of the fields and rule
  // out extra ones before or after.
  EXPECT_THAT(put->Stdin, ::testing::StartsWith("{\"encrypted_value\":\""));
  EXPECT_THAT(put->Stdin, ::testing::EndsWith("\",\"key_id\":\"kid-7\"}"));
  // The value is never on a command line.
  for (const Command& c : calls) {
    for (const std::string& a : c.Args) EXPECT_THAT(a, Not(HasSubstr(kValue)));
  }
  EXPECT_THAT(resolved, ElementsAre("task-1"));
}

TEST_F(Publishing, EnvironmentSecretsCheckTheEnvironmentAndEscapeItsName) {
  ASSERT_TRUE(Publish(Request("environment", "prod/eu west")));
  // The additional call is the environment check, which comes first and is silent because its
  // output is not used. The name holds a slash and a space to show that it stays one segment in
  // each of the three paths.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls[0].Args, ElementsAre("api", "--method", "GET", "repos/Acme/Site/environments/prod%2Feu%20west",
                                         "--header", "X-GitHub-Api-Version: 2026-03-10", "--silent"));
  EXPECT_EQ(calls[1].Args[3], "repos/Acme/Site/environments/prod%2Feu%20west/secrets/public-key");
  EXPECT_EQ(calls[2].Args[3], "repos/Acme/Site/environments/prod%2Feu%20west/secrets/DEPLOY_KEY");
}

TEST_F(Publishing, DependabotSecretsUseTheirOwnKeyAndPath) {
  ASSERT_TRUE(Publish(Request("repository", "", "dependabot")));
  EXPECT_EQ(calls[0].Args[3], "repos/Acme/Site/dependabot/secrets/public-key");
  EXPECT_EQ(Put()->Args[3], "repos/Acme/Site/dependabot/secrets/DEPLOY_KEY");
}

TEST_F(Publishing, OriginsMatchOwnerAndNameIgnoringCaseInEitherForm) {
  // The refused rows are near misses: a name that merely begins with "site", the same owner and
  // name on another host, and a local path.
  struct Case {
    std::string origin;
    bool ok;
  } cases[] = {
      {"git@github.com:acme/site.git", true},      {"https://github.com/ACME/SITE.git", true},
      {"ssh://git@github.com/acme/site", true},    {"https://github.com/acme/site-docs.git", false},
      {"https://gitlab.com/acme/site.git", false}, {"/srv/git/site", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(MatchesOrigin(c.origin, "Acme/Site"), c.ok);
  }
}

// Every refusal before the storing call leaves GitHub untouched; the value
// is fetched only after the key was read.
TEST_F(Publishing, FailuresGiveTheirSentenceAndStoreNothing) {
  struct Case {
    std::string name;
    // Receives the fixture, the request and the finished publisher, so a row can change an answer,
    // the request itself or a hook.
    std::function<void(Publishing&, protocol::GitHubSecretPublication&, Publisher&)> setup;
    std::string sentence;
    // Whether the saved value had been asked for by the time of the failure. It is false for each
    // row that fails up to the key read and true from there on.
    bool resolved;
  } cases[] = {
      {"bad name", [](auto&, auto& r, auto&) { r.name = "GITHUB_X"; },
       "GitHub reserves secret names starting with GITHUB_", false},
      {"no resolver", [](auto&, auto&, auto& p) { p.Resolve = nullptr; }, "GitHub secret publishing is unavailable",
       false},
      {"settings", [](auto& f, auto&, auto&) { f.config_ok = false; }, "could not read the machine's project allowlist",
       false},
      {"unknown project", [](auto&, auto& r, auto&) { r.repo = "other"; },
       "project is no longer in the machine's allowlist", false},
      {"other repository", [](auto& f, auto&, auto&) { f.origin = "git@github.com:acme/site-docs.git"; },
       "destination does not match this project's current GitHub origin; check owner/repository", false},
      {"no origin",
       [](auto&, auto&, auto& p) {
         // Replaces the hook itself, since the fixture's own Origin has no way to fail.
         p.Origin = [](auto&, auto&) { return base::Result<std::string>(base::Failf("no origin")); };
       },
       "destination does not match this project's current GitHub origin; check owner/repository", false},
      {"no token", [](auto& f, auto&, auto&) { f.token = ""; },
       "GitHub account is not signed in on this machine; sign in and retry", false},
      {"missing environment",
       [](auto& f, auto& r, auto&) {
         f.environment_ok = false;
         r.target.scope = "environment";
         r.target.environment = "prod";
       },
       "GitHub environment could not be accessed; create it in GitHub and check this account's permissions", false},
      {"key unreadable", [](auto& f, auto&, auto&) { f.key_answer = ""; },
       "GitHub secret encryption key could not be read; check gh installation, sign-in and access to this secret scope",
       false},
      {"value gone", [](auto& f, auto&, auto&) { f.answer_set = true; },
       "could not retrieve the saved secret; the request may have expired or the console restarted, retry publishing",
       true},
      {"another account",
       [](auto& f, auto& r, auto&) {
         // answer_set keeps the loop from overwriting this answer. It starts as a copy of the
         // request and differs in one field, so the mismatch can come from nothing else.
         f.answer_set = true;
         f.answer = protocol::GitHubSecretValue{r, "v"};
         f.answer->publication.target.account = "mallory";
       },
       "secret publication did not match the requested destination", true},
      {"another secret",
       [](auto& f, auto& r, auto&) {
         f.answer_set = true;
         f.answer = protocol::GitHubSecretValue{r, "v"};
         f.answer->publication.name = "OTHER";
       },
       "secret publication did not match the requested destination", true},
      {"empty value",
       [](auto& f, auto& r, auto&) {
         f.answer_set = true;
         f.answer = protocol::GitHubSecretValue{r, ""};
       },
       "secret publication did not match the requested destination", true},
      {"zero byte",
       [](auto& f, auto& r, auto&) {
         f.answer_set = true;
         // The explicit length keeps the zero byte and the "b" after it; without it the string
         // would end at "a" and be an ordinary value.
         f.answer = protocol::GitHubSecretValue{r, std::string("a\0b", 3)};
       },
       "secret publication did not match the requested destination", true},
      {"short key",
       [](auto& f, auto&, auto&) {
         // A public key has 32 bytes, so 31 here and 33 in the next row sit just on either side.
         // The key's content is first examined when the body is sealed, after the value was
         // resolved, hence the true at the end of these rows.
         f.key_answer = nlohmann::json{{"key", base::Base64Encode(std::string(31, 'k'))}, {"key_id", "k"}}.dump();
       },
       "invalid GitHub secret encryption key", true},
      {"long key",
       [](auto& f, auto&, auto&) {
         f.key_answer = nlohmann::json{{"key", base::Base64Encode(std::string(33, 'k'))}, {"key_id", "k"}}.dump();
       },
       "invalid GitHub secret encryption key", true},
      {"no key id",
       [](auto& f, auto&, auto&) {
         // The key has the right 32 bytes, so the missing id alone causes the refusal.
         f.key_answer = nlohmann::json{{"key", base::Base64Encode(std::string(32, 'k'))}}.dump();
       },
       "invalid GitHub secret encryption key", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so each field a row may have changed goes back to its default
    // first; otherwise one failure would hide the next.
    calls.clear();
    resolved.clear();
    config_ok = environment_ok = true;
    origin = "git@github.com:acme/site.git";
    token = "gho_account";
    key_answer = keys.Answer();
    answer.reset();
    answer_set = false;
    protocol::GitHubSecretPublication req = Request();
    // The order matters: the publisher is made before setup so that a row can replace its hooks,
    // and the default answer is built after setup so that it repeats any edits to the request.
    Publisher pub = Make();
    c.setup(*this, req, pub);
    if (!answer_set) answer = protocol::GitHubSecretValue{req, std::string(kValue)};
    const base::Status st = pub.Publish(base::Background(), req);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.sentence);
    // Whatever the failure, no PUT may have been attempted, and that holds for the rows that fail
    // after the value was fetched too.
    EXPECT_EQ(Put(), nullptr);
    EXPECT_EQ(!resolved.empty(), c.resolved);
  }
}

TEST_F(Publishing, ARefusedStoreIsReportedWithoutTheValue) {
  store_ok = false;
  const base::Status st = Publish(Request());
  ASSERT_FALSE(st);
  // The whole message is compared, so neither the value nor gh's own error text can have been
  // added to it.
  EXPECT_EQ(st.error().Message(),
            "GitHub refused the secret; check the machine's gh installation, sign-in and write access to this secret "
            "scope, then retry");
}

// Kept entries stay in their order and the three set for gh follow. GH_TOKENISH shows that names
// are compared whole, and the empty GH_PROMPT_DISABLED that a variable is replaced even when it
// has no value.
TEST(Environment, CarriesTheAccountTokenAndNoneOfTheRunners) {
  const std::vector<std::string> env = {"PATH=/bin",           "RELAY_URL=wss://relay", "GH_TOKEN=runner",
                                        "GITHUB_TOKEN=ci",     "GH_HOST=ghe.example",   "GH_DEBUG=api",
                                        "GH_PROMPT_DISABLED=", "GH_TOKENISH=kept",      "HOME=/home/me"};
  EXPECT_THAT(GitHubEnvironment(env, "gho_account"),
              ElementsAre("PATH=/bin", "GH_TOKENISH=kept", "HOME=/home/me", "GH_TOKEN=gho_account",
                          "GH_HOST=github.com", "GH_PROMPT_DISABLED=1"));
}

// Through the real runner of children: a gh first on PATH that records its
// environment and standard input, under an inherited token and relay setting.
TEST(RealGH, TheChildSeesOnlyTheAccountsTokenAndReadsTheBodyOnStandardInput) {
  testutil::TempDir tmp;
  // In the script $3 is the HTTP method, after "api" and "--method". GET prints the key answer and
  // PUT saves its standard input, and each writes its environment to a file of its own.
  tmp.Write("bin/gh",
            "#!/bin/sh\n"
            "env > \"$FAKE_GH_DIR/env-$3\"\n"
            "case $3 in\n"
            "  GET) cat \"$FAKE_GH_DIR/key.json\" ;;\n"
            "  PUT) cat > \"$FAKE_GH_DIR/body\" ;;\n"
            "esac\n",
            0755);
  KeyPair keys;
  tmp.Write("key.json", keys.Answer());
  testutil::PathPrepend path(tmp.path() / "bin");
  // The name matches nothing that GitHubEnvironment drops, so it reaches the child and tells the
  // script where to write.
  testutil::ScopedEnv dir("FAKE_GH_DIR", tmp.str().c_str());
  testutil::ScopedEnv token("GH_TOKEN", "runner-token");
  testutil::ScopedEnv ci("GITHUB_TOKEN", "ci-token");
  testutil::ScopedEnv relay("RELAY_TOKEN", "relay-token");

  const protocol::GitHubSecretPublication req = Request();
  // Run and Read are left empty, so Publish uses the functions that start a process; the remaining
  // hooks keep the test away from git and from stored logins.
  Publisher pub{
      .Config = [&tmp]() -> base::Result<localconfig::Config> {
        localconfig::Config c;
        // A real folder, because gh is started in it.
        c.repos["site"] = tmp.str();
        return c;
      },
      .Resolve = [&req](const base::Context&, const std::string&) -> base::Result<protocol::GitHubSecretValue> {
        return protocol::GitHubSecretValue{req, std::string(kValue)};
      },
      .Origin = [](const base::Context&, const std::string&) -> base::Result<std::string> {
        return std::string("https://github.com/acme/site.git");
      },
      .Token = [](const base::Context&, const std::string&) -> base::Result<std::string> {
        return std::string("gho_account");
      },
  };
  const base::Status st = pub.Publish(base::Background(), req);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(keys.Open(testutil::ReadFile(tmp.path() / "body")), std::string(kValue));
  for (const char* file : {"env-GET", "env-PUT"}) {
    SCOPED_TRACE(file);
    const std::string env = testutil::ReadFile(tmp.path() / file);
    // The newline at the end makes the match cover the whole value and not just its beginning.
    EXPECT_THAT(env, HasSubstr("GH_TOKEN=gho_account\n"));
    EXPECT_THAT(env, HasSubstr("GH_HOST=github.com\n"));
    EXPECT_THAT(env, HasSubstr("GH_PROMPT_DISABLED=1\n"));
    EXPECT_THAT(env, HasSubstr("FAKE_GH_DIR="));
    // The first three are values, which would show up under any name. The last two are names,
    // which must be missing whatever they hold.
    for (const char* leak : {"runner-token", "ci-token", "relay-token", "GITHUB_TOKEN", "RELAY_"}) {
      EXPECT_THAT(env, Not(HasSubstr(leak)));
    }
  }
}

}  // namespace
}  // namespace vorn::githubsecrets
