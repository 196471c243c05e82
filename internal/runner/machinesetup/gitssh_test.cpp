// The pure parts of the git and SSH set-up: configuration listings, helper
// kinds, credential answers, key names, public keys, explanations, the
// managed ~/.ssh/config block, known_hosts lines and the plans.
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/runner/machinesetup/githttps.h"
#include "internal/runner/machinesetup/gitstate.h"
#include "internal/runner/machinesetup/plan_git.h"
#include "internal/runner/machinesetup/sshconfig.h"
#include "internal/runner/machinesetup/sshkeys.h"
#include "internal/testutil/testutil.h"

namespace vorn::machinesetup {
namespace {

using namespace std::string_literals;

TEST(GitState, ParsesTheNulListingAndNormalisesKeys) {
  // The s suffix makes a std::string that keeps the embedded NULs; a plain literal would end at
  // the first one. user.email has no newline and so parses as a key without a value, and the
  // doubled NUL at the end yields an empty piece that must not become an entry.
  const std::string listing = "user.name\nAda\0user.email\0Credential.https://GitHub.com/Org.Helper\nx\0\0"s;
  EXPECT_EQ(ParseGitConfigList(listing),
            (std::vector<ConfigEntry>{
                {"user.name", "Ada"}, {"user.email", ""}, {"credential.https://GitHub.com/Org.helper", "x"}}));
  // With a single dot there is no subsection, so the whole key is lower-cased. The listing above
  // has a subsection, where "Helper" changes and "GitHub.com/Org" does not.
  EXPECT_EQ(NormalizeConfigKey("Credential.Helper"), "credential.helper");
  EXPECT_EQ(NormalizeConfigKey("CORE"), "core");
}

// Each row is a listing in git's order. In the first, the empty value discards osxkeychain, so gh
// is the first helper left. In the second nothing is discarded and osxkeychain stays in front of
// gh. The plain "gh auth git-credential" form names no account, so the account stays empty. The
// last name wins for user.name, and only the git@ form of the rewrite sets the flag.
TEST(GitState, TheFirstHelperAfterTheLastResetDecides) {
  const std::string gh = GitHubCredentialHelper("/opt/bin/gh", "octo");
  struct Case {
    std::vector<ConfigEntry> entries;
    std::string helper, account, name;
    bool rewritten = false;
  } cases[] = {
      {{{"credential.helper", "osxkeychain"}, {HelperKey(), ""}, {HelperKey(), gh}}, "gh", "octo"},
      {{{"credential.helper", "osxkeychain"}, {HelperKeyWithSlash(), gh}}, "osxkeychain", ""},
      {{{"credential.helper", "!gh auth git-credential"}}, "gh", ""},
      // A subsection in other capitals is another key.
      {{{"credential.https://GitHub.com.helper", "store"}}, "", ""},
      {{{"user.name", ""}, {"user.name", "Ada"}, {RewriteKey(), SCPForm()}}, "", "", "Ada", true},
      {{{RewriteKey(), SSHForm()}}, "", ""},
  };
  for (const Case& c : cases) {
    const protocol::GitSetup s = GitStateFromConfig(c.entries);
    EXPECT_EQ(s.https_helper, c.helper);
    EXPECT_EQ(s.https_account, c.account);
    EXPECT_EQ(s.user_name, c.name);
    EXPECT_EQ(s.ssh_over_https, c.rewritten);
  }
}

TEST(GitState, HelperKindsVersionAndKnownHosts) {
  // The folder, the arguments and the git-credential- prefix are stripped in turn, leaving
  // manager-core, which is reported as manager.
  EXPECT_EQ(HelperKind("/usr/local/bin/git-credential-manager-core --flag"), "manager");
  EXPECT_EQ(HelperKind("!f() { echo x; }; f"), "other");
  EXPECT_EQ(HelperKind("cache --timeout 300"), "cache");
  // Removing the "!" leaves no words at all, and that must give "other" rather than read a first
  // word that is not there.
  EXPECT_EQ(HelperKind("!"), "other");
  EXPECT_EQ(HelperKind("libsecret"), "libsecret");
  EXPECT_EQ(GitVersion("git version 2.39.5\n"), "2.39.5");
  // Blanks in front of a line are ignored, and each name of a comma-separated host field is
  // compared.
  EXPECT_TRUE(KnowsGitHub("example.org ssh-rsa AAA\n  gitlab.com,github.com ssh-ed25519 AAA\n"));
  // Host names must match exactly: a hashed name, a bracketed name with a port and a longer name
  // that merely begins with github.com all fail. ProbeGit asks ssh-keygen when this plain check
  // finds nothing.
  EXPECT_FALSE(KnowsGitHub("|1|hashed= ssh-ed25519 AAA\n[github.com]:22 ssh-ed25519 AAA\ngithub.com.evil x y\n"));
}

TEST(GitHTTPS, HelperAndCredentialAnswers) {
  // The path has a blank in it, and the helper then names plain gh instead of the path. The next
  // check shows that a path without blanks is used in full.
  EXPECT_EQ(GitHubCredentialHelper("/opt/my bin/gh", "octo"),
            "!f() { test \"$1\" = get || exit 0; echo username=octo; echo \"password=$(gh auth token --hostname "
            "github.com --user octo)\"; }; f");
  EXPECT_NE(GitHubCredentialHelper("/usr/bin/gh", "octo").find("$(/usr/bin/gh auth token"), std::string::npos);
  // The last username line wins and its value is trimmed, so " Octo " gives "Octo". The second
  // half of the pair tells whether a password came with the answer.
  EXPECT_EQ(ParseCredentialFill("protocol=https\nusername=a\nusername= Octo \npassword=t\n"),
            (std::pair<std::string, bool>{"Octo", true}));
  // A password of blanks counts as no password, though the username is still returned.
  EXPECT_EQ(ParseCredentialFill("username=octo\npassword=   \n"), (std::pair<std::string, bool>{"octo", false}));
  // A password without a username is still reported as present, with an empty name.
  EXPECT_EQ(ParseCredentialFill("password=x\n"), (std::pair<std::string, bool>{"", true}));
}

TEST(SSHKeyNames, Rules) {
  EXPECT_TRUE(ValidNewKeyName("work"));
  EXPECT_TRUE(ValidNewKeyName("vorn_work"));
  // The vorn_ prefix is added only when missing, so "work" and "vorn_work" mean the same file.
  EXPECT_EQ(ManagedKeyFile("vorn_work"), "vorn_work");
  EXPECT_EQ(ManagedKeyFile("work"), "vorn_work");
  // "vorn_" is refused because nothing is left after the prefix; the slash is refused because the
  // name becomes part of a path.
  for (const char* bad : {"Work", "", "vorn_", "a/b"}) EXPECT_FALSE(ValidNewKeyName(bad)) << bad;
  // One character over the limit of 40 that the plan's refusal message states.
  EXPECT_FALSE(ValidNewKeyName(std::string(41, 'a')));
  EXPECT_TRUE(ValidKeyFile("id_ed25519"));
  // This rule covers key files that already exist, so it is about staying inside the folder:
  // separators, "..", a leading dot and the .pub ending are refused.
  for (const char* bad : {"id.pub", "a..b", ".hidden", "../x", "a/b", ""}) EXPECT_FALSE(ValidKeyFile(bad)) << bad;
  EXPECT_FALSE(ValidKeyFile(std::string(65, 'a')));
  EXPECT_TRUE(IsManagedKeyFile("vorn_x"));
  // The prefix alone is not a managed key, which is also why the plan for deleting "vorn_" is
  // refused further down.
  EXPECT_FALSE(IsManagedKeyFile("vorn_"));
}

// A real ed25519 key made by ssh-keygen in a throw-away folder.
class RealKey : public ::testing::Test {
 protected:
  // The passphrase is given on the command line, so ssh-keygen does not stop to ask for one. A
  // failed ASSERT here keeps the test body from running with an empty path_ or pub_.
  void SetUp() override {
    path_ = (dir_.path() / "id_test").string();
    auto run = base::RunProcess(base::Background(),
                                {.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "me@box", "-f", path_}});
    ASSERT_TRUE(run && run->Success());
    // The text keeps its final newline, and the tests below count on that when they compare it or
    // put other text in front.
    pub_ = testutil::ReadFile(path_ + ".pub");
  }
  testutil::TempDir dir_;
  std::string path_, pub_;
};

TEST_F(RealKey, FingerprintMatchesSSHKeygen) {
  auto run = base::RunProcess(base::Background(), {.argv = {"ssh-keygen", "-lf", path_ + ".pub"}});
  ASSERT_TRUE(run && run->Success());
  auto key = DescribePublicKey("id_test", pub_, {});
  ASSERT_TRUE(key);
  // ssh-keygen prints the bit count, the fingerprint, the comment and the type. The search for a
  // blank starts at index 4, just after "256 ", so the cut falls behind the fingerprint.
  EXPECT_EQ(run->stdout_data.substr(0, run->stdout_data.find(' ', 4)), "256 " + key->fingerprint);
  EXPECT_EQ(key->type, "ssh-ed25519");
  EXPECT_EQ(key->comment, "me@box");
  // public_key carries no newline, so one is added before comparing it with the file.
  EXPECT_EQ(key->public_key + "\n", pub_);
  // Options in front and comment lines are allowed; garbage is not a key.
  auto with_options = ParsePublicKey("# mine\n\nfrom=\"10.0.0.1 x\",no-pty " + pub_);
  // The quoted option value has a blank inside, so the parser must respect quotes; splitting the
  // line at blanks would take the wrong word for the key type.
  ASSERT_TRUE(with_options);
  EXPECT_EQ(Fingerprint(*with_options), key->fingerprint);
  EXPECT_FALSE(ParsePublicKey("ssh-ed25519 notbase64!\n"));
  // "ssh-ed25519 " is 12 characters, so substr(12) leaves the blob and comment, which then stand
  // behind a type that the blob itself contradicts.
  EXPECT_FALSE(ParsePublicKey("ssh-rsa " + pub_.substr(12)));  // type and blob disagree
}

TEST_F(RealKey, ScanListsKeysWithTheirRecords) {
  // Newlines pad the file to 16385 bytes, one more than is accepted, while edge.pub has exactly
  // 16384 and is listed. The key in both is valid, so only the size makes the difference.
  dir_.Write("big.pub", pub_ + std::string(16385 - pub_.size(), '\n'));
  dir_.Write("edge.pub", pub_ + std::string(16384 - pub_.size(), '\n'));
  dir_.Write("id_rsa.pub", pub_);
  dir_.Write("vorn_w.pub", pub_);
  dir_.Write("junk.pub", "not a key\n");
  const base::Time at = base::Now().UTC();
  // The second argument holds the stored records by key name; they add details to the keys found
  // in the folder.
  auto keys = ScanKeys(dir_.str(), {{"id_rsa", {.managed = true}},
                                    {"vorn_w", {.managed = true, .github_user = "octo", .tested_at = at}}});
  std::vector<std::string> names;
  for (const auto& k : keys) names.push_back(k.name);
  // id_test comes from the fixture. big is too long and junk does not parse, so both are left out
  // without failing the scan. The checks below use indexes and depend on this sorted order.
  EXPECT_EQ(names, (std::vector<std::string>{"edge", "id_rsa", "id_test", "vorn_w"}));
  // The record says managed, but the name lacks the vorn_ prefix, and the name decides. Otherwise
  // a stray record could make the user's own id_rsa look like a key vorn created.
  EXPECT_FALSE(keys[1].managed);
  // Only id_rsa.pub was written, with no id_rsa beside it; id_test has both halves.
  EXPECT_FALSE(keys[1].has_private);
  EXPECT_TRUE(keys[2].has_private);
  EXPECT_TRUE(keys[3].managed);
  // The record sets an account and a test time but no result, and the scan reports the test as
  // accepted.
  EXPECT_EQ(keys[3].test_result, "accepted");
  // A folder that does not exist gives an empty list.
  EXPECT_TRUE(ScanKeys((dir_.path() / "none").string(), {}).empty());
}

TEST_F(RealKey, GitHubKeyIDMatchesAlgorithmAndKeyNotComment) {
  // Cutting at the last blank drops the comment and leaves the algorithm and the key, since
  // "me@box" has no blank in it.
  const std::string words = pub_.substr(0, pub_.rfind(' '));
  const std::string listing = "11 ssh-rsa AAAA\n42 " + words + " other-comment\n";
  EXPECT_EQ(GitHubKeyID(listing, pub_), "42");
  // The same key text under another algorithm name is not a match.
  EXPECT_EQ(GitHubKeyID("42 ssh-rsa " + words.substr(12) + "\n", pub_), "");
  // A public key of one word lacks the second part to compare, so no id is returned.
  EXPECT_EQ(GitHubKeyID(listing, "onlyoneword"), "");
}

TEST(SSHKeyStore, KeepsSortedRecordsAndRefusesToOverwriteAnUnreadableFile) {
  testutil::TempDir dir;
  // The test does not create the state folder; the first Update has to succeed without it.
  const std::string path = (dir.path() / "state" / "ssh-keys.json").string();
  KeyStore store(path);
  EXPECT_TRUE(store.Load().empty());
  ASSERT_TRUE(store.Update("vorn_b", KeyRecord::Created));
  // Update hands the current record to the function and stores what it returns. vorn_a is written
  // after vorn_b, so the order check below proves sorting and not mere insertion order.
  ASSERT_TRUE(store.Update("vorn_a", [](KeyRecord r) { return KeyRecord::Tested(r, "octo"); }));
  ASSERT_TRUE(store.Update("vorn_a", KeyRecord::Rejected));
  const std::string text = testutil::ReadFile(path);
  EXPECT_LT(text.find("vorn_a"), text.find("vorn_b"));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 12), "{\n  \"keys\": ");
  auto keys = store.Load();
  EXPECT_TRUE(keys["vorn_b"].managed);
  EXPECT_EQ(keys["vorn_a"].test_result, "rejected");
  // The rejection replaced the earlier successful test, and the account of that test must go with
  // it.
  EXPECT_EQ(keys["vorn_a"].github_user, "");
  ASSERT_TRUE(store.Delete("vorn_b"));
  // Deleting a key that has no record succeeds, so callers need not check first.
  ASSERT_TRUE(store.Delete("vorn_none"));
  EXPECT_EQ(store.Load().size(), 1u);

  // Valid JSON of the wrong shape. Reading treats it as empty, but writing must fail: an Update
  // that started from that empty view would wipe out whatever the file held.
  dir.Write("state/ssh-keys.json", "[]");
  EXPECT_TRUE(store.Load().empty());
  EXPECT_FALSE(store.Update("vorn_c", KeyRecord::Created));
  EXPECT_FALSE(store.Delete("vorn_a"));
  EXPECT_EQ(testutil::ReadFile(path), "[]");
  // A store without a path refuses to write.
  EXPECT_FALSE(KeyStore("").Update("x", KeyRecord::Created));
}

