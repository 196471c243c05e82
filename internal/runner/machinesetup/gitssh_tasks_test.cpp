// The git and SSH key plans run by the engine against real git and
// ssh-keygen, a fake gh and ssh first on the task PATH, a throw-away HOME and
// system git configuration, and GitHub's meta endpoint on 127.0.0.1.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/chatcrypto/testpeer/http_standin.h"
#include "internal/runner/machinesetup/gitstate.h"
#include "internal/runner/machinesetup/manager.h"
#include "internal/runner/machinesetup/sshconfig.h"
#include "internal/testutil/testutil.h"

namespace vorn::machinesetup {
namespace {

using namespace std::chrono_literals;

// GitHub's meta endpoint: answers every request with one body.
class MetaStandin {
 public:
  // The body is moved into the handler, which copies it into each reply, so the caller's string
  // need not outlive the constructor.
  explicit MetaStandin(std::string body)
      : server_([body = std::move(body)](const testpeer::HttpRequest&) { return testpeer::HttpReply{.body = body}; }) {}
  std::string URL() const { return server_.URL() + "/meta"; }

 private:
  testpeer::HttpStandin server_;
};

// gh: logs each call (GH_TOKEN, then the arguments) to gh.log; prints the
// token of a login ("" for nobody); lists the account's keys from keys.txt.
constexpr const char* kFakeGH = R"SH(#!/bin/sh
printf '%s|%s\n' "${GH_TOKEN-}" "$*" >> "$HOME/gh.log"
case "$1 $2" in
"auth token") [ "$6" = nobody ] && { echo "no oauth token found for github.com" >&2; exit 1; }
              echo "gho_token_$6" ;;
"ssh-key add") echo "key added" ;;
"api user/keys") cat "$HOME/keys.txt" ;;
"api -X") echo "deleted" ;;
*) exit 1 ;;
esac
)SH";

// ssh: GitHub's greeting for octo-cat, or the refusal when ssh-deny exists.
constexpr const char* kFakeSSH = R"SH(#!/bin/sh
if [ -f "$HOME/ssh-deny" ]; then echo "git@github.com: Permission denied (publickey)." >&2; exit 255; fi
echo "Hi octo-cat! You've successfully authenticated, but GitHub does not provide shell access." >&2
exit 1
)SH";

// Tests start tasks by action name and then inspect the files, the global git configuration and
// gh.log in the temporary home. The scripts in .local/bin replace gh and ssh, while git and
// ssh-keygen are the real ones.
class GitSSHTasks : public ::testing::Test {
 protected:
  // Git prefers GIT_CONFIG_GLOBAL to the .gitconfig under HOME, and these tests write and read the
  // latter. GIT_CONFIG_SYSTEM keeps the machine's own settings out.
  GitSSHTasks()
      : home_env_("HOME", home_.str().c_str()),
        system_env_("GIT_CONFIG_SYSTEM", (home_.path() / "system-gitconfig").c_str()),
        global_env_("GIT_CONFIG_GLOBAL", nullptr) {}

  // The system configuration names another credential helper, which the git.https task has to
  // override for its own to be the one that answers.
  void SetUp() override {
    home_.Write(".local/bin/gh", kFakeGH, 0755);
    home_.Write(".local/bin/ssh", kFakeSSH, 0755);
    home_.Write("system-gitconfig", "[credential]\n\thelper = osxkeychain\n");
    Make("");
  }

  // Builds a Manager on the same home, first destroying the old one so that two never share its
  // files. Tests call it again to change the meta URL; with none given, it points to a loopback
  // port where no answer is expected.
  void Make(const std::string& meta_url) {
    m_.reset();
    Options o;
    o.Home = home_.str();
    o.Hostname = "box";
    o.StateFile = (home_.path() / "state" / "ssh-keys.json").string();
    o.GitHubMetaURL = meta_url.empty() ? "http://127.0.0.1:1/meta" : meta_url;
    o.GitHubAccounts = [](const base::Context&) { return ghauth::Status{}; };
    o.GHVersion = [this](const base::Context&) { return gh_version_; };
    // The same form as the fake gh prints, so a token in gh.log shows which account it was made
    // for.
    o.GitHubToken = [](const base::Context&, const std::string& login) -> base::Result<std::string> {
      return "gho_token_" + login;
    };
    o.GitHubIdentity = [](const base::Context&,
                          const std::string& login) -> base::Result<std::pair<std::string, std::string>> {
      return std::pair{"The Octocat", "1+" + login + "@users.noreply.github.com"};
    };
    o.Notify = [this] {
      std::lock_guard lock(mu_);
      ++notified_;
      cv_.notify_all();
    };
    m_ = std::make_unique<Manager>(std::move(o));
  }

