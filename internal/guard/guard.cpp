#include "internal/guard/guard.h"

#include <algorithm>
#include <initializer_list>
#include <map>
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

// The rule of one program: a reason, or "" to allow. program is the base
// name of the command's first word, args the words after it.
using Rule = std::string (*)(const Folders& folders, const std::string& program, const Words& args);

std::optional<std::string> FirstEscaping(const Words& paths, const Folders& folders) {
  for (const std::string& p : paths) {
    if (Escapes(p, folders)) return p;
  }
  return std::nullopt;
}

std::string CheckRemove(const Folders& folders, const std::string&, const Words& args) {
  if (HasAny(args, {"--no-preserve-root"})) return "rm --no-preserve-root";
  if (!HasRecursive(args, true)) return "";
  if (auto op = FirstEscaping(Operands(args), folders)) return "rm -r outside the session's folder: " + *op;
  return "";
}

std::string CheckFind(const Folders& folders, const std::string&, const Words& args) {
  if (!HasAny(args, {"-delete"}) && !HasExecRemove(args)) return "";
  if (auto root = FirstEscaping(FindRoots(args), folders)) {
    return "find \u2026 -delete outside the session's folder: " + *root;
  }
  return "";
}

// chmod, chown and chgrp: the mode or owner word counts as an operand.
std::string CheckOwnership(const Folders& folders, const std::string& program, const Words& args) {
  if (!HasRecursive(args, false)) return "";
  if (auto op = FirstEscaping(Operands(args), folders)) return program + " -R outside the session's folder: " + *op;
  return "";
}

std::string CheckCopy(const Folders&, const std::string&, const Words& args) {
  for (const std::string& a : args) {
    if (a.starts_with("of=/dev/") && a != "of=/dev/null") return "dd onto a device erases it";
  }
  return "";
}

std::string CheckDiskTool(const Folders&, const std::string& program, const Words&) {
  return program + " can erase a disk";
}

std::string CheckDiskutil(const Folders&, const std::string& program, const Words& args) {
  const bool erases = HasAny(args, {"erasedisk", "eraseVolume", "partitionDisk", "zeroDisk", "secureErase"});
  return erases ? program + " can erase a disk" : "";
}

std::string CheckStop(const Folders&, const std::string& program, const Words&) {
  return program + " would stop the machine";
}

// Only the program named kill: pkill and killall take -1 as a signal.
std::string CheckKill(const Folders&, const std::string&, const Words& args) {
  return HasAny(args, {"-1"}) ? "kill -1 stops every process of the user" : "";
}

std::string CheckServices(const Folders&, const std::string& program, const Words& args) {
  auto verb = FirstOf(args, {"stop", "disable", "mask", "kill", "poweroff", "reboot", "halt", "unload", "bootout",
                             "remove"});
  return verb ? program + " " + *verb + " changes the machine's services" : "";
}

std::string CheckContainers(const Folders&, const std::string& program, const Words& args) {
  const bool deletes = HasAny(args, {"prune"}) || (HasAny(args, {"rm", "rmi"}) && HasAny(args, {"-f", "--force"})) ||
                       (HasAny(args, {"volume"}) && HasAny(args, {"rm"}));
  return deletes ? program + " would delete containers, images or volumes the machine may need" : "";
}

std::string CheckCluster(const Folders&, const std::string&, const Words& args) {
  auto verb = FirstOf(args, {"delete", "drain"});
  return verb ? "kubectl " + *verb + " changes a cluster" : "";
}

// Only a push is examined; the subcommand is the first word that is not an
// option, so an option's value in front of it stands in for it.
std::string CheckGit(const Folders&, const std::string&, const Words& args) {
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

const std::map<std::string, Rule, std::less<>>& Rules() {
  static const std::map<std::string, Rule, std::less<>> rules = {
      {"rm", CheckRemove},          {"find", CheckFind},          {"chmod", CheckOwnership},
      {"chown", CheckOwnership},    {"chgrp", CheckOwnership},    {"dd", CheckCopy},
      {"mkfs", CheckDiskTool},      {"fdisk", CheckDiskTool},     {"sfdisk", CheckDiskTool},
      {"parted", CheckDiskTool},    {"wipefs", CheckDiskTool},    {"shred", CheckDiskTool},
      {"diskutil", CheckDiskutil},  {"halt", CheckStop},          {"reboot", CheckStop},
      {"poweroff", CheckStop},      {"shutdown", CheckStop},      {"kill", CheckKill},
      {"launchctl", CheckServices}, {"systemctl", CheckServices}, {"service", CheckServices},
      {"docker", CheckContainers},  {"podman", CheckContainers},  {"kubectl", CheckCluster},
      {"git", CheckGit},
  };
  return rules;
}

// The reason of one unwrapped, non-empty command.
std::string CheckWords(const Words& words, const Folders& folders) {
  std::string program(BaseName(words[0]));
  if (program.starts_with("mkfs")) program = "mkfs";
  auto rule = Rules().find(program);
  if (rule == Rules().end()) return "";
  return rule->second(folders, program, Words(words.begin() + 1, words.end()));
}

}  // namespace

std::string Check(std::string_view command, std::string_view cwd, std::string_view home, std::string_view tmp) {
  if (ForkBomb().Match(command)) return "a fork bomb would freeze the machine";
  const Folders folders{cwd, home, tmp};
  for (const std::string& c : SplitCommands(command)) {
    const Words words = Unwrap(ShellWords(c));
    if (words.empty()) continue;
    if (std::string reason = CheckWords(words, folders); !reason.empty()) return reason;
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
