// The slash commands and skills a job's agent program offers: Markdown files
// in fixed folders of the worktree, the user's home and (for Claude Code) the
// installed plugins, listed before every turn and sent as a "commands" event
// when the list changed.
//
// Every file error is silent: what cannot be read contributes nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/protocol/events.h"

namespace vorn::slashcommands {

inline constexpr std::string_view kProject = "project";
inline constexpr std::string_view kUser = "user";

inline constexpr int kMaxFrontMatterLines = 200;
inline constexpr size_t kMaxLineBytes = 1024 * 1024;
inline constexpr size_t kMaxDescriptionBytes = 160;

// The entries for an agent ("claude", "cursor", "cursor-agent", "codex"),
// the first of each name winning (project before user before plugins),
// sorted by name in byte order. Claude Code's configuration folder is
// CLAUDE_CONFIG_DIR when set, else home/.claude. Files of the worktree are
// read only when they resolve inside it.
std::vector<protocol::SlashCommand> SlashCommands(const std::string& agent, const std::string& home,
                                                  const std::string& worktree);

// Where a listing may read from: files that resolve outside confine (when
// given) are skipped.
struct Source {
  std::string prefix;   // put before each name
  std::string source;   // "project", "user" or a plugin's name
  std::string confine;  // empty: links are followed anywhere
};

// One skill per sub-folder holding a SKILL.md, in name order.
std::vector<protocol::SlashCommand> SkillsIn(const std::string& folder, const Source& src);
// One command per ".md" file anywhere below the folder, named by its relative
// path without ".md" and with "/" as ":".
std::vector<protocol::SlashCommand> CommandsIn(const std::string& folder, const Source& src);

// The front matter keys of a Markdown file, with "description" taken from
// the first non-empty body line when the front matter has none; nullopt
// when the file cannot be opened.
std::optional<std::map<std::string, std::string>> ReadFrontMatter(const std::string& path);

struct ClaudePlugin {
  std::string name;
  std::string path;
  bool operator==(const ClaudePlugin&) const = default;
};
// The installed plugins of a Claude Code configuration folder, by name.
std::vector<ClaudePlugin> ClaudePlugins(const std::string& config);

// The "commands" payload to emit given the job's journal events (oldest
// first) and the new list: nullopt when the newest "commands" event already
// carries exactly this list, or when there is none and the list is empty.
std::optional<protocol::CommandsPayload> Update(const std::vector<protocol::JobEvent>& events,
                                                std::vector<protocol::SlashCommand> list);

// The user's home folder: HOME, else the password database; "" when unknown.
std::string HomeFolder();

}  // namespace vorn::slashcommands
