#include "internal/runner/machinesetup/advice.h"

#include <gtest/gtest.h>

#include <set>

namespace vorn::machinesetup {
namespace {

constexpr std::string_view kReleases = "https://github.com/cli/cli/releases/latest";

// Each system is told a way that gives a gh Vorn accepts (2.40.0 or newer):
// its own package manager where that gh is new enough (Homebrew and pacman
// always; apt when the version it would install is), with sudo or su where
// the runner is not root; else the console and gh's releases page on Linux,
// gh's download page elsewhere. Never a program the machine lacks.
TEST(GHAdvice, EachSystemGetsAWayToAGhVornAccepts) {
  const std::string console_or_releases =
      "Sign in to GitHub on this machine's page in the console (it installs gh), or install gh from " +
      std::string(kReleases) + " and run gh auth login";
  const std::string update_from_releases =
      "Update gh on this machine's page in the console, or install the newest gh from " + std::string(kReleases);
  struct Case {
    std::string name, os;
    std::set<std::string> programs;
    bool root;
    std::string packaged;  // what apt would install
    std::string install, update, way;
  } cases[] = {
      {"macOS with Homebrew",
       "darwin",
       {"brew", "sudo"},
       false,
       "",
       "brew install gh && gh auth login",
       "Update gh on this machine's page in the console, or here: brew upgrade gh",
       "(brew install gh)"},
      {"macOS without Homebrew",
       "darwin",
       {"apt", "sudo"},
       false,
       "2.62.0",
       "install gh from https://cli.github.com, then run gh auth login",
       "install the newest gh from https://cli.github.com",
       "from https://cli.github.com"},
      {"Debian 12",
       "linux",
       {"apt", "apt-cache", "sudo"},
       false,
       "2.23.0",
       console_or_releases,
       update_from_releases,
       "from " + std::string(kReleases)},
      {"apt that cannot say",
       "linux",
       {"apt", "sudo"},
       true,
       "",
       console_or_releases,
       update_from_releases,
       "from " + std::string(kReleases)},
      {"Ubuntu 24.04",
       "linux",
       {"apt", "apt-cache", "sudo"},
       false,
       "2.45.0",
       "sudo apt install gh && gh auth login",
       "Update gh on this machine's page in the console, or here: sudo apt install gh",
       "(sudo apt install gh)"},
      {"Debian 13 as root beside Homebrew",
       "linux",
       {"brew", "apt", "apt-cache"},
       true,
       "2.46.0",
       "apt install gh && gh auth login",
       "Update gh on this machine's page in the console, or here: apt install gh",
       "(apt install gh)"},
      {"Arch with su",
       "linux",
       {"pacman", "su"},
       false,
       "",
       "su -c 'pacman -S github-cli' && gh auth login",
       "Update gh on this machine's page in the console, or here: su -c 'pacman -Syu github-cli'",
       "(su -c 'pacman -S github-cli')"},
      {"dnf, zypper, apk",
       "linux",
       {"dnf", "zypper", "apk", "sudo"},
       false,
       "",
       console_or_releases,
       update_from_releases,
       "from " + std::string(kReleases)},
      {"FreeBSD",
       "freebsd",
       {"pkg", "sudo"},
       false,
       "",
       "install gh from https://cli.github.com, then run gh auth login",
       "install the newest gh from https://cli.github.com",
       "from https://cli.github.com"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    const Packages pkgs = FindPackages(
        c.os, [&](const std::string& program) { return c.programs.contains(program); }, c.root,
        [&](std::string_view manager) {
          asked.emplace_back(manager);
          return c.packaged;
        });
    EXPECT_EQ(GHInstallFix(pkgs, true), c.install) << c.name;
    EXPECT_EQ(GHUpdateFix(pkgs, true), c.update) << c.name;
    // Without a link there is no machine page: only the way at the terminal.
    const std::string page = "this machine's page in the console";
    EXPECT_EQ(GHInstallFix(pkgs, false).find(page), std::string::npos) << c.name;
    EXPECT_EQ(GHUpdateFix(pkgs, false).find(page), std::string::npos) << c.name;
    EXPECT_EQ(GHInstallWay(pkgs), c.way) << c.name;
    EXPECT_EQ(GHMissingSentence(pkgs),
              "the GitHub CLI (gh) is not installed on this machine; install it " + c.way + " and run gh auth login")
        << c.name;
    // Only apt, whose releases keep their gh, is asked.
    EXPECT_EQ(asked, pkgs.Manager == "apt" ? std::vector<std::string>{"apt"} : std::vector<std::string>{}) << c.name;
  }
  const Packages debian = FindPackages(
      "linux", [](const std::string& p) { return p == "apt"; }, true, [](std::string_view) { return "2.23.0"; });
  EXPECT_EQ(GHUpdateWay(debian), "from " + std::string(kReleases));
  const Packages brew = FindPackages(
      "darwin", [](const std::string& p) { return p == "brew"; }, false);
  EXPECT_EQ(GHUpdateWay(brew), "(brew upgrade gh)");
  EXPECT_EQ(GHUpdateFix(brew, false), "brew upgrade gh");
  EXPECT_EQ(GHInstallFix(debian, false), "install gh from " + std::string(kReleases) + ", then run gh auth login");
  EXPECT_EQ(GHUpdateFix(debian, false), "install the newest gh from " + std::string(kReleases));
}

TEST(AptCandidate, ReadsTheVersionAptWouldInstall) {
  EXPECT_EQ(AptCandidate("gh:\n  Installed: (none)\n  Candidate: 2.23.0+dfsg1-1\n  Version table:\n"
                         "     2.23.0+dfsg1-1 500\n        500 http://deb.debian.org/debian bookworm/main amd64 "
                         "Packages\n"),
            "2.23.0");
  EXPECT_EQ(AptCandidate("gh:\n  Installed: 2.4.0+dfsg1-2\n  Candidate: 1:2.45.0-1ubuntu0.2\n"), "2.45.0");
  EXPECT_EQ(AptCandidate("gh:\n  Installed: (none)\n  Candidate: (none)\n  Version table:\n"), "");
  EXPECT_EQ(AptCandidate(""), "");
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
