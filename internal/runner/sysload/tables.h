// The fixed tables that classify programs: agents, script interpreters,
// shells and the system programs that are never listed or closed.
#pragma once

#include <string_view>

#include "internal/runner/sysload/probes.h"

namespace vorn::sysload {

bool IsInterpreter(std::string_view program);
bool IsGenericScript(std::string_view name);
bool IsShell(std::string_view name);
// An agent program, also when run by an interpreter ("node claude").
bool IsAgent(std::string_view name);
// git itself or one of its own helpers (the programs of its exec-path, a
// folder named git-core: git-remote-https, git-upload-pack and the like),
// told by the executable the process runs, never by the name it gives
// itself: a script called git is not git.
bool IsGit(const Proc& p);
// A system program by its whole name, first word, name prefix or path.
bool Protected(const Proc& p);

}  // namespace vorn::sysload
