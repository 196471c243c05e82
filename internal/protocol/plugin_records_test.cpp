/*
 * Tests the sign-in checks, the sign-in accessors, the JSON form of the records and the default
 * policy. The validation test is a table: ErrorOf takes a fresh spec from Valid, applies the row's
 * change and returns the message to compare. Messages and JSON are compared as whole strings, so a
 * reworded message, a reordered member or a change in what is omitted fails here.
 */
#include "internal/protocol/plugin_records.h"

#include <functional>

#include <gtest/gtest.h>

namespace vorn::protocol {
namespace {

// Fills just the four members Validate insists on. The table relies on this spec passing, since a
// row's message must come from its own change; the "valid" row checks that.
SignInSpec Valid() {
  SignInSpec s;
  s.id = "aws-sso";
  s.label = "AWS";
  s.login = Argv{"aws", "sso", "login"};
  s.hint = "aws says the SSO session expired";
  return s;
}

// Empty text means the spec passed. The spec is built anew on each call, so one row's change
// cannot reach the next.
std::string ErrorOf(std::function<void(SignInSpec&)> change) {
  SignInSpec s = Valid();
  change(s);
  auto st = s.Validate();
  return st ? "" : st.error().Message();
}

TEST(SignInSpecValidate, Rules) {
  using S = SignInSpec&;
  // Starts with a blank because the rows put the quoted id in front of it.
  const std::string kID = " must be 1-32 lowercase letters, digits and hyphens, starting with a letter";
  const std::string kLogin = R"(login must start with a program name, e.g. ["aws", "sso", "login"])";
  const std::string kEnv = "agent_env cannot set ";
  struct Case {
    const char* label;
    std::function<void(S)> change;
    std::string want;
  };
  // Several rows sit one past a limit: 33 for an id, 61 for a label, 41 words, 501 bytes, 21
  // variables, 6 commands. "env 21 with bad names" breaks two rules, as bad0 to bad20 are also
  // lowercase, and so pins that the count is checked before the names. "id quoted" pins that a
  // quote and a line break in the id come out escaped.
  const Case cases[] = {
      {"valid", [](S) {}, ""},
      {"id a", [](S s) { s.id = "a"; }, ""},
      {"id 1abc", [](S s) { s.id = "1abc"; }, "id \"1abc\"" + kID},
      {"id AWS", [](S s) { s.id = "AWS"; }, "id \"AWS\"" + kID},
      {"id -a", [](S s) { s.id = "-a"; }, "id \"-a\"" + kID},
      {"id 33", [](S s) { s.id = std::string(33, 'a'); }, "id \"" + std::string(33, 'a') + "\"" + kID},
      {"id quoted", [](S s) { s.id = "a\"\n"; }, "id \"a\\\"\\n\"" + kID},
      {"label blank", [](S s) { s.label = "   "; }, "label must be 1-60 characters"},
      {"label 61", [](S s) { s.label = std::string(61, 'l'); }, "label must be 1-60 characters"},
      {"login absent", [](S s) { s.login.reset(); }, kLogin},
      {"login empty", [](S s) { s.login = Argv{}; }, kLogin},
      {"login blank inside", [](S s) { s.login = Argv{"gcloud auth", "login"}; }, kLogin},
      {"login 41 words", [](S s) { s.login = Argv(41, "w"); }, kLogin},
      {"login long word", [](S s) { s.login = Argv{"aws", std::string(501, 'w')}; }, kLogin},
      {"check blank", [](S s) { s.check = {" ", "x"}; },
       R"(check must start with a program name, e.g. ["aws", "sts", "get-caller-identity"])"},
      {"input password", [](S s) { s.input = "password"; }, "input must be one of none, code, text, secret"},
      {"hint blank", [](S s) { s.hint = "\t"; },
       "hint must say when an agent should ask for this sign-in (up to 500 characters)"},
      {"env 21 with bad names", [](S s) { for (int i = 0; i < 21; ++i) s.agent_env["bad" + std::to_string(i)] = ""; },
       "agent_env holds at most 20 variables"},
      {"install windows", [](S s) { s.install["windows"] = {{"choco", "install", "x"}}; },
       "install is per system: darwin, linux"},
      {"install none", [](S s) { s.install["darwin"] = {}; }, "install for darwin is 1 to 5 commands"},
      {"install six", [](S s) { s.install["linux"] = std::vector<Argv>(6, Argv{"pipx", "install", "x"}); },
       "install for linux is 1 to 5 commands"},
      {"install not words", [](S s) { s.install["linux"] = {{"pipx install x"}}; },
       R"(install for linux is commands as words, e.g. [["brew", "install", "awscli"]])"},
      {"install sudo", [](S s) { s.install["linux"] = {{"sudo", "apt", "install", "x"}}; },
       "install runs as the machine's user, never with sudo"},
      {"env PATH", [](S s) { s.agent_env["PATH"] = "/x"; }, kEnv + "\"PATH\""},
      {"env VORN_", [](S s) { s.agent_env["VORN_TOKEN"] = "x"; }, kEnv + "\"VORN_TOKEN\""},
      {"env QUORVANE_", [](S s) { s.agent_env["QUORVANE_HOME"] = "x"; }, kEnv + "\"QUORVANE_HOME\""},
      {"env lower", [](S s) { s.agent_env["pager"] = "cat"; }, kEnv + "\"pager\""},
      {"env empty value", [](S s) { s.agent_env["AWS_PAGER"] = ""; }, ""},
      {"env long value", [](S s) { s.agent_env["AWS_PAGER"] = std::string(501, 'v'); },
       "agent_env AWS_PAGER is longer than 500 characters"},
  };
  // EXPECT_EQ lets the remaining rows run after a failure, and the label tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.change), c.want) << c.label;
}

// The steps build on one spec, so their order matters.
TEST(SignInSpec, Accessors) {
  SignInSpec s = Valid();
  EXPECT_EQ(s.InputKind(), "none");
  s.code_after_link = true;
  EXPECT_EQ(s.InputKind(), "code");
  // code_after_link is still on, so this shows that an explicit input wins over it.
  s.input = "secret";
  EXPECT_EQ(s.InputKind(), "secret");

  EXPECT_EQ(s.Program(), "aws");
  // Covers a login that is absent, which Program must not dereference.
  s.login.reset();
  EXPECT_EQ(s.Program(), "");

  s.install["linux"] = {{"pipx", "install", "awscli"}};
  EXPECT_EQ(s.InstallFor("linux").size(), 1u);
  EXPECT_TRUE(s.InstallFor("darwin").empty());
}

TEST(PluginRecords, Encoding) {
  // Members marked ALWAYS appear even when empty, and an absent login becomes null. The OMIT_EMPTY
  // ones, such as input and check, leave no key.
  SignInSpec s;
  s.id = "x";
  EXPECT_EQ(base::ToJSON(s), R"({"id":"x","label":"","login":null,"hint":""})");
  s = Valid();
  s.install["linux"] = {{"pipx", "install", "awscli"}};
  // B is given before A, but std::map sorts its keys, so the text comes out the same whatever the
  // insertion order.
  s.agent_env = {{"B", "2"}, {"A", "1"}};
  EXPECT_EQ(base::ToJSON(s),
            R"({"id":"aws-sso","label":"AWS","login":["aws","sso","login"],"agent_env":{"A":"1","B":"2"},)"
            R"("hint":"aws says the SSO session expired","install":{"linux":[["pipx","install","awscli"]]}})");

  // Steps never filled encode as null, while an absent cleanup leaves no key at all.
  PipelineSpec p;
  EXPECT_EQ(base::ToJSON(p), R"({"conventions":{},"steps":null})");
  // A cleanup that is present but has nothing set is kept as {}: for an optional, empty means
  // having no value.
  p.cleanup.emplace();
  EXPECT_EQ(base::ToJSON(p), R"({"conventions":{},"steps":null,"cleanup":{}})");

  // The unset installed_at and last_used_at are left out, whereas the nested manifest is written
  // in full with its empty members.
  InstalledPlugin installed;
  installed.enabled = true;
  EXPECT_EQ(base::ToJSON(installed),
            R"({"manifest":{"name":"","version":"","description":"","extensions":{"com.vorn":)"
            R"({"schema_version":0,"action":""}}},"enabled":true})");

  // The unknown key "other" is skipped, and the sign-in decodes without label or hint, which
  // Validate would refuse. Decoding does not validate.
  auto m = base::FromJSON<PluginManifest>(
      R"({"name":"n","extensions":{"other":{"action":"x"},"com.vorn":{"schema_version":1,"action":"cli.signin",)"
      R"("sign_in":{"id":"a","login":["a"]}}}})");
  // ASSERT stops the test here, because the lines below dereference m.
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->extensions.vorn.action, "cli.signin");
  ASSERT_TRUE(m->extensions.vorn.sign_in);
  EXPECT_EQ(m->extensions.vorn.sign_in->Program(), "a");

