/*
 * Pins the behaviour of manifest validation, the built-in plugins and manifest digests. Agent,
 * Pipeline and SignIn each return a manifest that passes; the tests alter copies of them so that
 * the rule in question is the one reached first, and ErrorOf turns the result into a string to
 * compare. The expected strings are exact, so rewording a validator message means editing it here
 * too. The digest tests look at the JSON encoding as well as the hash, because the reserved-name
 * rule depends on both.
 */
#include "internal/plugins/manifest.h"

#include <gtest/gtest.h>

#include "internal/base/record.h"

namespace vorn::plugins {
namespace {

using protocol::PluginManifest;

// The name must not be a built-in's, or the manifests derived from this one would end in the
// reserved-name error.
PluginManifest Agent() {
  PluginManifest m;
  m.name = "triage";
  m.version = "1.0.0";
  m.description = "Triage the inbox.";
  m.extensions.vorn.schema_version = 1;
  m.extensions.vorn.action = protocol::kActionAgentPrompt;
  m.extensions.vorn.instructions = "Sort the issues.";
  return m;
}

// Instructions are cleared because a pipeline plugin may not hold them. At least one step is
// needed, since the "pipeline validated" case edits the first one.
PluginManifest Pipeline() {
  PluginManifest m = Agent();
  m.extensions.vorn.action = protocol::kActionDeliveryPipeline;
  m.extensions.vorn.instructions.clear();
  protocol::PipelineStep lint;
  lint.id = "lint";
  lint.phase = protocol::kPhaseAfterTurn;
  lint.run = "make lint";
  // Both pipeline and steps are optional: emplace creates the pipeline, and the assignment makes
  // the steps present, which encodes differently from absent steps.
  m.extensions.vorn.pipeline.emplace().steps = std::vector{lint};
  return m;
}

PluginManifest SignIn() {
  PluginManifest m = Agent();
  m.extensions.vorn.action = protocol::kActionSignIn;
  m.extensions.vorn.instructions.clear();
  protocol::SignInSpec s;
  s.id = "aws";
  s.label = "AWS";
  // One entry per word, since the command is a list and not a shell line.
  s.login = protocol::Argv{"aws", "sso", "login"};
  s.hint = "aws says the token expired";
  m.extensions.vorn.sign_in = s;
  return m;
}

// An empty string means the manifest passed, which lets one table hold accepted and refused cases.
std::string ErrorOf(const PluginManifest& m) {
  auto st = ValidateManifest(m);
  return st ? "" : st.error().Message();
}

TEST(ValidateManifest, HeaderFields) {
  struct Case {
    std::string name, version, description, want;
  };
  const std::string kName = "plugin name must be lowercase words separated by hyphens (up to 64 characters)";
  const std::string kVersion = "plugin version must be three numbers, e.g. 1.0.0";
  const std::string kDesc = "plugin description is required (up to 500 bytes)";
  // The second row sits on two limits, a name of 64 characters and a description of 500 bytes; the
  // rows with 65 and 501 step one past them. Each refused row breaks a single field, so the
  // message shows which check fired.
  const Case cases[] = {
      {"a1-b2", "0.0.0", "ok", ""},
      {std::string(64, 'a'), "10.20.30", std::string(500, 'd'), ""},
      {std::string(65, 'a'), "1.0.0", "ok", kName},
      {"Abc", "1.0.0", "ok", kName},
      {"a--b", "1.0.0", "ok", kName},
      {"a-", "1.0.0", "ok", kName},
      {"1a", "1.0.0", "ok", kName},
      {"a", "01.0.0", "ok", kVersion},
      {"a", "1.0", "ok", kVersion},
      {"a", "1.0.0-beta", "ok", kVersion},
      {"a", "1.0.0", " \t\n", kDesc},
      {"a", "1.0.0", "\xC2\xA0", kDesc},  // a no-break space alone is blank too
      {"a", "1.0.0", std::string(501, 'd'), kDesc},
  };
  for (const Case& c : cases) {
    PluginManifest m = Agent();
    m.name = c.name;
    m.version = c.version;
    m.description = c.description;
    EXPECT_EQ(ErrorOf(m), c.want) << c.name << " " << c.version;
  }
}

// Three things are wrong at once: schema version 2, an unknown action and missing instructions.
// Only the first is reported, and setting the version to 1 uncovers the second, which shows the
// order of the checks.
TEST(ValidateManifest, SchemaVersionComesBeforeLaterProblems) {
  PluginManifest m = Agent();
  m.extensions.vorn.schema_version = 2;
  m.extensions.vorn.action = "nonsense";
  m.extensions.vorn.instructions.clear();
  EXPECT_EQ(ErrorOf(m), "unsupported Vorn plugin schema version");
  m.extensions.vorn.schema_version = 1;
  EXPECT_EQ(ErrorOf(m), "unsupported plugin action");
}

TEST(ValidateManifest, WhatEachActionHolds) {
  struct Case {
    const char* label;
    PluginManifest m;
    std::string want;
  };
  // Takes the manifest by value, so each change works on its own copy and rows cannot affect one
  // another.
  auto with = [](PluginManifest m, auto change) {
    change(m.extensions.vorn);
    return m;
  };
  using X = protocol::ComposerExtension;
  // The pipeline holding a sign-in meets the pipeline rules and is caught by the sign-in rule
  // after them. The last two rows hold what their action allows but spoil a value inside it, so
  // they prove that ValidatePipeline and the sign-in's own Validate are reached.
  const Case cases[] = {
      {"agent ok", Agent(), ""},
      {"agent with browser", with(Agent(), [](X& x) { x.browser = true; }), ""},
      {"agent blank instructions", with(Agent(), [](X& x) { x.instructions = "  \n "; }),
       "agent plugins need instructions"},
      {"agent instructions too long",
       with(Agent(), [](X& x) { x.instructions = std::string(8193, 'x'); }),
       "plugin instructions are too long"},
      {"agent instructions at the limit",
       with(Agent(), [](X& x) { x.instructions = std::string(8192, 'x'); }), ""},
      {"backlog ok", with(Agent(), [](X& x) { x.action = "backlog.capture"; x.instructions.clear(); }), ""},
      {"backlog blank instructions",
       with(Agent(), [](X& x) { x.action = "backlog.capture"; x.instructions = "  "; }),
       "backlog plugins do not accept agent instructions"},
      {"backlog browser",
       with(Agent(), [](X& x) { x.action = "backlog.capture"; x.instructions.clear(); x.browser = true; }),
       "only agent plugins can use the browser"},
      {"pull requests browser",
       with(Agent(), [](X& x) { x.action = "context.pull-requests"; x.instructions.clear(); x.browser = true; }),
       "pull request plugins use saved context, not instructions or the browser"},
      {"pipeline ok", Pipeline(), ""},
      {"pipeline missing", with(Pipeline(), [](X& x) { x.pipeline.reset(); }),
       "pipeline plugins hold a pipeline, not instructions or the browser"},
      {"pipeline with instructions", with(Pipeline(), [](X& x) { x.instructions = " "; }),
       "pipeline plugins hold a pipeline, not instructions or the browser"},
      {"pipeline on an agent plugin", with(Agent(), [](X& x) { x.pipeline = Pipeline().extensions.vorn.pipeline; }),
       "only delivery.pipeline plugins hold a pipeline"},
      {"pipeline with a sign-in", with(Pipeline(), [](X& x) { x.sign_in = SignIn().extensions.vorn.sign_in; }),
       "only cli.signin plugins hold a sign-in"},
      {"sign-in ok", SignIn(), ""},
      {"sign-in with browser", with(SignIn(), [](X& x) { x.browser = true; }),
       "sign-in plugins hold a sign-in, not instructions or the browser"},
      {"pipeline validated", with(Pipeline(), [](X& x) { (*x.pipeline->steps)[0].phase = "later"; }),
       "step lint: phase must be one of preflight, after_turn, before_review, after_open, "
       "on_ci_failure, after_merge"},
      {"sign-in validated", with(SignIn(), [](X& x) { x.sign_in->label = ""; }),
       "label must be 1-60 characters"},
  };
  // Several rows expect the same message, so the label tells them apart on failure.
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.m), c.want) << c.label;
}

