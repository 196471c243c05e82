/*
 * Tests how sign-in specs are gathered, looked up and described. A list starts from the built-in
 * specs and gains entries from JSON files in a folder or from plugin manifests; an entry that is
 * invalid or repeats an id turns into a problem message while the rest stay. The helpers build
 * minimal valid specs, so a case alters just the field it is about. Whether a program is installed
 * is answered by a lambda, which keeps the results independent of the machine.
 */
#include "internal/signins/signins.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::signins {
namespace {

using protocol::PluginManifest;
using protocol::SignInSpec;

// Doubled braces are fmt's escape for literal ones. extra lands just before the closing brace, so
// it has to bring its own leading comma, as in ,"input":"password". The id doubles as the program:
// "echo" gives the login ["echo","login"].
std::string SpecJSON(std::string_view id, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","label":"Tool {}","login":["{}","login"],"hint":"signed out"{}}})", id, id,
                     id, extra);
}

std::vector<std::string> IDs(const std::vector<SignInSpec>& sign_ins) {
  std::vector<std::string> ids;
  for (const SignInSpec& s : sign_ins) ids.push_back(s.id);
  return ids;
}

std::vector<std::string> Messages(const std::vector<base::Error>& problems) {
  std::vector<std::string> out;
  for (const base::Error& e : problems) out.push_back(e.Message());
  return out;
}

// The in-memory twin of SpecJSON. Passing a program separates it from the id: Spec("fly",
// "flyctl") has the id fly but logs in with flyctl.
SignInSpec Spec(std::string id, std::string program = "") {
  SignInSpec s;
  s.id = id;
  s.label = "Tool " + id;
  s.login = protocol::Argv{program.empty() ? id : program, "login"};
  s.hint = "signed out";
  return s;
}

// With nullopt the manifest is one of a plugin without a sign-in, which With reports as a problem
// and AttachedID answers with "".
PluginManifest Plugin(std::string name, std::optional<SignInSpec> s) {
  PluginManifest m;
  m.name = std::move(name);
  m.version = "2.0.0";
  m.extensions.vorn.sign_in = std::move(s);
  return m;
}

// Later cases index this list, so its order counts as well as its content. Both entries run
// gcloud: ids have to be unique, programs do not.
TEST(BuiltIns, TwoGoogleCloudSignIns) {
  std::vector<SignInSpec> b = BuiltIns();
  EXPECT_EQ(IDs(b), (std::vector<std::string>{"gcloud", "gcloud-adc"}));
  for (const SignInSpec& s : b) {
    EXPECT_TRUE(s.Validate()) << s.id;
    EXPECT_EQ(s.InputKind(), "code");
    EXPECT_EQ(s.Program(), "gcloud");
  }
  EXPECT_EQ(*b[1].login,
            (protocol::Argv{"gcloud", "auth", "application-default", "login", "--no-launch-browser"}));
}

// b.json is written before a.json, so alpha coming first shows that paths set the order, not
// creation. Each of the four bad files fails for a reason of its own: broken JSON, an id a
// built-in holds, an unsupported input kind, and an id an earlier file took.
TEST(Load, ReadsFilesInPathOrderAndReportsTheBadOnes) {
  testutil::TempDir home;
  std::filesystem::path dir = Dir(home.path());
  EXPECT_EQ(dir, home.path() / "sign-ins");
  home.Write("sign-ins/b.json", SpecJSON("bravo"));
  home.Write("sign-ins/a.json", SpecJSON("alpha"));
  home.Write("sign-ins/c.json", "{not json");
  home.Write("sign-ins/d.json", SpecJSON("gcloud"));
  home.Write("sign-ins/e.json", SpecJSON("echo", R"(,"input":"password")"));
  home.Write("sign-ins/f.json", SpecJSON("alpha"));
  // A valid spec under another extension is neither loaded nor reported as a problem.
  home.Write("sign-ins/notes.txt", SpecJSON("ignored"));

  Gathered g = Load(dir);
  EXPECT_EQ(IDs(g.sign_ins), (std::vector<std::string>{"gcloud", "gcloud-adc", "alpha", "bravo"}));
  std::vector<std::string> problems = Messages(g.problems);
  // Fatal on a mismatch, because the checks below index the list and would read past the end of a
  // shorter one.
  ASSERT_EQ(problems.size(), 4u) << fmt::format("{}", fmt::join(problems, "\n"));
  EXPECT_TRUE(problems[0].starts_with("c.json: ")) << problems[0];
  // The parser's own wording is left open; there just has to be some text after the file name.
  EXPECT_GT(problems[0].size(), std::string("c.json: ").size()) << problems[0];
  EXPECT_EQ(problems[1], R"(d.json: id "gcloud" is already taken)");
  EXPECT_EQ(problems[2], "e.json: input must be one of none, code, text, secret");
  EXPECT_EQ(problems[3], R"(f.json: id "alpha" is already taken)");
}

