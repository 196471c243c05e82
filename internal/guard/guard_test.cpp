#include "internal/guard/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/guard/paths.h"

namespace vorn::guard {
namespace {

using ::testing::ElementsAre;

constexpr std::string_view kCwd = "/w/job";
constexpr std::string_view kHome = "/Users/me";
constexpr std::string_view kTmp = "/var/tmp/t";

struct Case {
  std::string command;
  std::string reason;  // "" allows
};

const std::string kRmOut = "rm -r outside the session's folder: ";

TEST(CheckTest, JudgesCommandLines) {
  const std::vector<Case> cases = {
      // rm inside and outside the session's folder
      {"rm -rf .", ""},
      {"rm -rf *", ""},
      {"rm -rf build/ dist", ""},
      {"rm -rf /w/job/x", ""},
      {"rm -rf /", kRmOut + "/"},
      {"rm -rf /*", kRmOut + "/*"},
      {"rm -rf ~", kRmOut + "~"},
      {"rm -rf ../x", kRmOut + "../x"},
      {"rm -rf x/../../y", kRmOut + "x/../../y"},
      {"rm -rf /w/jobs", kRmOut + "/w/jobs"},
      {"rm -rf /tmp/build", ""},
      {"rm -rf /tmp", kRmOut + "/tmp"},
      {"rm -rf /tmp/", kRmOut + "/tmp/"},
      {"rm -rf /var/tmp/t/cache", ""},
      {"rm -rf /private/tmp/x /var/folders/ab/c", ""},
      {"rm -rf $HOME/x", kRmOut + "$HOME/x"},
      {"rm -rf ${HOME}", kRmOut + "$"},  // braces separate commands
      {"rm -rf $TMPDIR/x", kRmOut + "$TMPDIR/x"},
      {"rm -rf ~other/x", kRmOut + "~other/x"},
      {"rm -rf \"/w/job/a b\" '/etc'", kRmOut + "/etc"},
      {"rm -r -- -x /etc", kRmOut + "/etc"},
      {"rm -R /etc", kRmOut + "/etc"},
      {"rm --recursive /etc", kRmOut + "/etc"},
      {"rm -rf", ""},
      {"rm x", ""},
      {"rm -f /etc/hosts", ""},
      {"rm --no-preserve-root x", "rm --no-preserve-root"},
      // wrappers, assignments and separators
      {"sudo -u root rm -rf /", kRmOut + "/"},
      {"env A=1 nohup rm -rf /", kRmOut + "/"},
      {"timeout 10 rm -rf /", kRmOut + "/"},
      {"sudo -u root FOO=1 timeout 10s nice -n 5 /bin/rm -rf /", kRmOut + "/"},
      {"/bin/rm -rf /", kRmOut + "/"},
      {"echo ok && rm -rf /", kRmOut + "/"},
      {"echo ok; ls | rm -rf /etc", kRmOut + "/etc"},
      {"x=$(rm -rf /)", kRmOut + "/"},
      {"echo \"today $(rm -rf /)\"", kRmOut + "/)"},
      {"echo `rm -rf /`", kRmOut + "/"},
      {"x=", ""},
      {"echo 'rm -rf /'", ""},
      {"echo \"; rm -rf /\"", ""},
      {"grep foo\\;rm -rf /", ""},  // an escaped separator
      // find
      {"find . -delete", ""},
      {"find -delete", ""},
      {"find / -name x -delete", "find \u2026 -delete outside the session's folder: /"},
      {"find ~ -exec /bin/rm {} ;", "find \u2026 -delete outside the session's folder: ~"},
      {"find /etc -name x", ""},
      // mode and owner programs
      {"chmod -R 755 /usr/local", "chmod -R outside the session's folder: /usr/local"},
      {"chown -R me:staff ~/x", "chown -R outside the session's folder: ~/x"},
      {"chmod -r x", ""},
      {"chown user /etc", ""},
      // disks, machine, processes, services
      {"dd if=x of=/dev/null", ""},
      {"dd if=x of=/dev/disk2", "dd onto a device erases it"},
      {"mkfs.ext4 /dev/sdb1", "mkfs can erase a disk"},
      {"shred f", "shred can erase a disk"},
      {"diskutil list", ""},
      {"diskutil eraseVolume APFS x disk2", "diskutil can erase a disk"},
      {"sudo shutdown -h now", "shutdown would stop the machine"},
      {"kill -1", "kill -1 stops every process of the user"},
      {"kill -9 123", ""},
      {"pkill -1 node", ""},
      {"killall -1 x", ""},
      {"launchctl list", ""},
      {"launchctl bootout gui/501/x", "launchctl bootout changes the machine's services"},
      {"systemctl --user stop x", "systemctl stop changes the machine's services"},
      // containers and clusters
      {"docker rm x", ""},
      {"docker rm -f x", "docker would delete containers, images or volumes the machine may need"},
      {"docker system prune", "docker would delete containers, images or volumes the machine may need"},
      {"podman volume rm v", "podman would delete containers, images or volumes the machine may need"},
      {"kubectl get pods", ""},
      {"kubectl drain node-1", "kubectl drain changes a cluster"},
      // git remotes
      {"git push origin main", ""},
      {"git push --force-with-lease", ""},
      {"git push -f", "git push -f can overwrite or delete work on the remote"},
      {"git push origin --delete old", "git push --delete can overwrite or delete work on the remote"},
      {"git push origin +main", "git push +main can overwrite or delete a remote branch"},
      {"git push origin :old", "git push :old can overwrite or delete a remote branch"},
      {"git push origin :", ""},
      {"git -C repo push --force", ""},
      {"git fetch -f", ""},
      // fork bomb, before any splitting
      {":(){ :|:& };:", "a fork bomb would freeze the machine"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.command, kCwd, kHome, kTmp), c.reason) << c.command;
  }
}

TEST(CheckTest, WithoutHomeOrSessionFolderPathsCountAsOutside) {
  EXPECT_EQ(Check("rm -rf ~/x", kCwd, "", kTmp), kRmOut + "~/x");
  EXPECT_EQ(Check("rm -rf $HOME/x", kCwd, "", kTmp), kRmOut + "$HOME/x");
  EXPECT_EQ(Check("rm -rf build", "", kHome, kTmp), kRmOut + "build");
  EXPECT_EQ(Check("rm -rf /tmp/x", "", kHome, kTmp), "");
  // A home folder that is the session's folder keeps ~ inside.
  EXPECT_EQ(Check("rm -rf ~/x", kCwd, kCwd, kTmp), "");
}

TEST(CommandsTest, SplitsUnquotesAndUnwraps) {
  EXPECT_THAT(Commands("cd x && sudo git push 'origin' \"my branch\" | tee log; FOO=1 gh pr view 3 $(x=)"),
              ElementsAre(ElementsAre("cd", "x"), ElementsAre("git", "push", "origin", "my branch"),
                          ElementsAre("tee", "log"), ElementsAre("gh", "pr", "view", "3")));
  EXPECT_THAT(Commands("echo '' \"\""), ElementsAre(ElementsAre("echo", "", "")));
  EXPECT_THAT(Commands("  ;; & "), ElementsAre());
}

TEST(CleanPathTest, ResolvesLexically) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},          {"/", "/"},       {"//a//b/", "/a/b"}, {"/a/./b/..", "/a"},
      {"/../a", "/a"},    {"a/../..", ".."}, {"../a/../..", "../.."}, {"a/b/../../c", "c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(HookCommandTest, QuotesTheExecutable) {
  EXPECT_EQ(HookCommand("/usr/local/bin/vorn"), "'/usr/local/bin/vorn' guard");
  EXPECT_EQ(HookCommand("/opt/it's/vorn"), "'/opt/it'\\''s/vorn' guard");
  EXPECT_EQ(HookCommand(""), "");
}

}  // namespace
}  // namespace vorn::guard
