#include "internal/workers/codex/catalog.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/files.h"
#include "internal/base/record.h"
#include "internal/workers/cliworker/probes.h"
#include "internal/workers/versions.h"

namespace vorn::codex {
namespace {

struct ReasoningLevel {
  std::string effort;
};
VORN_RECORD(ReasoningLevel, ALWAYS(effort));

struct CachedModel {
  std::string slug;
  std::string visibility;
  int64_t priority = 0;
  std::vector<ReasoningLevel> supported_reasoning_levels;
};
VORN_RECORD(CachedModel, ALWAYS(slug), ALWAYS(visibility), ALWAYS(priority), ALWAYS(supported_reasoning_levels));

struct ModelsCache {
  std::string client_version;
  std::vector<CachedModel> models;
};
VORN_RECORD(ModelsCache, ALWAYS(client_version), ALWAYS(models));

struct IndexLine {
  std::string id;
  std::string thread_name;
};
VORN_RECORD(IndexLine, ALWAYS(id), ALWAYS(thread_name));

// Longest session-index line read; a longer one ends the reading.
constexpr size_t kMaxIndexLine = 1 << 20;

std::optional<ModelsCache> DecodeCache(std::string_view cache) {
  auto decoded = base::FromJSON<ModelsCache>(cache);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The value of a line `model = "value"`, or "".
std::string_view ModelLineValue(std::string_view line) {
  constexpr std::string_view kKey = "model";
  if (!line.starts_with(kKey)) return {};
  size_t at = kKey.size();
  while (at < line.size() && IsBlank(line[at])) ++at;
  if (at >= line.size() || line[at] != '=') return {};
  ++at;
  while (at < line.size() && IsBlank(line[at])) ++at;
  if (at >= line.size() || line[at] != '"') return {};
  const size_t start = at + 1;
  const size_t end = line.find('"', start);
  if (end == std::string_view::npos || end == start) return {};
  return line.substr(start, end - start);
}

// Calls fn with each line of the file (without "\n" or a "\r" before it),
// stopping at a line longer than kMaxIndexLine.
template <class Fn>
void ForEachLine(const std::string& path, Fn fn) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string pending;
  char block[64 * 1024];
  auto emit = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
  };
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    pending.append(block, static_cast<size_t>(in.gcount()));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxIndexLine) return;
      emit(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() > kMaxIndexLine) return;
  }
  if (!pending.empty()) emit(pending);
}

}  // namespace

std::string CodexHome() {
  const char* env = std::getenv("CODEX_HOME");
  if (env != nullptr && *env != '\0') return env;
  const char* home = std::getenv("HOME");
  return (std::filesystem::path(home != nullptr ? home : "") / ".codex").string();
}

std::optional<std::vector<std::string>> VersionLists::Get(const std::string& version) const {
  std::lock_guard lock(mu_);
  auto it = lists_.find(version);
  if (it == lists_.end()) return std::nullopt;
  return it->second;
}

void VersionLists::Put(const std::string& version, const std::vector<std::string>& models) {
  std::lock_guard lock(mu_);
  lists_[version] = models;
}

VersionLists& SharedVersionLists() {
  static VersionLists* lists = new VersionLists;  // never destroyed: used until exit
  return *lists;
}

std::vector<std::string> ListedModels(std::string_view cache) {
  auto decoded = DecodeCache(cache);
  if (!decoded) return {};
  std::vector<CachedModel>& models = decoded->models;
  std::stable_sort(models.begin(), models.end(),
                   [](const CachedModel& a, const CachedModel& b) { return a.priority < b.priority; });
  std::vector<std::string> out;
  for (const CachedModel& m : models) {
    if (m.visibility == "list" && !m.slug.empty()) out.push_back(m.slug);
  }
  return out;
}

std::string CacheClientVersion(std::string_view cache) {
  auto decoded = DecodeCache(cache);
  return decoded ? decoded->client_version : "";
}

std::vector<std::string> SupportedEfforts(std::string_view cache, std::string_view model) {
  if (model.empty()) return {};
  auto decoded = DecodeCache(cache);
  if (!decoded) return {};
  for (const CachedModel& m : decoded->models) {
    if (m.slug != model) continue;
    std::vector<std::string> out;
    for (const ReasoningLevel& level : m.supported_reasoning_levels) {
      if (!level.effort.empty()) out.push_back(level.effort);
    }
    return out;
  }
  return {};
}

std::string DefaultModel(std::string_view config) {
  // Keys after the first table header belong to tables.
  for (size_t at = 0; at < config.size();) {
    const size_t nl = config.find('\n', at);
    if (config[at] == '[') {
      config = config.substr(0, at);
      break;
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  for (size_t at = 0; at <= config.size();) {
    const size_t nl = config.find('\n', at);
    const std::string_view line = config.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (std::string_view value = ModelLineValue(line); !value.empty()) return std::string(value);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return "";
}

Split SplitModels(const std::vector<std::string>& listed, const std::string& cache_version,
                  const std::string& installed, const std::optional<std::vector<std::string>>& recorded) {
  const bool newer = !cache_version.empty() && !installed.empty() &&
                     workers::CompareVersions(cache_version, installed) > 0;
  if (!newer) return {.current = listed};
  if (!recorded) return {.current = listed, .newer_version = cache_version, .newer_unknown = true};
  Split split{.newer_version = cache_version};
  for (const std::string& model : listed) {
    const bool known = std::find(recorded->begin(), recorded->end(), model) != recorded->end();
    (known ? split.current : split.newer).push_back(model);
  }
  return split;
}

Split ReadCatalog(VersionLists& lists, const std::string& home,
                  const std::function<std::string()>& installed_version) {
  auto cache = base::ReadFile(std::filesystem::path(home) / kModelsCache);
  if (!cache) return {};
  const std::string installed = installed_version();
  const std::vector<std::string> listed = ListedModels(*cache);
  Split split = SplitModels(listed, CacheClientVersion(*cache), installed,
                            installed.empty() ? std::nullopt : lists.Get(installed));
  if (split.newer_version.empty() && !installed.empty()) lists.Put(installed, listed);
  return split;
}

std::string PreferredModel(const std::string& configured, const Split& split) {
  if (!configured.empty()) return configured;
  if (split.newer_unknown) return "";
  return cliworker::LatestOf(split.current, kPreferredFamily);
}

std::string ThreadName(const std::string& index_path, const std::string& id) {
  if (id.empty()) return "";
  std::string name;
  ForEachLine(index_path, [&](std::string_view line) {
    auto entry = base::FromJSON<IndexLine>(line);
    if (entry && entry->id == id && !entry->thread_name.empty()) name = entry->thread_name;
  });
  return name;
}

}  // namespace vorn::codex