TEST(SSHExplanations, Tables) {
  EXPECT_NE(ExplainGHKeyAddFailure("HTTP 404: Not Found").find("admin:public_key permission"), std::string::npos);
  EXPECT_NE(ExplainGHKeyAddFailure("error: key is already in use").find("already on a GitHub account"),
            std::string::npos);
  EXPECT_EQ(ExplainGHKeyAddFailure("boom"), "");
  // Only the beginning of each explanation is compared, so its ending can be reworded without
  // touching the table.
  struct Case {
    const char* output;
    const char* starts;
  } cases[] = {
      {"git@github.com: Permission denied (publickey).", "GitHub did not accept this key: it is not"},
      {"Host key verification failed.", "github.com did not match the host key"},
      {"ssh: Could not resolve hostname github.com", "this machine could not reach github.com over SSH"},
      {"Connection closed by 1.2.3.4", "github.com refused the SSH connection"},
      {"permission denied (PUBLICKEY)", ""},
  };
  for (const Case& c : cases) EXPECT_TRUE(ExplainSSHTestFailure(c.output).starts_with(c.starts)) << c.output;
  EXPECT_EQ(ExplainSSHTestFailure("nothing"), "");
  // The account is the text between "Hi " and the exclamation mark, hyphens included.
  EXPECT_EQ(ParseGitHubSSHUser("Hi octo-cat! You've successfully authenticated, but GitHub does not"), "octo-cat");
}

