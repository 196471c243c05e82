/*
 * Gathers the slash commands available to an agent from folders of Markdown files and decides
 * whether the list needs reporting again. SlashCommands chooses the folders by agent name,
 * SkillsIn and CommandsIn turn them into entries, and each file is read through Read, which
 * enforces the source's confining folder. The order in which folders are added is the precedence
 * when names clash. Update then compares a list with the newest commands event. Files that cannot
 * be read are skipped without an error.
 */
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/runner/slashcommands/slashcommands.h"

namespace vorn::slashcommands {
namespace {

namespace fs = std::filesystem;
using protocol::SlashCommand;

// Whether the file may be read under src: inside its confining folder once
// every link is resolved.
bool Allowed(const fs::path& file, const Source& src) {
  if (src.confine.empty()) return true;
  std::error_code ec;
  // Both sides are resolved, so a confining folder that is itself reached through a link still
  // compares correctly. A file that does not exist fails here and is refused.
  fs::path real = fs::canonical(file, ec);
  if (ec) return false;
  fs::path root = fs::canonical(src.confine, ec);
  if (ec) return false;
  // Compared by path component: under the root /w, /w/a gives "a" and passes, while /w2/a gives
  // "../w2/a" and is refused, although it shares the leading text.
  fs::path rel = real.lexically_relative(root);
  return !rel.empty() && !rel.is_absolute() && *rel.begin() != "..";
}

std::optional<std::map<std::string, std::string>> Read(const fs::path& file, const Source& src) {
  if (!Allowed(file, src)) return std::nullopt;
  return ReadFrontMatter(file.string());
}

std::string Get(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

void Walk(const fs::path& folder, const std::string& rel, const Source& src, std::vector<SlashCommand>& out) {
  for (const std::string& name : base::SortedNames(folder)) {
    fs::path path = folder / name;
    std::string child = rel.empty() ? name : rel + "/" + name;
    std::error_code ec;
    // Does not follow links, so a linked folder is not descended into and links cannot make the
    // recursion loop. A link to a file goes on to Read, which resolves it.
    fs::file_status st = fs::symlink_status(path, ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      Walk(path, child, src, out);
      continue;
    }
    if (!name.ends_with(".md")) continue;
    auto fm = Read(path, src);
    if (!fm) continue;
    // Drops the 3 characters of ".md" and turns folders into name parts: git/push.md becomes
    // "git:push", after the source's prefix.
    std::string cmd = child.substr(0, child.size() - 3);
    std::replace(cmd.begin(), cmd.end(), '/', ':');
    out.push_back({src.prefix + cmd, Get(*fm, "description"), std::string(protocol::kSlashCommand), src.source});
  }
}

std::string ClaudeConfig(const std::string& home) {
  const char* dir = getenv("CLAUDE_CONFIG_DIR");
  // A variable that is set but empty counts as unset.
  if (dir && *dir) return dir;
  return (fs::path(home) / ".claude").string();
}


}  // namespace

std::string HomeFolder() {
  const char* home = getenv("HOME");
  if (home && *home) return home;
  // Used when HOME is unset or empty. pw_dir lies in storage the C library owns and is copied into
  // the returned string; without an entry the result is empty.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::vector<SlashCommand> SkillsIn(const std::string& folder, const Source& src) {
  std::vector<SlashCommand> out;
  for (const std::string& name : base::SortedNames(folder)) {
    auto fm = Read(fs::path(folder) / name / "SKILL.md", src);
    // Only the exact text "false" hides a skill; a missing key or another value leaves it listed.
    if (!fm || Get(*fm, "user-invocable") == "false") continue;
    std::string skill = Get(*fm, "name");
    // The folder's name serves when the front matter gives none.
    if (skill.empty()) skill = name;
    out.push_back({src.prefix + skill, Get(*fm, "description"), std::string(protocol::kSlashSkill), src.source});
  }
  return out;
}

std::vector<SlashCommand> CommandsIn(const std::string& folder, const Source& src) {
  std::vector<SlashCommand> out;
  Walk(folder, "", src, out);
  return out;
}

std::vector<ClaudePlugin> ClaudePlugins(const std::string& config) {
  std::vector<ClaudePlugin> out;
  auto bytes = base::ReadFile(fs::path(config) / "plugins" / "installed_plugins.json");
  // An absent, unreadable or malformed file means no plugins, not an error.
  if (!bytes) return out;
  auto doc = base::ParseJSON(*bytes);
  if (!doc) return out;
  const base::JsonValue* plugins = doc->Find("plugins");
  if (!plugins) return out;
  for (const base::JsonMember& m : plugins->members()) {
    // A plugin's value may be a list of installations or a single object; both become one list,
    // and the first entry with a non-empty installPath is taken.
    std::vector<const base::JsonValue*> entries;
    if (m.value.IsArray()) {
      for (const base::JsonValue& v : m.value.items()) entries.push_back(&v);
    } else if (m.value.IsObject()) {
      entries.push_back(&m.value);
    }
    for (const base::JsonValue* e : entries) {
      const base::JsonValue* path = e->Find("installPath");
      if (path && path->IsString() && !path->AsString().empty()) {
        // The key is cut at '@', so "tool@market" gives "tool"; without one, find returns npos and
        // substr keeps the whole key.
        out.push_back({m.key.substr(0, m.key.find('@')), path->AsString()});
        break;
      }
    }
  }
  // Stable, so plugins whose names became equal after the cut keep their order, and with it which
  // of them wins a name clash later.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::vector<SlashCommand> SlashCommands(const std::string& agent, const std::string& home,
                                        const std::string& worktree) {
  std::vector<SlashCommand> all;
  auto add = [&](std::vector<SlashCommand> more) { all.insert(all.end(), more.begin(), more.end()); };
  const fs::path wt(worktree), h(home);
  // Project files are confined to the worktree, so a link in it cannot bring in a file from
  // elsewhere. The user's own folders and the plugins have no such limit.
  const Source project{"", std::string(kProject), worktree};
  const Source user{"", std::string(kUser), ""};
  // An agent name matched by no branch ends up with an empty list.
  if (agent == "claude") {
    const fs::path config = ClaudeConfig(home);
    add(SkillsIn(wt / ".claude" / "skills", project));
    add(CommandsIn(wt / ".claude" / "commands", project));
    add(SkillsIn(config / "skills", user));
    add(CommandsIn(config / "commands", user));
    for (const ClaudePlugin& p : ClaudePlugins(config)) {
      const Source plugin{p.name + ":", p.name, ""};
      add(SkillsIn(fs::path(p.path) / "skills", plugin));
      add(CommandsIn(fs::path(p.path) / "commands", plugin));
    }
  } else if (agent == "cursor" || agent == "cursor-agent") {
    add(CommandsIn(wt / ".cursor" / "commands", project));
    add(CommandsIn(h / ".cursor" / "commands", user));
  } else if (agent == "codex") {
    add(CommandsIn(h / ".codex" / "prompts", Source{"prompts:", std::string(kUser), ""}));
  }
  std::vector<SlashCommand> list;
  std::set<std::string> names;
  for (SlashCommand& c : all) {
    // The first entry of a name wins: project before user before plugins and, within each, skills
    // before commands. Sorting must wait until after this, or the precedence would be lost.
    if (names.insert(c.name).second) list.push_back(std::move(c));
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return list;
}

std::optional<protocol::CommandsPayload> Update(const std::vector<protocol::JobEvent>& events,
                                                std::vector<SlashCommand> list) {
  // Walks from the newest event back, and the first commands event found decides; older ones are
  // not consulted.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type != protocol::EventType::kCommands) continue;
    auto last = base::FromJSON<protocol::CommandsPayload>(it->payload.bytes);
    // Absent commands count as an empty list. A payload that does not parse counts as different,
    // so the list is reported again.
    bool same = last && last->commands.value_or(std::vector<SlashCommand>{}) == list;
    if (same) return std::nullopt;
    return protocol::CommandsPayload{std::move(list)};
  }
  // With no earlier event an empty list is not reported; after an earlier non-empty one it is,
  // through the loop above, so that removed commands disappear.
  if (list.empty()) return std::nullopt;
  return protocol::CommandsPayload{std::move(list)};
}

}  // namespace vorn::slashcommands