  // Integers are 64-bit: a value out of a narrower range still decodes, so
  // the validators (not the decoder) refuse it with their own message.
  auto big = base::FromJSON<PluginManifest>(
      R"({"extensions":{"com.vorn":{"schema_version":4294967297,"pipeline":{"conventions":)"
      R"({"title_max":4294967316,"max_behind":-4294967296},"cleanup":{"cutoff_hours":5000000000,)"
      R"("merged_grace_minutes":4294967296,"low_space_percent":4294967306,"critical_space_percent":-4294967296}}}}})");
  ASSERT_TRUE(big) << big.error().Message();
  const ComposerExtension& x = big->extensions.vorn;
  // Cut to 32 bits, these numbers would turn into believable ones: 4294967297 into 1, 4294967316
  // into 20, 4294967306 into 10 and -4294967296 into 0. A narrowed member would therefore slip
  // past a range check unnoticed.
  EXPECT_EQ(x.schema_version, 4294967297);
  // Both optionals must hold a value before the checks below reach through them.
  ASSERT_TRUE(x.pipeline && x.pipeline->cleanup);
  EXPECT_EQ(x.pipeline->conventions.title_max, 4294967316);
  EXPECT_EQ(x.pipeline->conventions.max_behind, -4294967296);
  EXPECT_EQ(x.pipeline->cleanup->cutoff_hours, 5000000000);
  EXPECT_EQ(x.pipeline->cleanup->merged_grace_minutes, 4294967296);
  EXPECT_EQ(x.pipeline->cleanup->low_space_percent, 4294967306);
  EXPECT_EQ(x.pipeline->cleanup->critical_space_percent, -4294967296);
}

TEST(DefaultPluginPolicy, FreshCopyWithEverySwitchOn) {
  PluginPolicy p = DefaultPluginPolicy();
  ASSERT_TRUE(p.deny_commands);
  EXPECT_EQ(p.deny_commands->size(), 34u);
  EXPECT_EQ(p.deny_commands->front(), "sudo *");
  EXPECT_EQ(p.deny_commands->back(), "env");
  // Empties this copy; the next call must still return 34 patterns, which proves the list is not
  // shared between policies.
  p.deny_commands->clear();
  EXPECT_EQ(DefaultPluginPolicy().deny_commands->size(), 34u);
  EXPECT_TRUE(p.allow_commands && p.allow_prompts && p.allow_browser && p.allow_fork_push && p.allow_sign_ins);
}

}  // namespace
}  // namespace vorn::protocol