  // Each id should be new to the current Manager, because WaitEnded finds the task by id alone.
  protocol::SetupTask Run(const std::string& id, const std::string& action, const std::string& key,
                          const std::string& account) {
    m_->Start({.task_id = id, .action = action, .key = key, .account = account});
    return WaitEnded(id);
  }

  // Returns the task once its status is no longer "running". It is separate from Run so that
  // several tasks can be started before the first wait.
  protocol::SetupTask WaitEnded(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + testutil::kDrivenWait;
    std::unique_lock lock(mu_);
    while (true) {
      // Read before the snapshot: a notification that arrives while the lock is released changes
      // the count, so the wait returns at once and the change is not missed.
      const int seen = notified_;
      lock.unlock();
      const protocol::RunnerSetup snapshot = m_->Snapshot();
      for (const auto& t : *snapshot.tasks) {
        if (t.id == id && t.status != "running") return t;
      }
      lock.lock();
      if (!cv_.wait_until(lock, deadline, [&] { return notified_ != seen; })) {
        ADD_FAILURE() << "task " << id << " never ended";
        return {};
      }
    }
  }

  // Returns the values of a key in file order. Empty values are kept: output of an empty line and
  // then "x" gives {"", "x"}. A key that is not set prints nothing and gives an empty list.
  std::vector<std::string> Global(const std::string& key) {
    auto run = base::RunProcess(base::Background(), {.argv = {"git", "config", "--global", "--get-all", key}});
    std::vector<std::string> out;
    if (!run) return out;
    std::string_view s = run->stdout_data;
    while (!s.empty()) {
      const size_t nl = s.find('\n');
      // Without a newline, nl is npos and substr takes the rest, so an unterminated last line is
      // kept as well.
      out.emplace_back(s.substr(0, nl));
      if (nl == std::string_view::npos) break;
      s.remove_prefix(nl + 1);
    }
    return out;
  }
  std::string File(const std::string& rel) { return testutil::ReadFile(home_.path() / rel); }
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  testutil::TempDir home_;
  std::string gh_version_;  // what `gh --version` says; "" as if it could not be read
  // Declared after home_, whose paths their constructors use.
  testutil::ScopedEnv home_env_, system_env_, global_env_;
  std::mutex mu_;
  std::condition_variable cv_;
  int notified_ = 0;
  // Last, so that it is destroyed first, while the members used by its callbacks still exist.
  std::unique_ptr<Manager> m_;
};

TEST_F(GitSSHTasks, GitOverHTTPSAsOcto) {
  // A rewrite of the user's own that begins like the task's but is longer; it must still be there
  // at the end.
  home_.Write(".gitconfig", "[url \"https://github.com/\"]\n\tinsteadOf = git@github.com:other/\n");
  // The second run must leave exactly what the first did, which the full lists below check.
  for (const char* id : {"h1", "h2"}) {
    const protocol::SetupTask t = Run(id, "git.https", "", "octo");
    ASSERT_EQ(t.status, "done") << t.error << Joined(t.output);
    EXPECT_EQ(t.output.back(), "Checked: git signs in to github.com as octo");
  }
  const std::string gh = (home_.path() / ".local/bin/gh").string();
  // The order matters: the empty entry cancels the helper from the system file, and the one after
  // it then stands alone.
  EXPECT_EQ(Global("credential.https://github.com.helper"),
            (std::vector<std::string>{"", "!f() { test \"$1\" = get || exit 0; echo username=octo; echo \"password=$(" +
                                              gh + " auth token --hostname github.com --user octo)\"; }; f"}));
  EXPECT_EQ(Global("url.https://github.com/.insteadof"),
            (std::vector<std::string>{"git@github.com:other/", "git@github.com:", "ssh://git@github.com/"}));
  EXPECT_EQ(Global("user.name"), (std::vector<std::string>{"The Octocat"}));
  // The token never reaches the task output.
  const protocol::RunnerSetup snapshot = m_->Snapshot();
  for (const auto& line : snapshot.tasks->front().output) EXPECT_EQ(line.find("gho_token"), std::string::npos);

  // Reads the state back through the probe, so what the task writes and what ProbeGit recognises
  // are checked against each other.
  const protocol::GitSetup git = ProbeGit(base::Background(), home_.str());
  EXPECT_EQ(git.https_helper, "gh");
  EXPECT_EQ(git.https_account, "octo");
  EXPECT_TRUE(git.ssh_over_https);
  EXPECT_FALSE(git.version.empty());

  // A login gh holds no token for: the helper answers no password.
  const protocol::SetupTask none = Run("h3", "git.https", "", "nobody");
  EXPECT_EQ(none.status, "failed");
  EXPECT_EQ(none.error,
            "git still has no way to sign in to github.com; sign in to GitHub again from the console, then retry");

  const protocol::SetupTask identity = Run("i1", "git.identity", "", "octo");
  EXPECT_EQ(identity.status, "done") << identity.error;
}

