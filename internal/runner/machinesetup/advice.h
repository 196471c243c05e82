// What the owner is told to type to put a program on this machine or bring
// it up to date: for gh the system's own package manager where one is
// found, else gh's download page; never a program the machine lacks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/runner/machinesetup/plan.h"

namespace vorn::machinesetup {

// How this machine installs programs from a terminal.
struct Packages {
  std::string OS;       // "darwin", "linux"; any other system is unknown
  std::string Manager;  // "brew", "apt", "dnf", "pacman", "zypper", "apk"; "" when none was found
  // What a command that needs the superuser is run with: "sudo", "su" or
  // "" (the process is root, or neither is there).
  std::string Root;
};

// The package manager of os among the programs has finds: Homebrew on
// macOS; on Linux the first of apt, dnf, pacman, zypper and apk (Homebrew
// is not the system's own there). root: the process runs as the superuser.
Packages FindPackages(std::string_view os, const std::function<bool(const std::string&)>& has, bool root);
// FindPackages for this system, the programs on this process's PATH and its
// user.
Packages ThisMachinesPackages();

// The command that installs gh ("sudo apt install gh", "brew install gh");
// "" when no package manager was found.
std::string GHInstallCommand(const Packages& pkgs);
// How to get gh when it is missing, after "Install gh ": "(<command>)", or
// "from <download page>".
std::string GHInstallWay(const Packages& pkgs);
// The fix for a machine without gh: install it, then sign in.
std::string GHInstallFix(const Packages& pkgs);
// The fix for a gh older than Vorn needs: the console's machine page where
// its update works on this system, and the way at the terminal.
std::string GHUpdateFix(const Packages& pkgs);

// The fix for a missing agent program: its install command, after the tool
// that command needs when the machine lacks it (npm comes with Node.js).
std::string AgentInstallFix(const AgentCommands& commands, const std::function<bool(const std::string&)>& has);

}  // namespace vorn::machinesetup