// Each built-in has to pass the same validation as a submitted manifest, including the digest
// comparison with itself. An instruction text that grew beyond 8192 bytes would fail here.
TEST(BuiltIn, SixPluginsInOrderEachValid) {
  std::vector<std::string> names;
  for (const protocol::InstalledPlugin& p : BuiltIn()) {
    names.push_back(p.manifest.name);
    EXPECT_TRUE(p.enabled);
    // Make sets neither time, so the install time stays zero and the last use stays absent.
    EXPECT_TRUE(p.installed_at.IsZero());
    EXPECT_FALSE(p.last_used_at);
    EXPECT_EQ(ErrorOf(p.manifest), "") << p.manifest.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"backlog", "preview", "pr", "pipeline", "signin", "clickup"}));
  EXPECT_TRUE(Preview().manifest.extensions.vorn.browser);
  // Pinned, so a version change in builtin.cpp has to be made here as well.
  EXPECT_EQ(PipelineAuthor().manifest.version, "1.3.0");
  // The authoring plugins name the only files the runner reads back.
  EXPECT_NE(PipelineAuthor().manifest.extensions.vorn.instructions.find(".vorn/pipeline.json"), std::string::npos);
  EXPECT_NE(SignInAuthor().manifest.extensions.vorn.instructions.find(".vorn/signin.json"), std::string::npos);
  EXPECT_NE(ClickUp().manifest.extensions.vorn.instructions.find(".vorn/backlog.json"), std::string::npos);
}