TEST_F(GitSSHTasks, AnOldGhRefusesGitOverHTTPSBeforeGitIsChanged) {
  home_.Write(".gitconfig", "[user]\n\tname = Me\n");
  // The whole file is compared afterwards, so even a change that keeps its meaning would be
  // noticed.
  const std::string before = File(".gitconfig");
  gh_version_ = "gh version 2.23.0 (2023-01-24)\n";
  Make("");
  const protocol::SetupTask t = Run("old", "git.https", "", "octo");
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.error,
            "gh 2.23.0 is older than 2.40.0, which Vorn needs; update gh on this machine's page in the console");
  // No output means that the refusal came before the first configuration step had reported
  // anything.
  EXPECT_TRUE(t.output.empty()) << Joined(t.output);
  EXPECT_EQ(File(".gitconfig"), before);
}

TEST_F(GitSSHTasks, CreateUseAndDeleteAKey) {
  // The name "work" becomes the file vorn_work and, with the host name, the key comment
  // vorn-work@box.
  const protocol::SetupTask create = Run("c1", "ssh_key.create", "work", "octo");
  ASSERT_EQ(create.status, "done") << create.error << Joined(create.output);
  const std::string pub = File(".ssh/vorn_work.pub");
  EXPECT_NE(pub.find(" vorn-work@box"), std::string::npos);
  const std::string gh_log = File("gh.log");
  // The fake gh logs GH_TOKEN before the bar and its arguments after it, so this shows the token
  // passed through the environment and not on the command line.
  EXPECT_NE(gh_log.find("gho_token_octo|ssh-key add " + home_.str() + "/.ssh/vorn_work.pub --title vorn box"),
            std::string::npos)
      << gh_log;
  const std::string store = File("state/ssh-keys.json");
  // The account asked for was octo, but octo-cat is the name in the fake ssh greeting, so the
  // stored user comes from GitHub's answer.
  EXPECT_NE(store.find("\"github_user\": \"octo-cat\""), std::string::npos) << store;
  EXPECT_NE(store.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat((home_.path() / "state/ssh-keys.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto keys = *m_->Snapshot().ssh_keys;
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].managed);
  EXPECT_TRUE(keys[0].has_private);
  // No test task has run yet, so creating the key must have tried it against GitHub as well.
  EXPECT_EQ(keys[0].test_result, "accepted");

  // Using it puts the block above the owner's settings, keeps the mode and
  // drops the HTTPS rewrites.
  home_.Write(".ssh/config", "Host *\n  ServerAliveInterval 30\n", 0644);
  ::chmod((home_.path() / ".ssh/config").c_str(), 0644);
  // Puts the HTTPS rewrites in place, so that the check after ssh_key.use has something to find
  // removed.
  ASSERT_EQ(Run("h1", "git.https", "", "octo").status, "done");
  const protocol::SetupTask use = Run("u1", "ssh_key.use", "vorn_work", "");
  ASSERT_EQ(use.status, "done") << use.error << Joined(use.output);
  EXPECT_EQ(File(".ssh/config"), SSHConfigBlock("vorn_work") + "\nHost *\n  ServerAliveInterval 30\n");
  ASSERT_EQ(::stat((home_.path() / ".ssh/config").c_str(), &st), 0);
  // The mode is the owner's 0644; rewriting the file must not tighten it to that of a new private
  // file.
  EXPECT_EQ(st.st_mode & 0777, 0644);
  EXPECT_TRUE(Global("url.https://github.com/.insteadof").empty());
  EXPECT_EQ(ProbeGit(base::Background(), home_.str()).ssh_key, "vorn_work");

  // A rejected test marks the key and explains.
  home_.Write("ssh-deny", "");
  // From here on the fake ssh sees ssh-deny and refuses, though the key itself has not changed.
  const protocol::SetupTask test = Run("t1", "ssh_key.test", "vorn_work", "");
  EXPECT_EQ(test.status, "failed");
  EXPECT_EQ(test.error,
            "GitHub did not accept this key: it is not on any GitHub account yet. Add it to GitHub, then test again");
  EXPECT_EQ(m_->Snapshot().ssh_keys->at(0).test_result, "rejected");

  // Deleting lists the account's keys, removes the one by its id, and then
  // the files, the record and the block.
  const std::string words = pub.substr(0, pub.rfind(' '));
  // The first line is a different key, so the id 99 has to be found by comparing key data and not
  // by position.
  home_.Write("keys.txt", "7 ssh-rsa AAAA\n99 " + words + "\n");
  const protocol::SetupTask del = Run("d1", "ssh_key.delete", "vorn_work", "octo");
  ASSERT_EQ(del.status, "done") << del.error << Joined(del.output);
  const std::string log = File("gh.log");
  EXPECT_NE(log.find("gho_token_octo|api user/keys --paginate --jq"), std::string::npos) << log;
  EXPECT_NE(log.find("gho_token_octo|api -X DELETE user/keys/99"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".ssh/vorn_work"));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".ssh/vorn_work.pub"));
  // Only the block goes; the empty line that set it apart from the owner's text stays, hence the
  // leading newline.
  EXPECT_EQ(File(".ssh/config"), "\nHost *\n  ServerAliveInterval 30\n");
  EXPECT_EQ(File("state/ssh-keys.json").find("vorn_work"), std::string::npos);
}