TEST(SSHConfigBlock, BlockFunctions) {
  const std::string block = SSHConfigBlock("vorn_a");
  // The closing "Host *" matters: in an SSH config, options belong to the last Host line above
  // them. Without it, settings that stand at the top of the user's own file would apply to
  // github.com alone once the block is placed before them.
  EXPECT_EQ(block,
            "# >>> vorn: github.com (managed from the console; keep your own settings outside this block)\n"
            "Host github.com\n  HostName github.com\n  User git\n  IdentityFile ~/.ssh/vorn_a\n"
            "  IdentitiesOnly yes\nHost *\n# <<< vorn\n");
  EXPECT_EQ(WithSSHConfigBlock("", "vorn_a"), block);
  // The block goes in front because ssh keeps the first value it finds for an option, so a later
  // "Host *" cannot override it.
  EXPECT_EQ(WithSSHConfigBlock("Host *\n  User me\n", "vorn_a"), block + "\nHost *\n  User me\n");
  // Setting a second key replaces the first block. The blank line between block and user text must
  // not pile up: after two rounds there is still exactly one.
  const std::string b = WithSSHConfigBlock(WithSSHConfigBlock("Host x\n", "vorn_a"), "vorn_b");
  EXPECT_EQ(b, SSHConfigBlock("vorn_b") + "\nHost x\n");
  EXPECT_EQ(SSHConfigKey(b), "vorn_b");
  // Removing the block leaves that separating blank line in place; the flag says a block was
  // found.
  EXPECT_EQ(WithoutSSHConfigBlock(b), (std::pair<std::string, bool>{"\nHost x\n", true}));
  // A start marker without an end is no block; a new one goes above it.
  const std::string open = block.substr(0, block.find("# <<<"));
  EXPECT_EQ(WithoutSSHConfigBlock(open), (std::pair<std::string, bool>{open, false}));
  EXPECT_EQ(WithSSHConfigBlock(open, "vorn_c"), SSHConfigBlock("vorn_c") + "\n" + open);
  // Reading the key needs only the start marker, unlike removal, which needs both.
  EXPECT_EQ(SSHConfigKey(open), "vorn_a");
  // An IdentityFile outside a vorn block belongs to the user and is not reported.
  EXPECT_EQ(SSHConfigKey("Host *\n  IdentityFile ~/.ssh/x\n"), "");
}