TEST(BuiltIn, NameIsReservedForTheExactManifest) {
  PluginManifest m = PipelineAuthor().manifest;
  // The same manifest as the console would send it, through JSON.
  auto decoded = base::FromJSON<PluginManifest>(base::ToJSON(m).value());
  // ASSERT ends the test on a failed decode, because the lines below dereference the result.
  ASSERT_TRUE(decoded);
  EXPECT_EQ(ErrorOf(*decoded), "");

  // One added full stop keeps the description valid, so the digest comparison is the only check
  // left that can refuse the manifest.
  decoded->description += ".";
  EXPECT_EQ(ErrorOf(*decoded), "the built-in pipeline plugin cannot be replaced");

  // The contents are valid for an agent plugin, so the earlier checks pass and the taken name
  // alone brings the error.
  PluginManifest other = Agent();
  other.name = "backlog";
  EXPECT_EQ(ErrorOf(other), "the built-in backlog plugin cannot be replaced");
}

TEST(Digest, IsSHA256OfTheCompactEncoding) {
  PluginManifest m = Pipeline();
  m.name = "lint-pipeline";
  m.description = "Runs <lint> & checks";
  EXPECT_EQ(base::ToJSON(m),
            R"({"name":"lint-pipeline","version":"1.0.0","description":"Runs \u003clint\u003e \u0026 checks",)"
            R"("extensions":{"com.vorn":{"schema_version":1,"action":"delivery.pipeline","pipeline":)"
            R"({"conventions":{},"steps":[{"id":"lint","phase":"after_turn","run":"make lint"}]}}}})");
  EXPECT_EQ(Digest(m), "sha256:c6f10842999bfe63d32eb6c46451520a52acd15775894450fb2495ff1a4b4c10");
}

TEST(Digest, FollowsTheEncodingNotTheInputText) {
  // Each fragment brings its own comma, so an empty one still leaves valid JSON. ValidateManifest
  // would refuse an agent action with a pipeline, but that does not matter here because Digest
  // does not validate.
  const std::string base =
      R"({"name":"x","version":"1.0.0","description":"d","extensions":{"com.vorn":{"schema_version":1,"action":"agent.prompt",%s"pipeline":{"conventions":{}%s}}}})";
  auto parse = [&](std::string_view instructions, std::string_view steps) {
    std::string text = base;
    // The two %s are filled from left to right, as find returns the first one remaining; swapping
    // these lines would put the steps where the instructions belong.
    text.replace(text.find("%s"), 2, instructions);
    text.replace(text.find("%s"), 2, steps);
    auto m = base::FromJSON<PluginManifest>(text);
    EXPECT_TRUE(m) << text;
    return Digest(*m);
  };
  // Empty instructions are dropped on encoding, so both inputs end up as the same bytes.
  EXPECT_EQ(parse("", ""), parse(R"("instructions":"",)", ""));
  // An empty steps list is kept apart from absent steps, so the encodings and their digests
  // differ.
  EXPECT_NE(parse("", ""), parse("", R"(,"steps":[])"));
}

}  // namespace
}  // namespace vorn::plugins