// Both tasks rewrite the same config file. An update lost or interleaved between them could leave
// two blocks or damage the owner's line.
TEST_F(GitSSHTasks, TwoKeysUsedAtOnceLeaveOneBlock) {
  home_.Write(".ssh/config", "Host x\n");
  for (const char* k : {"id_a", "id_b"}) {
    ASSERT_TRUE(base::RunProcess(base::Background(), {.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                                                               (home_.path() / ".ssh" / k).string()}}));
  }
  // Both are started before either is waited for, so they can overlap.
  m_->Start({.task_id = "a", .action = "ssh_key.use", .key = "id_a"});
  m_->Start({.task_id = "b", .action = "ssh_key.use", .key = "id_b"});
  for (const char* id : {"a", "b"}) {
    const protocol::SetupTask ended = WaitEnded(id);
    EXPECT_EQ(ended.status, "done") << id << ": " << ended.error << Joined(ended.output);
  }
  const std::string config = File(".ssh/config");
  // Either key may win, so the test asks the file which one it names and then expects exactly that
  // block and the old text.
  const std::string key = SSHConfigKey(config);
  EXPECT_EQ(config, SSHConfigBlock(key) + "\nHost x\n");
}

TEST_F(GitSSHTasks, AMalformedKeyStoreIsNeverOverwritten) {
  // Cut-off JSON: treating it as an empty store and saving would wipe out the record of earlier
  // keys.
  home_.Write("state/ssh-keys.json", "{\"keys\": [");
  const protocol::SetupTask t = Run("c1", "ssh_key.create", "work", "");
  EXPECT_EQ(t.status, "failed");
  EXPECT_TRUE(t.error.starts_with("created the key but could not remember it: ")) << t.error;
  EXPECT_EQ(File("state/ssh-keys.json"), "{\"keys\": [");
  // With an unreadable store nothing shows that the key was created here, so deletion is refused
  // and the private key stays, although the task above did make it.
  EXPECT_EQ(Run("d1", "ssh_key.delete", "vorn_work", "").error,
            "vorn_work was not created by vorn, so it is not deleted from the console");
  EXPECT_TRUE(std::filesystem::exists(home_.path() / ".ssh/vorn_work"));
}

TEST_F(GitSSHTasks, GitHubsHostKeysAreAppendedOnce) {
  // A freshly made key plays GitHub's host key, so its data is well formed.
  ASSERT_TRUE(base::RunProcess(base::Background(), {.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                                                             (home_.path() / "host").string()}}));
  const std::string host_key = File("host.pub");
  const std::string words = host_key.substr(0, host_key.rfind(' '));
  // The second entry is not a key and must be skipped without losing the first.
  MetaStandin meta(R"({"ssh_keys": [")" + words + R"(", "nonsense"], "web": []})");
  Make(meta.URL());
  // There is no newline at the end, so the new entry must start its own line and not run on from
  // the old one.
  home_.Write(".ssh/known_hosts", "example.org ssh-rsa AAAA");
  // A dummy private key is enough, because the fake ssh does not read it.
  home_.Write(".ssh/id_a", "x");
  home_.Write(".ssh/id_a.pub", host_key);
  // Two runs, yet one github.com line is expected: the second must notice that the key is already
  // there.
  for (const char* id : {"t1", "t2"}) EXPECT_EQ(Run(id, "ssh_key.test", "id_a", "").status, "done");
  EXPECT_EQ(File(".ssh/known_hosts"), "example.org ssh-rsa AAAA\ngithub.com " + words + "\n");
  EXPECT_TRUE(ProbeGit(base::Background(), home_.str()).github_host_known);

  // Without a meta endpoint the step only writes its line.
  Make("");
  const protocol::SetupTask t = Run("t3", "ssh_key.test", "id_a", "");
  EXPECT_EQ(t.status, "done");
  // The host key step reports its failure in the output, and the task still ends as done.
  EXPECT_TRUE(Joined(t.output).find("could not read GitHub's host keys: ") != std::string::npos) << Joined(t.output);
}

}  // namespace
}  // namespace vorn::machinesetup