TEST_F(RealKey, KnownHostLines) {
  const std::string words = pub_.substr(0, pub_.rfind(' '));
  // The comment is dropped, the entry that is not a key is skipped, and the same key given twice
  // yields two equal lines.
  const auto lines = GitHubKnownHostLines({pub_, "not a key", words});
  EXPECT_EQ(lines, (std::vector<std::string>{"github.com " + words, "github.com " + words}));
  // Blanks around an existing line do not matter, so only the line that is really absent comes
  // back.
  EXPECT_EQ(MissingKnownHostLines("x y z\n  github.com " + words + "  \n", {"github.com " + words, "a b"}),
            (std::vector<std::string>{"a b"}));
}

protocol::SetupRequest Req(std::string action, std::string key, std::string account) {
  return {.action = std::move(action), .key = std::move(key), .account = std::move(account)};
}

// Builds facts from fixed answers, so the plans do not depend on the machine running the tests.
// Has looks in its own copy of the list, and PathExists gives the same answer for every path.
Facts MachineFacts(std::vector<std::string> programs, bool private_key = true) {
  return Facts{
      .Home = "/h",
      .Hostname = "box",
      .Has =
          [programs](const std::string& p) { return std::find(programs.begin(), programs.end(), p) != programs.end(); },
      .PathExists = [private_key](const std::string&) { return private_key; }};
}

