#include "internal/workers/signin.h"

#include <array>

namespace vorn::workers {
namespace {

constexpr std::array<AgentSignIn, 3> kSignIns = {{
    {"claude", "Claude Code", "claude auth login"},
    {"codex", "Codex", "codex login --device-auth"},
    {"cursor", "Cursor", "cursor-agent login"},
}};

}  // namespace

std::span<const AgentSignIn> AgentSignIns() { return kSignIns; }

const AgentSignIn* AgentSignInFor(std::string_view agent) {
  for (const AgentSignIn& row : kSignIns) {
    if (row.name == agent) return &row;
  }
  return nullptr;
}

std::string NotSignedIn(std::string_view agent) {
  const AgentSignIn* row = AgentSignInFor(agent);
  if (row == nullptr) return "";
  return std::string(row->label) + " is not signed in on this machine: run `" + std::string(row->login) +
         "` there, then send a message";
}

}  // namespace vorn::workers
