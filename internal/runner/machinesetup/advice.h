// What the owner is told to type to put a program on this machine or bring
// it up to date. For gh: a package manager only where the gh it installs is
// one Vorn accepts (ghauth::kGHMinimum), else gh's own download page (on
// Linux its releases page); never a program the machine lacks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/runner/machinesetup/plan.h"

namespace vorn::machinesetup {

// gh's releases page: a package or archive of the newest gh for every system
// and processor, which no distribution's own package lags behind.
inline constexpr std::string_view kGHReleasesPage = "https://github.com/cli/cli/releases/latest";

// How this machine installs programs from a terminal.
struct Packages {
  std::string OS;       // "darwin", "linux"; any other system is unknown
  std::string Manager;  // "brew", "apt", "pacman"; "" when none was found
  // What a command that needs the superuser is run with: "sudo", "su" or
  // "" (the process is root, or neither is there).
  std::string Root;
  // The gh version the manager would install ("2.23.0"), for a manager whose
  // releases keep an old gh; "" when it could not be told.
  std::string PackagedGH;
};

// The gh version apt would install, from `apt-cache policy gh` output (its
// "Candidate:" line); "" when apt has none.
std::string AptCandidate(std::string_view policy);

// The package manager of os among the programs has finds: Homebrew on
// macOS; on Linux apt, else pacman (Homebrew is not the system's own
// there). root: the process runs as the superuser. packaged_gh asks a
// manager with fixed releases (apt) which gh version it would install; it
// is not asked of a rolling one (Homebrew, pacman), whose gh is the newest.
Packages FindPackages(std::string_view os, const std::function<bool(const std::string&)>& has, bool root,
                      const std::function<std::string(std::string_view manager)>& packaged_gh = nullptr);
// FindPackages for this system, the programs on this process's PATH and its
// user; apt is asked offline (`apt-cache policy gh`), and not answered once
// ctx ends.
Packages ThisMachinesPackages(const base::Context& ctx);

// The command that installs a gh Vorn accepts ("sudo apt install gh",
// "brew install gh"); "" when no package manager here gives one.
std::string GHInstallCommand(const Packages& pkgs);
// How to get gh when it is missing, after "Install gh ": "(<command>)", or
// "from <download page>".
std::string GHInstallWay(const Packages& pkgs);
// The fix for a machine without gh: install it, then sign in; on Linux the
// console's machine page first, whose sign-in installs gh's newest release,
// where the machine has that page (console_page: it is linked to a console).
std::string GHInstallFix(const Packages& pkgs, bool console_page);
// What a job is told when gh is missing: that it is, and GHInstallWay.
std::string GHMissingSentence(const Packages& pkgs);
// How to replace a gh older than Vorn needs, after "Update gh ":
// "(<command>)", or "from <download page>".
std::string GHUpdateWay(const Packages& pkgs);
// The fix for a gh older than Vorn needs: the console's machine page where
// the machine has one (console_page) and its update works on this system,
// and the way at the terminal.
std::string GHUpdateFix(const Packages& pkgs, bool console_page);

// The fix for a missing agent program: its install command, after the tool
// that command needs when the machine lacks it (npm comes with Node.js).
std::string AgentInstallFix(const AgentCommands& commands, const std::function<bool(const std::string&)>& has);

}  // namespace vorn::machinesetup
