/*
 * Pins the accepted and refused inputs of the three validators together with their exact messages.
 * Each test turns the returned status into a string and compares it with the expected text, where
 * an empty string stands for success. Rewording a message in the validators therefore fails here
 * as well.
 */
#include "internal/projectsecrets/validate.h"

#include <gtest/gtest.h>

namespace vorn::projectsecrets {
namespace {

// Maps success to "", so one column of a table can hold both outcomes.
std::string ErrorOf(const base::Status& st) { return st ? "" : st.error().Message(); }

// Shared by the name table and the target table, since the target check passes on the name check's
// own message.
constexpr const char* kBadName = "use an uppercase environment variable name, up to 128 characters";
constexpr const char* kReserved = "this environment variable is reserved for the runtime";

// The lengths 128 and 129 sit on either side of the limit. "PATHX" and "LDX" come close to
// reserved entries without matching: the first is not a whole reserved name, the second lacks the
// underscore of the prefix.
TEST(ValidateName, Table) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"A1", ""},
      {"_", ""},
      {"API_KEY", ""},
      {std::string(128, 'A'), ""},
      {"PATHX", ""},
      {"LDX", ""},
      {"", kBadName},
      {"1A", kBadName},
      {"a1", kBadName},
      {"A-B", kBadName},
      {std::string(129, 'A'), kBadName},
      {"RELAY_URL", kReserved},
      {"VORN_X", kReserved},
      {"QUORVANE_HOME", kReserved},
      {"LD_PRELOAD", kReserved},
      {"DYLD_INSERT_LIBRARIES", kReserved},
      {"PATH", kReserved},
      {"HOME", kReserved},
      {"NODE_OPTIONS", kReserved},
      {"RUNNER_NO_BROWSER", kReserved},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(ValidateName(c.name)), c.want) << c.name;
}

TEST(ValidateValue, Table) {
  const std::string bad = "secret must contain 1 to 16384 bytes and no null characters";
  EXPECT_EQ(ErrorOf(ValidateValue("x")), "");
  // Exactly at the limit, so accepted; one byte more is refused below.
  EXPECT_EQ(ErrorOf(ValidateValue(std::string(16384, 'x'))), "");
  EXPECT_EQ(ErrorOf(ValidateValue("")), bad);
  EXPECT_EQ(ErrorOf(ValidateValue(std::string(16385, 'x'))), bad);
  // The explicit length 3 keeps the NUL and the "b"; without it the string would end after "a".
  EXPECT_EQ(ErrorOf(ValidateValue(std::string("a\0b", 3))), bad);
}

TEST(ValidateGitHubTarget, FirstFailingRuleWins) {
  struct Case {
    // Declared in the order of the validator's parameters; the fields are all strings, so a
    // swapped pair would still compile.
    std::string name, repo, scope, env, app, account;
    std::string want;
  } cases[] = {
      {"API_KEY", "octo/app", "repository", "", "actions", "octo", ""},
      {"API_KEY", "octo/app.js", "environment", "production", "actions", "octo", ""},
      {"API_KEY", "octo/app", "repository", "", "codespaces", "octo", ""},
      {"api", "octo/app", "repository", "", "actions", "octo", kBadName},
      {"GITHUB_TOKEN", "bad", "nope", "x", "nope", "", "GitHub reserves secret names starting with GITHUB_"},
      {"API_KEY", "octo/..", "repository", "", "actions", "octo", "GitHub repository must be owner/repository"},
      {"API_KEY", "octo/.", "repository", "", "actions", "octo", "GitHub repository must be owner/repository"},
      {"API_KEY", "octo", "repository", "", "actions", "octo", "GitHub repository must be owner/repository"},
      {"API_KEY", "octo/a/b", "repository", "", "actions", "octo", "GitHub repository must be owner/repository"},
      {"API_KEY", "-octo/app", "repository", "", "actions", "octo", "GitHub repository must be owner/repository"},
      {"API_KEY", "octo/" + std::string(101, 'a'), "repository", "", "actions", "octo",
       "GitHub repository must be owner/repository"},
      {"API_KEY", "octo/app", "repository", "", "actions", "", "choose a GitHub account signed in on the machine"},
      {"API_KEY", "octo/app", "repository", "", "pages", "octo", "choose Actions, Dependabot or Codespaces secrets"},
      {"API_KEY", "octo/app", "repository", "prod", "actions", "octo",
       "repository secrets cannot specify an environment"},
      {"API_KEY", "octo/app", "environment", "prod", "dependabot", "octo", "environment secrets are for Actions only"},
      {"API_KEY", "octo/app", "environment", "prod ", "actions", "octo",
       "enter an existing GitHub environment name (1-255 bytes)"},
      {"API_KEY", "octo/app", "environment", "\u00a0prod", "actions", "octo",
       "enter an existing GitHub environment name (1-255 bytes)"},
      {"API_KEY", "octo/app", "environment", "", "actions", "octo",
       "enter an existing GitHub environment name (1-255 bytes)"},
      {"API_KEY", "octo/app", "environment", "pr\tod", "actions", "octo",
       "enter an existing GitHub environment name (1-255 bytes)"},
      {"API_KEY", "octo/app", "environment", std::string(256, 'e'), "actions", "octo",
       "enter an existing GitHub environment name (1-255 bytes)"},
      {"API_KEY", "octo/app", "org", "", "actions", "octo", "choose repository or environment secrets"},
  };
  // Many rows share a name and repository, so a failure prints the scope, environment and
  // application too. The brackets make a trailing space visible, as in "prod ".
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(ValidateGitHubTarget(c.name, c.repo, c.scope, c.env, c.app, c.account)), c.want)
        << c.name << " " << c.repo << " " << c.scope << " [" << c.env << "] " << c.app;
  }
}

}  // namespace
}  // namespace vorn::projectsecrets
