/*
 * Loads, saves and interprets the runner's settings file. Load serves a copy kept in memory while
 * the file's stamp is unchanged and otherwise parses the file over the defaults; Save replaces the
 * file. The With methods return a changed copy and leave the original alone, so a change reaches
 * the file once the caller passes that copy to Save. Methods such as LoadLimits and SettingsFor
 * fill in unset values on reading, without storing them.
 */
#include "internal/runner/localconfig/config.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/quote.h"
#include "internal/base/settled.h"
#include "internal/plugins/policy.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/paths/paths.h"

namespace vorn::localconfig {
namespace {

// Agents whose plan usage is reported unless their options say otherwise.
constexpr std::array<std::string_view, 3> kUsageOnByDefault = {"claude", "codex", "cursor"};

constexpr base::Duration kDefaultWatchdogEvery = std::chrono::hours(1);
constexpr base::Duration kDefaultWatchdogTimeout = std::chrono::minutes(10);

bool IsBlank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') return false;
  }
  return true;
}

base::Result<std::string> Absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return paths::Join(std::string(path), "");
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return base::Fail(base::ErrnoError(ec.value(), "getwd"));
  return paths::Join(cwd.string(), std::string(path));
}

}  // namespace

const base::Error& ErrNotAllowlisted() {
  static const base::Error err = base::Error::Sentinel("repo is not in this runner's allowlist");
  return err;
}

Config Default() {
  Config c;
  c.default_cli = "echo";
  return c;
}

namespace {

// The last settings read from each file, kept behind the file's stamp once
// it has settled: the runner reads its settings many times a minute, and
// they change rarely.
struct Kept {
  std::string stamp;
  Config config;
};
std::mutex kept_mu;
// Callers must hold kept_mu while they use the returned map. It is never deleted, so it stays
// usable while static objects are destroyed at exit.
std::map<std::string, Kept>& KeptConfigs() {
  static auto* kept = new std::map<std::string, Kept>();  // guarded by kept_mu
  return *kept;
}
constexpr size_t kMostKept = 16;

base::Result<Config> LoadFile(const std::string& path);

}  // namespace

base::Result<Config> Load(const std::string& path) {
  // The stamp is taken before the read: a change during it is seen next time.
  std::string stamp = base::FileStamps({path});
  {
    std::lock_guard lock(kept_mu);
    auto& kept = KeptConfigs();
    if (auto it = kept.find(path); it != kept.end() && it->second.stamp == stamp) return it->second.config;
  }
  // Read without the lock, so a slow file does not hold up other callers. Two threads may then
  // read the same file, and the later one replaces the entry.
  auto config = LoadFile(path);
  // A failed read or a file that has not settled is not kept, so the next call reads it again.
  if (!config || !base::FilesSettled({path})) return config;
  std::lock_guard lock(kept_mu);
  auto& kept = KeptConfigs();
  // At 16 files the whole map is emptied, not just one entry; the dropped files are read again on
  // their next Load.
  if (kept.size() >= kMostKept) kept.clear();
  kept[path] = {std::move(stamp), *config};
  return config;
}

namespace {

base::Result<Config> LoadFile(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    // A missing file means default settings. Any other read error is returned, so an unreadable
    // file is not mistaken for a missing one.
    if (base::IsNotExist(bytes.error())) return Default();
    return base::Fail(bytes.error());
  }
  Config config = Default();
  if (auto st = base::FromJSONInto(*bytes, config); !st) return base::Fail(base::Wrap(st.error(), "parse {}", path));
  return config;
}

}  // namespace

// The file is replaced whole, never rewritten in place, so the settings
// watcher and every other reader see either the old settings or the new.
base::Status Save(const std::string& path, const Config& config) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent, so there is no directory to make.
  if (!parent.empty()) VORN_RETURN_IF_ERROR(base::MkdirAll(parent, 0700));
  VORN_ASSIGN_OR_RETURN(std::string bytes, base::ToJSONIndent(config, "  "));
  bytes.push_back('\n');
  return base::WriteFileAtomic(path, bytes, base::AtomicOptions::StateFile());
}

std::vector<std::string> Config::RepoNames() const {
  std::vector<std::string> names;
  names.reserve(repos.size());
  for (const auto& [name, path] : repos) names.push_back(name);
  return names;
}

// An entry with an empty path is refused just like an unknown name, with the same error.
base::Result<std::string> Config::ResolveRepo(std::string_view name) const {
  auto it = repos.find(std::string(name));
  if (it != repos.end() && !it->second.empty()) return it->second;
  return base::Fail(ErrNotAllowlisted().Restated(
      fmt::format("{}: {}", ErrNotAllowlisted().Message(), base::GoQuote(name))));
}