TEST(Load, MissingFolderGivesTheBuiltIns) {
  testutil::TempDir home;
  Gathered g = Load(Dir(home.path()));
  EXPECT_EQ(IDs(g.sign_ins), (std::vector<std::string>{"gcloud", "gcloud-adc"}));
  EXPECT_TRUE(g.problems.empty());
}

TEST(Load, FolderThatCannotBeListedIsAProblem) {
  testutil::TempDir home;
  // The relative target is resolved in the link's own folder, so the link points at itself and
  // following it fails with ELOOP, not with the not-found error that counts as an empty folder.
  // Unlike removed permissions, this fails for root too.
  std::filesystem::create_directory_symlink("sign-ins", Dir(home.path()));  // a loop
  Gathered g = Load(Dir(home.path()));
  EXPECT_EQ(IDs(g.sign_ins), (std::vector<std::string>{"gcloud", "gcloud-adc"}));
  ASSERT_EQ(g.problems.size(), 1u);
  EXPECT_NE(g.problems[0].Message().find("sign-ins"), std::string::npos) << g.problems[0].Message();
}

// Four plugins give one new sign-in and three problems, in plugin order. Problems carry the
// plugin's name, not the sign-in's id: bad-signin, not bad.
TEST(With, AppendsValidPluginSignIns) {
  SignInSpec bad = Spec("bad");
  bad.label.clear();
  std::vector<PluginManifest> plugins = {Plugin("pipe", std::nullopt), Plugin("aws-signin", Spec("aws")),
                                         Plugin("bad-signin", bad), Plugin("dup-signin", Spec("gcloud"))};
  std::vector<SignInSpec> builtins = BuiltIns();
  Gathered g = With(builtins, plugins);
  EXPECT_EQ(IDs(g.sign_ins), (std::vector<std::string>{"gcloud", "gcloud-adc", "aws"}));
  EXPECT_EQ(Messages(g.problems), (std::vector<std::string>{
                                      "pipe: not a sign-in plugin",
                                      "bad-signin: label must be 1-60 characters",
                                      R"(dup-signin: id "gcloud" is already taken)",
                                  }));
}

TEST(FindAndAttachedID, Basics) {
  std::vector<SignInSpec> all = BuiltIns();
  // Fatal, since the next line dereferences the result.
  ASSERT_TRUE(Find(all, "gcloud-adc"));
  EXPECT_EQ(Find(all, "gcloud-adc")->label, "Google Cloud default credentials");
  EXPECT_FALSE(Find(all, "aws"));
  EXPECT_EQ(AttachedID(Plugin("p", Spec("aws"))), "aws");
  EXPECT_EQ(AttachedID(Plugin("p", std::nullopt)), "");
}

