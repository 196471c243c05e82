#include "internal/runner/machinesetup/advice.h"

#include <gtest/gtest.h>

#include <set>

namespace vorn::machinesetup {
namespace {

// Each system is told the way it has: its own package manager, with sudo or
// su where the runner is not root, else gh's page; never a program the
// machine lacks.
TEST(GHAdvice, EachSystemGetsTheWayItHas) {
  struct Case {
    std::string os;
    std::set<std::string> programs;
    bool root;
    std::string install, update;
  } cases[] = {
      {"darwin",
       {"brew", "sudo"},
       false,
       "brew install gh && gh auth login",
       "Update gh on this machine's page in the console, or here: brew upgrade gh"},
      {"darwin",
       {"apt", "sudo"},
       false,
       "install gh from https://cli.github.com, then run gh auth login",
       "install the newest gh from https://cli.github.com"},
      {"linux",
       {"brew", "apt", "sudo"},
       false,
       "sudo apt install gh && gh auth login",
       "Update gh on this machine's page in the console, or install the newest gh from https://cli.github.com"},
      {"linux",
       {"apt", "sudo"},
       true,
       "apt install gh && gh auth login",
       "Update gh on this machine's page in the console, or install the newest gh from https://cli.github.com"},
      {"linux",
       {"dnf", "su"},
       false,
       "su -c 'dnf install gh' && gh auth login",
       "Update gh on this machine's page in the console, or here: su -c 'dnf upgrade gh'"},
      {"linux",
       {"pacman", "sudo"},
       false,
       "sudo pacman -S github-cli && gh auth login",
       "Update gh on this machine's page in the console, or here: sudo pacman -Syu github-cli"},
      {"linux",
       {"zypper"},
       true,
       "zypper install gh && gh auth login",
       "Update gh on this machine's page in the console, or here: zypper update gh"},
      {"linux",
       {"apk"},
       false,
       "apk add github-cli && gh auth login",
       "Update gh on this machine's page in the console, or here: apk upgrade github-cli"},
      {"linux",
       {"sudo"},
       false,
       "install gh from https://cli.github.com, then run gh auth login",
       "Update gh on this machine's page in the console, or install the newest gh from https://cli.github.com"},
      {"freebsd",
       {"pkg", "sudo"},
       false,
       "install gh from https://cli.github.com, then run gh auth login",
       "install the newest gh from https://cli.github.com"},
  };
  for (const Case& c : cases) {
    const Packages pkgs = FindPackages(
        c.os, [&](const std::string& program) { return c.programs.contains(program); }, c.root);
    const std::string name = c.os + " with " + *c.programs.begin();
    EXPECT_EQ(GHInstallFix(pkgs), c.install) << name;
    EXPECT_EQ(GHUpdateFix(pkgs), c.update) << name;
  }
  const Packages none = FindPackages("linux", nullptr, false);
  EXPECT_EQ(GHInstallWay(none), "from https://cli.github.com");
  EXPECT_EQ(GHInstallWay(FindPackages(
                "linux", [](const std::string& p) { return p == "apt"; }, true)),
            "(apt install gh)");
}

TEST(AgentInstallFix, NamesTheToolTheInstallNeedsWhenItIsMissing) {
  const AgentCommands codex = AgentCommandsFor("codex").first;
  const AgentCommands cursor = AgentCommandsFor("cursor").first;
  const auto only = [](std::string tool) { return [tool](const std::string& p) { return p == tool; }; };
  EXPECT_EQ(AgentInstallFix(codex, only("npm")), codex.Install);
  EXPECT_EQ(AgentInstallFix(codex, only("curl")), "install Node.js (https://nodejs.org), then: " + codex.Install);
  EXPECT_EQ(AgentInstallFix(cursor, only("curl")), cursor.Install);
  EXPECT_EQ(AgentInstallFix(cursor, nullptr), "install curl, then: " + cursor.Install);
}

}  // namespace
}  // namespace vorn::machinesetup