// Adding a name that exists replaces its path. A relative path is resolved against the current
// directory now, so later lookups do not depend on where the runner starts.
base::Result<Config> Config::WithRepo(std::string_view name, std::string_view path) const {
  if (name.empty()) return base::Failf("repo name is required");
  VORN_ASSIGN_OR_RETURN(std::string abs, Absolute(path));
  Config out = *this;
  out.repos.insert_or_assign(std::string(name), std::move(abs));
  return out;
}

RepoSettings Config::SettingsFor(std::string_view project) const {
  RepoSettings s;
  if (auto it = repo_settings.find(std::string(project)); it != repo_settings.end()) s = it->second;
  // Unset means publish; a stored false is kept.
  if (!s.publish) s.publish = true;
  return s;
}

// When the limits are off, the other stored values are dropped. A percentage outside 1 to 100,
// such as 0 or 150, becomes 90, and a wait under one minute becomes 30.
localconfig::LoadLimits Config::LoadLimits() const {
  const localconfig::LoadLimits stored = load.value_or(localconfig::LoadLimits{});
  if (stored.off) return {.off = true};
  auto percent = [](int v) { return v >= 1 && v <= 100 ? v : 90; };
  return {.cpu_percent = percent(stored.cpu_percent),
          .memory_percent = percent(stored.memory_percent),
          .max_wait_minutes = stored.max_wait_minutes >= 1 ? stored.max_wait_minutes : 30,
          .off = false};
}

// An option set for the agent wins either way. A worker entry without one falls through to the
// default list.
bool Config::UsageEnabled(std::string_view agent) const {
  if (auto it = workers.find(std::string(agent)); it != workers.end() && it->second.usage) {
    return *it->second.usage;
  }
  for (std::string_view name : kUsageOnByDefault) {
    if (name == agent) return true;
  }
  return false;
}

Config Config::WithUsage(std::string_view agent, bool on) const {
  Config out = *this;
  out.workers[std::string(agent)].usage = on;
  return out;
}

// Any stored value other than the local one, including an empty one, reads as console approval.
std::string Config::ProjectApproval() const {
  return project_approvals == protocol::kApprovalLocal ? std::string(protocol::kApprovalLocal)
                                                       : std::string(protocol::kApprovalConsole);
}

// Indexing creates empty settings for a project that has none, so edit has an entry to work on,
// inside the copy and not in this config.
Config Config::EditSettings(std::string_view project, const std::function<void(RepoSettings&)>& edit) const {
  Config out = *this;
  edit(out.repo_settings[std::string(project)]);
  return out;
}

Config Config::WithGate(std::string_view project, std::string_view command) const {
  return EditSettings(project, [&](RepoSettings& s) { s.gates.emplace_back(command); });
}

Config Config::WithCI(std::string_view project, std::string_view command) const {
  return EditSettings(project, [&](RepoSettings& s) { s.ci.emplace_back(command); });
}

// Replaces the whole list, where WithGate and WithCI add to theirs.
Config Config::WithRepositories(std::string_view project, const std::vector<std::string>& repositories) const {
  return EditSettings(project, [&](RepoSettings& s) { s.repositories = repositories; });
}

protocol::PluginPolicy Config::Policy() const { return plugins::PolicyOrDefault(plugin_policy); }

// Empty when no policy is stored, even though Policy then returns the default one.
std::string Config::PolicyDigest() const {
  return plugin_policy ? plugins::PolicyDigest(*plugin_policy) : std::string();
}

Config Config::WithPluginPolicy(const protocol::PluginPolicy& policy) const {
  Config out = *this;
  out.plugin_policy = plugins::NormalizePolicy(policy);
  return out;
}

base::Result<WatchdogDurations> WatchdogSettings::Durations() const {
  // A shell takes its command as a C string, which would end at the first null character.
  if (IsBlank(command) || command.find('\0') != std::string::npos) {
    return base::Failf("watchdog requires a nonempty shell command without null characters");
  }
  WatchdogDurations d{kDefaultWatchdogEvery, kDefaultWatchdogTimeout};
  if (!every.empty()) {
    auto parsed = base::ParseDuration(every);
    if (!parsed) return base::Failf("invalid watchdog interval; use a duration such as 1h");
    d.every = *parsed;
  }
  if (!timeout.empty()) {
    auto parsed = base::ParseDuration(timeout);
    if (!parsed) return base::Failf("invalid watchdog timeout; use a duration such as 10m");
    d.timeout = *parsed;
  }
  // Checked after the defaults are filled in, so one field can fail because of the other: an
  // interval of 5m with no timeout set gets the default 10m and is refused. A timeout equal to the
  // interval is accepted.
  if (d.every < std::chrono::minutes(1) || d.timeout < std::chrono::seconds(1) || d.timeout > d.every) {
    return base::Failf(
        "watchdog interval must be at least 1m; timeout must be at least 1s and no longer than the interval");
  }
  return d;
}

}  // namespace vorn::localconfig