// The source depends on where a spec is found: linux_only is in the list and attached to a plugin,
// so it reads "plugin"; from_file is in the list alone, so its source stays empty.
TEST(Described, SourcesAndInstallState) {
  SignInSpec linux_only = Spec("fly", "flyctl");
  // Install commands are keyed by platform, so this one spec is not installable on darwin but is
  // on linux.
  linux_only.install["linux"] = {{"pipx", "install", "fly"}};
  SignInSpec from_file = Spec("local");
  std::vector<SignInSpec> all = BuiltIns();
  all.push_back(linux_only);
  all.push_back(from_file);
  std::vector<PluginManifest> attached = {Plugin("fly-signin", linux_only)};
  std::vector<std::string> asked;
  // Only "local" counts as installed, which makes gcloud and flyctl missing. The names asked for
  // are recorded for the last check.
  InstalledTest installed = [&](const std::string& program) {
    asked.push_back(program);
    return program == "local";
  };

  std::vector<protocol::SignIn> d = Described(all, attached, installed, "darwin");
  ASSERT_EQ(d.size(), 4u);
  // The result keeps the order of the input: 0 and 1 are the built-ins, 2 is fly and 3 is local.
  EXPECT_EQ(d[0].source, "builtin");
  EXPECT_EQ(d[0].program, "gcloud");
  EXPECT_TRUE(d[0].missing);
  EXPECT_EQ(d[2].source, "plugin");
  EXPECT_EQ(d[2].plugin, "fly-signin");
  EXPECT_EQ(d[2].version, "2.0.0");
  EXPECT_EQ(d[2].program, "flyctl");
  EXPECT_TRUE(d[2].missing);
  EXPECT_FALSE(d[2].installable);  // installs on linux only
  EXPECT_EQ(d[3].source, "");
  EXPECT_FALSE(d[3].missing);

  EXPECT_TRUE(Describe(installed, "linux", linux_only).installable);
  SignInSpec no_login = Spec("x");
  // Without a login command there is no program to name, so the lambda is asked about "", says no,
  // and the sign-in counts as missing.
  no_login.login.reset();
  // Drops the names recorded by the earlier calls, so the check below sees this call alone.
  asked.clear();
  EXPECT_TRUE(Describe(installed, "darwin", no_login).missing);
  EXPECT_EQ(asked, std::vector<std::string>{""});  // asked even for an empty program
}

// B is set by both specs and stays in twice, as B=2 and B=3: values are not merged and neither
// spec wins. A=1 comes first although its spec is passed last.
TEST(AgentEnv, SortedAcrossSignIns) {
  SignInSpec b = Spec("b");
  b.agent_env = {{"B", "2"}, {"Z", "9"}};
  SignInSpec a = Spec("a");
  a.agent_env = {{"A", "1"}, {"B", "3"}};
  EXPECT_EQ(AgentEnv(std::vector{b, a}), (std::vector<std::string>{"A=1", "B=2", "B=3", "Z=9"}));
}

TEST(AgentNote, ListsSignInsAndMissingPrograms) {
  InstalledTest none = [](const std::string&) { return false; };
  EXPECT_EQ(AgentNote({}, none), "");

  // One missing and one installed program, so the bracketed install hint must appear on the gcloud
  // line and not on the aws line. The text is compared byte for byte, including the blank line at
  // its end.
  std::vector<SignInSpec> all = {BuiltIns()[0], Spec("aws")};
  InstalledTest only_aws = [](const std::string& p) { return p == "aws"; };
  EXPECT_EQ(AgentNote(all, only_aws),
            "Sign-ins the user can run from the chat on this machine (end with \"SIGN-IN: <name>\"):\n"
            "- gcloud (Google Cloud): when gcloud, gsutil or bq say you are not signed in, or that "
            "credentials expired or need reauthentication [gcloud is not installed yet: end with "
            "\"SIGN-IN: gcloud\" and the user can have it installed, or install it yourself for this "
            "user without sudo (Homebrew, pipx, or into ~/.local/bin) and check it runs]\n"
            "- aws (Tool aws): when signed out\n"
            "A tool you need that is not listed: end with \"SIGN-IN: <tool>\" anyway; the user can add "
            "a sign-in for it.\n"
            "\n");
}

}  // namespace
}  // namespace vorn::signins