TEST(GitPlans, RefusalsAndStepCounts) {
  const Facts all = MachineFacts({"git", "gh", "ssh", "ssh-keygen"});
  struct Case {
    protocol::SetupRequest request;
    Facts facts;
    std::string error;  // "" when planned
    // Stays 0 for a refusal, so those rows also check that a refused plan carries no steps. The
    // counts show what is optional: creating "build" with an account takes 5 steps with gh, and 9
    // when ssh is there too. An unusable account such as "-bad" does not refuse a delete; it drops
    // one step, 2 instead of 3.
    size_t steps = 0;
  } cases[] = {
      {Req("git.identity", "", ""), all, "choose the GitHub account to commit as"},
      {Req("git.https", "", "octo"), MachineFacts({}),
       "git is not installed; install it with the "
       "machine's package manager, then try again"},
      {Req("git.https", "", "octo"), all, "", 3},
      {Req("ssh_key.create", "Bad", ""), all, R"(key name "Bad": use 1-40 of a-z, 0-9, _ and -)"},
      {Req("ssh_key.create", "build", "octo"), MachineFacts({"ssh-keygen", "ssh"}),
       "gh is not installed; sign in to GitHub from the console first"},
      {Req("ssh_key.create", "build", ""), all, "", 4},
      {Req("ssh_key.create", "build", "octo"), MachineFacts({"ssh-keygen", "gh"}), "", 5},
      {Req("ssh_key.create", "build", "octo"), all, "", 9},
      {Req("ssh_key.github", "id_rsa", "octo"), MachineFacts({"gh", "ssh"}, false), "", 2},
      {Req("ssh_key.github", "id_rsa", "octo"), all, "", 6},
      {Req("ssh_key.test", "../x", ""), all, R"(invalid key name "../x")"},
      {Req("ssh_key.use", "id_rsa", ""), all, "", 7},
      {Req("ssh_key.delete", "id_ed25519", ""), all, "only keys vorn created (vorn_*) can be deleted from the console"},
      {Req("ssh_key.delete", "vorn_", ""), all, "only keys vorn created (vorn_*) can be deleted from the console"},
      {Req("ssh_key.delete", "vorn_a", "-bad"), all, "", 2},
      {Req("ssh_key.delete", "vorn_a", "octo"), all, "", 3},
  };
  for (const Case& c : cases) {
    const Planned p = PlanFor(c.request, c.facts);
    EXPECT_EQ(p.status ? "" : p.status.error().Message(), c.error) << c.request.action << " " << c.request.key;
    EXPECT_EQ(p.plan.Steps.size(), c.steps) << c.request.action << " " << c.request.key;
    // Refused requests need a title as well, because they are shown as tasks that failed.
    EXPECT_FALSE(p.plan.Title.empty());
  }
}

