#include "internal/guard/guard.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "internal/base/regex.h"
#include "internal/guard/paths.h"
#include "internal/guard/words.h"

namespace vorn::guard {
namespace {

using Words = std::vector<std::string>;
using Values = std::initializer_list<std::string_view>;

const base::Regex& ForkBomb() {
  static const base::Regex re = base::Regex::MustCompile(R"(:\s*\(\s*\)\s*\{[^}]*:\s*\|\s*:)");
  return re;
}

bool Among(std::string_view word, Values values) {
  return std::find(values.begin(), values.end(), word) != values.end();
}

bool HasAny(const Words& args, Values values) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return Among(a, values); });
}

std::optional<std::string> FirstOf(const Words& args, Values values) {
  for (const std::string& a : args) {
    if (Among(a, values)) return a;
  }
  return std::nullopt;
}

// "--recursive", or a short option cluster holding "R" (or "r" when
// lower_too: rm takes both, the mode and owner programs only "R").
bool HasRecursive(const Words& args, bool lower_too) {
  for (const std::string& a : args) {
    if (a == "--recursive") return true;
    if (!a.starts_with('-') || a.starts_with("--")) continue;
    if (a.find('R') != std::string::npos || (lower_too && a.find('r') != std::string::npos)) return true;
  }
  return false;
}

// Every word after "--"; before it, the words that are not options, and "-".
Words Operands(const Words& args) {
  Words out;
  bool after_dashes = false;
  for (const std::string& a : args) {
    if (after_dashes) {
      out.push_back(a);
    } else if (a == "--") {
      after_dashes = true;
    } else if (!a.starts_with('-') || a == "-") {
      out.push_back(a);
    }
  }
  return out;
}

// The start paths of find: the words before its first option or expression.
Words FindRoots(const Words& args) {
  Words roots;
  for (const std::string& a : args) {
    if (a.starts_with('-') || a == "(" || a == "!") break;
    roots.push_back(a);
  }
  if (roots.empty()) roots.push_back(".");
  return roots;
}

bool HasExecRemove(const Words& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if ((args[i] == "-exec" || args[i] == "-execdir") && BaseName(args[i + 1]) == "rm") return true;
  }
  return false;
}

class Judge {
 public:
  Judge(std::string_view cwd, std::string_view home, std::string_view tmp) : folders_{cwd, home, tmp} {}

  std::string CheckWords(const Words& words) const {
    std::string program(BaseName(words[0]));
    if (program.starts_with("mkfs")) program = "mkfs";
    const Words args(words.begin() + 1, words.end());

    if (program == "rm") return CheckRemove(args);
    if (program == "find") {
      if (!HasAny(args, {"-delete"}) && !HasExecRemove(args)) return "";
      if (auto root = FirstEscaping(FindRoots(args))) return "find \u2026 -delete outside the session's folder: " + *root;
      return "";
    }
    if (Among(program, {"chmod", "chown", "chgrp"})) {
      if (!HasRecursive(args, false)) return "";
      if (auto op = FirstEscaping(Operands(args))) return program + " -R outside the session's folder: " + *op;
      return "";
    }
    if (program == "dd") {
      for (const std::string& a : args) {
        if (a.starts_with("of=/dev/") && a != "of=/dev/null") return "dd onto a device erases it";
      }
      return "";
    }
    if (Among(program, {"mkfs", "fdisk", "sfdisk", "parted", "wipefs", "shred"})) return program + " can erase a disk";
    if (program == "diskutil") {
      if (HasAny(args, {"erasedisk", "eraseVolume", "partitionDisk", "zeroDisk", "secureErase"})) {
        return program + " can erase a disk";
      }
      return "";
    }
    if (Among(program, {"halt", "reboot", "poweroff", "shutdown"})) return program + " would stop the machine";
    if (program == "kill") return HasAny(args, {"-1"}) ? "kill -1 stops every process of the user" : "";
    if (Among(program, {"launchctl", "systemctl", "service"})) {
      auto verb = FirstOf(args, {"stop", "disable", "mask", "kill", "poweroff", "reboot", "halt", "unload",
                                 "bootout", "remove"});
      return verb ? program + " " + *verb + " changes the machine's services" : "";
    }
    if (Among(program, {"docker", "podman"})) {
      const bool deletes = HasAny(args, {"prune"}) ||
                           (HasAny(args, {"rm", "rmi"}) && HasAny(args, {"-f", "--force"})) ||
                           (HasAny(args, {"volume"}) && HasAny(args, {"rm"}));
      return deletes ? program + " would delete containers, images or volumes the machine may need" : "";
    }
    if (program == "kubectl") {
      auto verb = FirstOf(args, {"delete", "drain"});
      return verb ? "kubectl " + *verb + " changes a cluster" : "";
    }
    if (program == "git") return CheckGit(args);
    return "";
  }

 private:
  std::string CheckRemove(const Words& args) const {
    if (HasAny(args, {"--no-preserve-root"})) return "rm --no-preserve-root";
    if (!HasRecursive(args, true)) return "";
    if (auto op = FirstEscaping(Operands(args))) return "rm -r outside the session's folder: " + *op;
    return "";
  }

  // Only a push is examined; the subcommand is the first word that is not
  // an option, so an option's value in front of it stands in for it.
  static std::string CheckGit(const Words& args) {
    auto sub = std::find_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with('-'); });
    if (sub == args.end() || *sub != "push") return "";
    for (const std::string& a : args) {
      if (Among(a, {"-f", "--force", "--mirror", "--delete", "-d"})) {
        return "git push " + a + " can overwrite or delete work on the remote";
      }
      if (a.starts_with('+') || (a.starts_with(':') && a.size() > 1)) {
        return "git push " + a + " can overwrite or delete a remote branch";
      }
    }
    return "";
  }

  std::optional<std::string> FirstEscaping(const Words& paths) const {
    for (const std::string& p : paths) {
      if (Escapes(p, folders_)) return p;
    }
    return std::nullopt;
  }

  Folders folders_;
};

}  // namespace

std::string Check(std::string_view command, std::string_view cwd, std::string_view home, std::string_view tmp) {
  if (ForkBomb().Match(command)) return "a fork bomb would freeze the machine";
  const Judge judge(cwd, home, tmp);
  for (const std::string& c : SplitCommands(command)) {
    const Words words = Unwrap(ShellWords(c));
    if (words.empty()) continue;
    if (std::string reason = judge.CheckWords(words); !reason.empty()) return reason;
  }
  return "";
}

std::vector<std::vector<std::string>> Commands(std::string_view command) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& c : SplitCommands(command)) {
    Words words = Unwrap(ShellWords(c));
    if (!words.empty()) out.push_back(std::move(words));
  }
  return out;
}

std::string HookCommand(std::string_view executable) {
  if (executable.empty()) return "";
  std::string out = "'";
  for (const char c : executable) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "' guard";
}

}  // namespace vorn::guard
