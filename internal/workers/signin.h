// How the owner signs an agent program in on this machine: the one place
// that names the command, for the readiness checks and for a turn the agent
// refused for want of a sign-in.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vorn::workers {

struct AgentSignIn {
  std::string_view name;   // "claude", "codex", "cursor"
  std::string_view label;  // "Claude Code"
  std::string_view login;  // the sign-in command typed at a shell
};

// The agents with a sign-in, in the readiness checks' order.
std::span<const AgentSignIn> AgentSignIns();

// The row of agent; nullptr for an agent without one.
const AgentSignIn* AgentSignInFor(std::string_view agent);

// The runner's sentence for a turn the agent refused because it is not
// signed in, which says all the owner has to do: "Claude Code is not signed
// in on this machine: run `claude auth login` there, then send a message";
// "" for an agent without a row.
std::string NotSignedIn(std::string_view agent);

}  // namespace vorn::workers