TEST(GitPlans, KeyCreationNamesTheFileOnceAndAddsItWithTheHostTitle) {
  // ssh is left out, which limits the plan to 5 steps and makes the upload at index 4 the last
  // one.
  const Facts f = MachineFacts({"gh", "ssh-keygen"});
  for (const char* typed : {"build", "vorn_build"}) {
    const Planned p = PlanFor(Req("ssh_key.create", typed, "octo"), f);
    ASSERT_TRUE(p.status);
    EXPECT_EQ(p.plan.Title, "Create SSH key vorn_build for GitHub (octo)");
    // The file is vorn_build for both spellings. The key's comment has a hyphen in place of the
    // underscore and ends with the host name.
    EXPECT_EQ(p.plan.Steps[2].Argv, (std::vector<std::string>{"ssh-keygen", "-t", "ed25519", "-N", "", "-C",
                                                              "vorn-build@box", "-f", "/h/.ssh/vorn_build"}));
    EXPECT_EQ(p.plan.Steps[4].Argv,
              (std::vector<std::string>{"gh", "ssh-key", "add", "/h/.ssh/vorn_build.pub", "--title", "vorn box"}));
    // The upload step names the account whose token it needs, so it does not depend on which
    // account gh has active.
    EXPECT_EQ(p.plan.Steps[4].TokenFor, "octo");
  }
}

}  // namespace
}  // namespace vorn::machinesetup
